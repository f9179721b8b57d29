// The Ports class of the system's devices. Any thread; nothing is kept between calls.
#include "ports_class.h"

#include <windows.h>
#include <devguid.h>
#include <setupapi.h>

static bool Same(const wchar_t* a, const wchar_t* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

static int Length(const wchar_t* text) {
    int length = 0;
    while (text[length]) ++length;
    return length;
}

bool AddPortDevice(const wchar_t* name, const wchar_t* friendlyName, const wchar_t* instance) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    const bool generated = !instance[0];
    bool ok = SetupDiCreateDeviceInfoW(set, generated ? L"PORTS" : instance, &GUID_DEVCLASS_PORTS, nullptr,
                                       nullptr, generated ? DICD_GENERATE_ID : 0, &info) &&
              SetupDiRegisterDeviceInfo(set, &info, 0, nullptr, nullptr, nullptr);
    if (ok && friendlyName[0])
        ok = SetupDiSetDeviceRegistryPropertyW(set, &info, SPDRP_FRIENDLYNAME, (const BYTE*)friendlyName,
                                               DWORD((Length(friendlyName) + 1) * sizeof(wchar_t)));
    if (ok) {
        HKEY key = SetupDiCreateDevRegKeyW(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
        ok = key != INVALID_HANDLE_VALUE;
        if (ok) {
            ok = RegSetValueExW(key, L"PortName", 0, REG_SZ, (const BYTE*)name,
                                DWORD((Length(name) + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

// The device's PortName into name (portDeviceNameUnits wide); false when it has none that fits.
static bool DeviceName(HDEVINFO set, SP_DEVINFO_DATA* info, wchar_t* name) {
    HKEY key = SetupDiOpenDevRegKey(set, info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return false;
    DWORD size = (portDeviceNameUnits - 1) * sizeof(wchar_t);
    LONG read = RegQueryValueExW(key, L"PortName", nullptr, nullptr, (BYTE*)name, &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS) return false;
    name[size / sizeof(wchar_t)] = 0;
    return true;
}

bool RemovePortDevice(const wchar_t* name) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return false;
    bool gone = false;
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    wchar_t listed[portDeviceNameUnits];
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i)
        if (DeviceName(set, &info, listed) && Same(listed, name)) {
            gone = SetupDiRemoveDevice(set, &info);
            break;
        }
    SetupDiDestroyDeviceInfoList(set);
    return gone;
}

int RemoveEveryPortDevice() {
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

int ListPortDevices(wchar_t (*names)[portDeviceNameUnits], int room) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return 0;
    int count = 0;
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    wchar_t name[portDeviceNameUnits];
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        if (!DeviceName(set, &info, name)) continue;
        if (count < room) {
            for (int k = 0; k < portDeviceNameUnits; ++k) names[count][k] = name[k];
        }
        ++count;
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

void PortDeviceFriendlyName(const wchar_t* name, wchar_t* friendly, int units) {
    friendly[0] = 0;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    wchar_t listed[portDeviceNameUnits];
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i)
        if (DeviceName(set, &info, listed) && Same(listed, name)) {
            if (!SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_FRIENDLYNAME, nullptr, (BYTE*)friendly,
                                                   DWORD((units - 1) * sizeof(wchar_t)), nullptr))
                friendly[0] = 0;
            friendly[units - 1] = 0;
            break;
        }
    SetupDiDestroyDeviceInfoList(set);
}
