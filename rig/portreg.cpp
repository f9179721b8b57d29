#include "portreg.h"

#include <windows.h>
#include <devguid.h>
#include <setupapi.h>

bool RegisterPort(const std::wstring& name, const std::wstring& friendlyName, const std::wstring& instance) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    bool ok =
        SetupDiCreateDeviceInfoW(set, instance.empty() ? L"PORTS" : instance.c_str(), &GUID_DEVCLASS_PORTS,
                                 nullptr, nullptr, instance.empty() ? DICD_GENERATE_ID : 0, &info) &&
        SetupDiRegisterDeviceInfo(set, &info, 0, nullptr, nullptr, nullptr);
    if (ok && !friendlyName.empty())
        ok = SetupDiSetDeviceRegistryPropertyW(set, &info, SPDRP_FRIENDLYNAME,
                                               reinterpret_cast<const BYTE*>(friendlyName.c_str()),
                                               DWORD((friendlyName.size() + 1) * sizeof(wchar_t)));
    if (ok) {
        HKEY key = SetupDiCreateDevRegKeyW(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
        ok = key != INVALID_HANDLE_VALUE;
        if (ok) {
            ok = RegSetValueExW(key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                                DWORD((name.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

static std::wstring PortName(HDEVINFO set, SP_DEVINFO_DATA* info) {
    HKEY key = SetupDiOpenDevRegKey(set, info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t name[256] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    LONG read = RegQueryValueExW(key, L"PortName", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    return read == ERROR_SUCCESS ? name : L"";
}

bool RemovePort(const std::wstring& name) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return false;
    bool gone = false;
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i)
        if (PortName(set, &info) == name) {
            gone = SetupDiRemoveDevice(set, &info);
            break;
        }
    SetupDiDestroyDeviceInfoList(set);
    return gone;
}

int RemoveAllPorts() {
    // Wine drops the rest of a device list once one of its devices is removed, so each removal
    // gets a list of its own.
    int removed = 0;
    for (;;) {
        HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, 0);
        if (set == INVALID_HANDLE_VALUE) break;
        SP_DEVINFO_DATA info = {};
        info.cbSize = sizeof info;
        bool gone = SetupDiEnumDeviceInfo(set, 0, &info) && SetupDiRemoveDevice(set, &info);
        SetupDiDestroyDeviceInfoList(set);
        if (!gone) break;
        ++removed;
    }
    return removed;
}

std::vector<std::wstring> ListPorts() {
    std::vector<std::wstring> ports;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return ports;
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        wchar_t name[256] = {};
        DWORD size = sizeof name - sizeof(wchar_t);
        if (RegQueryValueExW(key, L"PortName", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size) ==
            ERROR_SUCCESS)
            ports.emplace_back(name);
        RegCloseKey(key);
    }
    SetupDiDestroyDeviceInfoList(set);
    return ports;
}

std::wstring PortFriendlyName(const std::wstring& name) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return {};
    wchar_t friendly[256] = {};
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i)
        if (PortName(set, &info) == name) {
            if (!SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_FRIENDLYNAME, nullptr,
                                                   reinterpret_cast<BYTE*>(friendly),
                                                   sizeof friendly - sizeof(wchar_t), nullptr))
                friendly[0] = 0;
            break;
        }
    SetupDiDestroyDeviceInfoList(set);
    return friendly;
}
