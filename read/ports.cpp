// quarn-read --list and --find. Main thread only.
#include "ports.h"

#include <stdio.h>

#include "report.h"
#include "../link/connection.h"
#include "../link/ports.h"
#include "../link/serial.h"

struct ListedPort {
    wchar_t name[portNameUnits];
    int number;
    wchar_t friendlyName[friendlyNameUnits];
    bool bluetooth;
    bool listed; // false: a port given to --find that the system does not list
};

const int listedRoom = 256;
static ListedPort listed[listedRoom];
static int listedCount;

static void KeepPort(const wchar_t* name, int number, const wchar_t* friendlyName, bool bluetooth, void*) {
    if (listedCount == listedRoom) return;
    ListedPort* port = &listed[listedCount++];
    for (int i = 0; i < portNameUnits; ++i) port->name[i] = name[i];
    for (int i = 0; i < friendlyNameUnits; ++i) port->friendlyName[i] = friendlyName[i];
    port->number = number;
    port->bluetooth = bluetooth;
    port->listed = true;
}

static bool ListAll() {
    listedCount = 0;
    return ListPortKinds(KeepPort, nullptr);
}

int PortListed(int number) {
    if (!ListAll()) return -1;
    for (int i = 0; i < listedCount; ++i)
        if (listed[i].number == number) return 1;
    return 0;
}

// The ports given to --find, in their order, with what the list says of them.
static void AimAtGivenPorts() {
    static ListedPort given[findRoom];
    for (int i = 0; i < request.findCount; ++i) {
        ListedPort* port = &given[i];
        *port = ListedPort{};
        port->number = request.findPorts[i];
        _snwprintf(port->name, portNameUnits, L"COM%d", port->number);
        port->name[portNameUnits - 1] = 0;
        for (int j = 0; j < listedCount; ++j)
            if (listed[j].number == port->number) *port = listed[j];
    }
    for (int i = 0; i < request.findCount; ++i) listed[i] = given[i];
    listedCount = request.findCount;
}

static void PutPortStart(Output* out, const ListedPort& port) {
    if (request.mode == readJson) {
        Put(out, L"  {\"port\": ");
        PutJsonString(out, port.name);
        Put(out, L", \"friendlyName\": ");
        if (port.friendlyName[0])
            PutJsonString(out, port.friendlyName);
        else
            Put(out, L"null");
        return;
    }
    PutShownUnits(out, port.name, -1);
}

static void PutListEnd(Output* out, int index) {
    // The comma depends on the position in the table: of three ports, 0 and 1 end with "}," and 2
    // with "}".
    if (request.mode == readJson) Put(out, index + 1 < listedCount ? L"},\r\n" : L"}\r\n");
}

bool WriteListedPorts(Output* out) {
    if (!ListAll()) return false;
    if (request.mode == readJson) Put(out, L"[\r\n");
    for (int i = 0; i < listedCount; ++i) {
        PutPortStart(out, listed[i]);
        if (request.mode != readJson) {
            if (listed[i].friendlyName[0]) Put(out, L"  ");
            PutShownUnits(out, listed[i].friendlyName, -1);
            Put(out, L"\r\n");
        }
        PutListEnd(out, i);
    }
    if (request.mode == readJson) Put(out, L"]\r\n");
    Flush(out);
    return true;
}

// What a greeted port answered, as a person and as a script read it.
static void PutFound(Output* out, const wchar_t* state, const wchar_t* text) {
    if (request.mode == readJson) {
        Put(out, L", \"state\": \"");
        Put(out, state);
        Put(out, L"\", \"name\": ");
        if (report.nameShown)
            PutJsonString(out, report.name);
        else
            Put(out, L"null");
        return;
    }
    Put(out, text);
    if (report.named) {
        if (report.nameShown) {
            Put(out, L" \"");
            PutShownUnits(out, report.name, -1);
            Put(out, L"\"");
        } else {
            Put(out, L" (no name)");
        }
    }
}

// One port: opened with the line settings of the dialog, the greeting sent once, no repeat (a
// port that does not answer hears one byte), the name asked for when the answer is right.
static void GreetPort(Output* out, const ListedPort& port, int* found) {
    if (port.number < 1 || port.number > 256) {
        PutFound(out, L"not openable", L"cannot be opened: quarn-read opens COM1 to COM256");
        return;
    }
    settings.port = uint8_t(port.number - 1);
    OpenLine();
    if (!portHandle) {
        DWORD error = GetLastError();
        if (!port.listed)
            PutFound(out, L"not there", L"not there (the system lists no such port)");
        else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            PutFound(out, L"not there", L"not there");
        else if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
            PutFound(out, L"in use", L"in use by another program, or not allowed");
        else
            PutFound(out, L"not openable", L"cannot be opened");
        return;
    }
    int greeting = interrupted ? noAnswer : ExchangeOnce(0xD6);
    bool named = greeting == 0xDA && !lineLost && !interrupted && ReadDeviceName(&connection);
    CloseHandle(portHandle);
    portHandle = nullptr;
    if (interrupted) {
        PutFound(out, L"stopped", L"stopped");
    } else if (lineLost) {
        PutFound(out, L"lost", L"the port was lost");
    } else if (named) {
        ++*found;
        PutFound(out, L"device", L"device");
    } else if (greeting >= 0) {
        PutFound(out, L"other kind", L"another kind of device: it answered the greeting with ");
        wchar_t answer[8];
        _snwprintf(answer, 8, L"0x%02X", unsigned(greeting));
        answer[7] = 0;
        if (request.mode != readJson) Put(out, answer);
    } else if (greeting == writeFailed || greeting == writeIncomplete) {
        PutFound(out, L"not greeted", L"the greeting could not be sent");
    } else {
        PutFound(out, L"silent", L"no answer");
    }
}

int FindDevices(Output* out) {
    if (!ListAll()) return -1;
    if (request.findCount > 0) AimAtGivenPorts();
    int found = 0;
    if (request.mode == readJson) Put(out, L"[\r\n");
    for (int i = 0; i < listedCount && !interrupted; ++i) {
        const ListedPort& port = listed[i];
        PutPortStart(out, port);
        if (request.mode != readJson) Put(out, L"  ");
        Flush(out);
        report = DeviceReport{};
        if (port.bluetooth && request.findCount == 0) {
            // Opening the port of a Bluetooth partner that is away can block for half a minute.
            PutFound(out, L"left out", L"left out: a Bluetooth port (quarn-read --find ");
            if (request.mode != readJson) {
                PutShownUnits(out, port.name, -1);
                Put(out, L" greets it)");
            }
        } else {
            GreetPort(out, port, &found);
        }
        if (request.mode != readJson) {
            if (port.friendlyName[0]) {
                Put(out, L"  (");
                PutShownUnits(out, port.friendlyName, -1);
                Put(out, L")");
            }
            Put(out, L"\r\n");
        }
        PutListEnd(out, i);
        Flush(out);
    }
    if (request.mode == readJson) Put(out, L"]\r\n");
    Flush(out);
    return found;
}
