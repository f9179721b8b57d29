// The serial ports present on the computer, as the dialog's port box and quarn-read --list show
// them.
#include "ports.h"

#include <setupapi.h>

// msvcrt's own swscanf. The one stdio.h declares is MinGW's inline wrapper, which brings in a
// scanner of its own with heap use and a dozen more imports.
extern "C" __declspec(dllimport) int __cdecl SystemSwscanf(const wchar_t* text, const wchar_t* format,
                                                           ...) __asm__("swscanf");

// The setup class Ports, {4D36E978-E325-11CE-BFC1-08002BE10318}.
static const GUID portsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Reads the device's "PortName" into name (room units). False when there is none or when it
// does not fit with its terminator: a name that fills the buffer without a NUL is longer than
// the box takes, and terminating it would write past the buffer.
static bool ReadPortName(HKEY key, wchar_t* name, int room) {
    DWORD size = (DWORD)(room * sizeof(wchar_t));
    if (RegQueryValueExW(key, L"PortName", nullptr, nullptr, (BYTE*)name, &size) != ERROR_SUCCESS)
        return false;
    int units = (int)(size / sizeof(wchar_t));
    for (int i = 0; i < units; ++i)
        if (name[i] == 0) return true;
    if (units >= room) return false;
    name[units] = 0;
    return true;
}

// The device's friendly name, cut to fit; empty when it has none.
static void ReadFriendlyName(HDEVINFO list, SP_DEVINFO_DATA* info, wchar_t* name, int room) {
    DWORD size = 0;
    name[0] = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(list, info, SPDRP_FRIENDLYNAME, nullptr, (BYTE*)name,
                                           DWORD((room - 1) * sizeof(wchar_t)), &size))
        name[0] = 0;
    name[room - 1] = 0;
    if (size / sizeof(wchar_t) < DWORD(room)) name[size / sizeof(wchar_t)] = 0;
}

// The device's instance path begins with the enumerator's name: BTHENUM for the serial ports of
// Bluetooth partners.
static bool EnumeratedByBluetooth(HDEVINFO list, SP_DEVINFO_DATA* info) {
    static const wchar_t prefix[] = L"BTHENUM\\";
    wchar_t instance[256];
    if (!SetupDiGetDeviceInstanceIdW(list, info, instance, 256, nullptr)) return false;
    for (int i = 0; prefix[i]; ++i)
        if ((instance[i] | 0x20) != (prefix[i] | 0x20)) return false;
    return true;
}

static bool ListEvery(PortFound* found, PortKindFound* kindFound, void* context, bool friendly) {
    HDEVINFO list = SetupDiGetClassDevsW(&portsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (list == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA info;
    info.cbSize = sizeof info;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(list, index, &info); ++index) {
        HKEY key = SetupDiOpenDevRegKey(list, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        wchar_t name[portNameUnits];
        int number = 0;
        if (ReadPortName(key, name, portNameUnits) && SystemSwscanf(name, L"COM%d", &number) == 1) {
            wchar_t friendlyName[friendlyNameUnits] = L"";
            if (friendly) ReadFriendlyName(list, &info, friendlyName, friendlyNameUnits);
            if (kindFound)
                kindFound(name, number, friendlyName, EnumeratedByBluetooth(list, &info), context);
            else
                found(name, number, friendlyName, context);
        }
        RegCloseKey(key);
    }
    SetupDiDestroyDeviceInfoList(list);
    return true;
}

bool ListPorts(PortFound* found, void* context, bool friendly) {
    return ListEvery(found, nullptr, context, friendly);
}

bool ListPortKinds(PortKindFound* found, void* context) {
    return ListEvery(nullptr, found, context, true);
}
