// quarn-read --list and --find. Main thread only.
#include "ports.h"

#include <stdio.h>

#include "report.h"
#include "../link/connection.h"
#include "../link/ports.h"
#include "../link/serial.h"

// Both commands first fill one static table through ListAll, then write a line or a JSON object
// for each entry, as request.mode chooses. Listing ends there. Finding also runs one connection
// per port, reads the outcome from the global report that the functions in report.cpp fill, and
// turns it into a state. A port's JSON object is opened by PutPortStart, extended by PutFound when
// finding, and closed by PutListEnd, so these must run in that order.
struct ListedPort {
    wchar_t name[portNameUnits];
    int number;
    wchar_t friendlyName[friendlyNameUnits];
};

const int listedRoom = 256;
static ListedPort listed[listedRoom];
static int listedCount;

// Copies both arrays at their full size, not up to the terminator, so name and friendlyName must
// point to portNameUnits and friendlyNameUnits readable units. Once listedRoom entries are kept,
// further ports are dropped.
static void KeepPort(const wchar_t* name, int number, const wchar_t* friendlyName, void*) {
    if (listedCount == listedRoom) return;
    ListedPort* port = &listed[listedCount++];
    for (int i = 0; i < portNameUnits; ++i) port->name[i] = name[i];
    for (int i = 0; i < friendlyNameUnits; ++i) port->friendlyName[i] = friendlyName[i];
    port->number = number;
}

static bool ListAll() {
    // Each listing replaces the last one; without this a second call would append to it.
    listedCount = 0;
    return ListPorts(KeepPort, nullptr, true);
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

// Returns how many ports ended in the "device" state, 0 if none did, or -1 if the ports could not
// be listed, in which case nothing is written.
int FindDevices(Output* out) {
    if (!ListAll()) return -1;
    int found = 0;
    if (request.mode == readJson) Put(out, L"[\r\n");
    for (int i = 0; i < listedCount && !interrupted; ++i) {
        const ListedPort& port = listed[i];
        PutPortStart(out, port);
        if (request.mode != readJson) Put(out, L"  ");
        // Sends the port's name out before the conversation, so a person sees which port is being
        // tried.
        Flush(out);
        // Clears the previous port's flags, name and error, which would otherwise decide this
        // port's state.
        report = DeviceReport{};
        if (port.number < 1 || port.number > 256) {
            PutFound(out, L"not openable", L"cannot be opened: quarn-read opens COM1 to COM256");
        } else {
            // The setting counts from 0: COM1 is 0 and COM256 is 255, the largest a uint8_t holds.
            settings.port = uint8_t(port.number - 1);
            // A stop event left set would end the conversation before the greeting.
            if (ResetEvent(connection.stopEvent)) ConnectionRun(&connection);
            // Let go of this port before the next one is tried.
            if (portHandle) {
                CloseHandle(portHandle);
                portHandle = nullptr;
            }
            DWORD error = report.portError;
            // An interruption comes before whatever the report holds: even a port that has just
            // given its name is then "stopped" and not counted.
            if (interrupted) {
                PutFound(out, L"stopped", L"stopped");
            } else if (report.portFailed) {
                bool inUse = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
                PutFound(out, inUse ? L"in use" : L"not openable",
                         inUse ? L"in use by another program" : L"cannot be opened");
            } else if (report.noDevice && report.greeting >= 0) {
                PutFound(out, L"other kind", L"another kind of device: it answered the greeting with ");
                wchar_t answer[8];
                _snwprintf(answer, 8, L"0x%02X", unsigned(report.greeting));
                // _snwprintf writes no terminator when the text fills the buffer.
                answer[7] = 0;
                if (request.mode != readJson) Put(out, answer);
            } else if (report.noDevice) {
                PutFound(out, L"silent", L"no answer");
            } else if (report.portLost) {
                PutFound(out, L"lost", L"the port was lost");
            } else if (!report.named) {
                PutFound(out, L"not greeted", L"not greeted");
            } else {
                // Counted once ShowName has run, even if no name could be shown; the text then
                // says "(no name)" and JSON has null.
                ++found;
                PutFound(out, L"device", L"device");
            }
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
