// quarn-portreg.exe add NAME... | remove NAME... | remove-all | list | notify
//                   | sync NAME[=ADAPTER]... | serve
// The Linux launchers' port driver: it makes the Ports-class devices of Wine's prefix the COM
// ports of the adapters plugged in and tells every window, as a port driver does on Windows. The
// rig registers its cables with it. Main thread only.
#include "ports_class.h"

#include <windows.h>
#include <dbt.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

// What the system tells every top-level window when devices come or go. Wine sends nothing
// for a pty that comes or goes.
static bool Notify() {
    DWORD_PTR answer = 0;
    return SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, SMTO_ABORTIFHUNG,
                               5000, &answer) != 0;
}

// A port as the launcher names it: NAME, or NAME=ADAPTER, whose friendly name is then
// "ADAPTER (NAME)", as a Windows driver names its ports.
struct Port {
    wchar_t name[portDeviceNameUnits];
    wchar_t friendlyName[portDeviceFriendlyUnits];
};
const int portRoom = 256;
static Port ports[portRoom];
static int portCount;
static wchar_t listed[portRoom][portDeviceNameUnits];

static bool Same(const wchar_t* a, const wchar_t* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// Adds the port WORD names; false when there is no room or it does not fit.
static bool AddWord(const wchar_t* word) {
    if (portCount == portRoom) return false;
    Port* port = &ports[portCount];
    const wchar_t* equals = wcschr(word, L'=');
    int length = equals ? int(equals - word) : int(wcslen(word));
    if (length == 0 || length >= portDeviceNameUnits) return false;
    wmemcpy(port->name, word, length);
    port->name[length] = 0;
    port->friendlyName[0] = 0;
    if (equals) {
        int written =
            _snwprintf(port->friendlyName, portDeviceFriendlyUnits, L"%ls (%ls)", equals + 1, port->name);
        if (written < 0 || written >= portDeviceFriendlyUnits) return false;
    }
    ++portCount;
    return true;
}

// Makes the present Ports-class devices exactly the ports given, as a port driver would once
// adapters have come or gone, and tells the windows when anything changed.
static bool Sync() {
    bool ok = true, changed = false;
    int count = ListPortDevices(listed, portRoom);
    if (count > portRoom) return false;
    wchar_t friendly[portDeviceFriendlyUnits];
    for (int i = 0; i < count; ++i) {
        const Port* wanted = nullptr;
        for (int k = 0; k < portCount && !wanted; ++k)
            if (Same(ports[k].name, listed[i])) wanted = &ports[k];
        if (wanted) PortDeviceFriendlyName(listed[i], friendly, portDeviceFriendlyUnits);
        if (!wanted || !Same(friendly, wanted->friendlyName)) {
            ok = RemovePortDevice(listed[i]) && ok;
            changed = true;
        }
    }
    // The port box and quarn-read --list show the ports in the order the system lists them, by
    // device number, and a device registered takes the lowest number free: a port added after a
    // departure can come before those listed. The ports from the first one out of the order
    // given (COM number order) are then registered anew, until the order holds.
    for (int round = 0; round < 4; ++round) {
        count = ListPortDevices(listed, portRoom);
        if (count > portRoom) return false;
        int kept = 0;
        while (kept < count && kept < portCount && Same(listed[kept], ports[kept].name)) ++kept;
        if (kept == count && kept == portCount) break;
        for (int i = kept; i < count; ++i) {
            ok = RemovePortDevice(listed[i]) && ok;
            changed = true;
        }
        for (int i = kept; i < portCount; ++i) {
            ok = AddPortDevice(ports[i].name, ports[i].friendlyName) && ok;
            changed = true;
        }
    }
    if (changed) ok = Notify() && ok;
    return ok;
}

// One "ports NAME[=ADAPTER]..." line at a time from standard input, each answered with "done N" (or
// "failed N") on standard output, until the input ends. The launcher keeps it running for as long
// as the program runs, so that following an adapter costs no Wine start, and so that the prefix's
// server, whose start maps the COM ports anew, stays up in between.
static char line[16384];
static wchar_t word[portDeviceFriendlyUnits];

static int Serve() {
    for (int count = 1; fgets(line, sizeof line, stdin); ++count) {
        portCount = 0;
        bool known = false, fits = true;
        for (char* at = strtok(line, " \t\r\n"); at; at = strtok(nullptr, " \t\r\n")) {
            if (!known) {
                known = !strcmp(at, "ports");
                if (!known) break;
                continue;
            }
            // The launcher writes the adapters' file names as Linux keeps them, in UTF-8.
            int units = MultiByteToWideChar(CP_UTF8, 0, at, -1, word, portDeviceFriendlyUnits);
            fits = units > 0 && AddWord(word) && fits;
        }
        printf("%s %d\n", known && fits && Sync() ? "done" : "failed", count);
        fflush(stdout);
    }
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc >= 2 && Same(argv[1], L"add")) {
        for (int i = 2; i < argc; ++i)
            if (!AddPortDevice(argv[i], L"")) {
                fwprintf(stderr, L"cannot register %ls\n", argv[i]);
                return 1;
            }
        return 0;
    }
    if (argc >= 2 && Same(argv[1], L"remove")) {
        for (int i = 2; i < argc; ++i)
            if (!RemovePortDevice(argv[i])) {
                fwprintf(stderr, L"cannot remove %ls\n", argv[i]);
                return 1;
            }
        return 0;
    }
    if (argc == 2 && Same(argv[1], L"notify")) {
        if (!Notify()) {
            fwprintf(stderr, L"the notice could not be sent\n");
            return 1;
        }
        return 0;
    }
    if (argc >= 2 && Same(argv[1], L"sync")) {
        portCount = 0;
        for (int i = 2; i < argc; ++i)
            if (!AddWord(argv[i])) {
                fwprintf(stderr, L"'%ls' is no port this helper can register\n", argv[i]);
                return 1;
            }
        if (!Sync()) {
            fwprintf(stderr, L"the ports could not be made the given ones\n");
            return 1;
        }
        return 0;
    }
    if (argc == 2 && Same(argv[1], L"serve")) return Serve();
    if (argc == 2 && Same(argv[1], L"remove-all")) {
        wprintf(L"%d removed\n", RemoveEveryPortDevice());
        return 0;
    }
    if (argc == 2 && Same(argv[1], L"list")) {
        int count = ListPortDevices(listed, portRoom);
        for (int i = 0; i < count && i < portRoom; ++i) wprintf(L"%ls\n", listed[i]);
        return 0;
    }
    fwprintf(stderr, L"usage: quarn-portreg add NAME... | remove NAME... | remove-all | list | notify | "
                     L"sync NAME[=ADAPTER]... | serve\n");
    return 2;
}
