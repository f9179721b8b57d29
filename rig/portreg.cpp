// The Ports class for the tests and the rig, in their own types, on the product's functions
// (linux/ports_class.cpp).
#include "portreg.h"

#include "ports_class.h"

#include <array>

// Wraps the port device functions, which take C strings and fixed buffers, in std::wstring and
// std::vector; it keeps no state, so each call asks the device functions afresh.
bool RegisterPort(const std::wstring& name, const std::wstring& friendlyName, const std::wstring& instance) {
    return AddPortDevice(name.c_str(), friendlyName.c_str(), instance.c_str());
}

bool RemovePort(const std::wstring& name) {
    return RemovePortDevice(name.c_str());
}

int RemoveAllPorts() {
    return RemoveEveryPortDevice();
}

std::vector<std::wstring> ListPorts() {
    std::vector<std::array<wchar_t, portDeviceNameUnits>> names(64);
    int count;
    // A count above the capacity means that the names did not fit: 70 ports against 64 places
    // resize to 70 and ask again, repeating if more have come meanwhile. After the loop, count is
    // within names.
    while ((count = ListPortDevices(reinterpret_cast<wchar_t(*)[portDeviceNameUnits]>(names.data()),
                                    int(names.size()))) > int(names.size()))
        names.resize(size_t(count));
    std::vector<std::wstring> ports;
    for (int i = 0; i < count; ++i) ports.emplace_back(names[size_t(i)].data());
    return ports;
}

std::wstring PortFriendlyName(const std::wstring& name) {
    wchar_t friendly[portDeviceFriendlyUnits];
    PortDeviceFriendlyName(name.c_str(), friendly, portDeviceFriendlyUnits);
    return friendly;
}
