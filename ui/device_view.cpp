// The dialog's side of what a connection hands over (link/results.h): the device name field and
// the two tables, and the wait for a port that is lost or not there. Runs on the worker thread;
// every write to a control is a message sent to the UI thread, which carries it out while the
// worker waits.
//   SetCell: a result into one cell of a table.
#include "device_view.h"

#include <commctrl.h>
#include <stdio.h>

#include "../link/connection.h"
#include "../link/results.h"
#include "port_list.h"
#include "../link/serial.h"

// The tables of the dialog the current connection writes into, looked up when their rows are
// rebuilt (at the start of every connection), so that a live value costs no lookup.
// Written and read by the worker only.
static HWND shownTables[2];

// What column 1 of each row of the values table (its rows are at most 255) shows once the pending
// hand-over is taken, so that a value equal to it costs nothing. A negative result is kept as -1,
// the "?" it shows; notShown until the row's first value. Written by the worker only; forgotten
// whenever the values table is rebuilt.
static const int notShown = -2;
static int shownValues[256];

// The live values that changed since the last hand-over. The worker writes it between hand-overs;
// the UI thread reads it only while the worker waits in the SendMessageW that hands it over.
struct ValueHandOver {
    HWND table;
    bool any;
    uint32_t changed[8]; // a bit per row
    int values[256];
};
static ValueHandOver pending;
// What column 1 of each row of the values table shows: the column is a text callback
// (ValueText), so that a hand-over costs no message per cell and one invalidation for all its
// cells. Written by the UI thread in TakeValues, and by the worker in ClearRows while the table
// has no rows, when nothing asks for a row's text.
static int cellValues[256];
// A hand-over is due a reading frame after the previous one, about 30 a second: nobody reads a
// value that changes faster, each sent message costs several round trips through Wine's server,
// and each hand-over costs a repaint of the table. The line runs on meanwhile, and a row's newest
// value replaces the one that waits.
static const LONGLONG frameMicroseconds = 33000;
static LONGLONG lastHandOver; // performance counter ticks; 0: none yet
static LONGLONG frameTicks;   // frameMicroseconds in those ticks

void SetCell(HWND table, int column, int row, int value) {
    wchar_t text[16] = L"?";
    if (value >= 0) {
        _snwprintf(text, 16, L"%u", unsigned(value));
        text[15] = 0;
    }
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.iSubItem = column;
    item.pszText = text;
    SendMessageW(table, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
}

// The only failure the user is told of: no answer, or a port that does not open while it is there
// (another program has it).
static void Warn() {
    MessageBeep(MB_ICONWARNING);
}

void ShowName(const wchar_t* name, int, const wchar_t*, int) {
    if (name) SetDlgItemTextW(dialogWindow, IDC_DEVICE, name);
}

void ClearRows(ShownTable table) {
    HWND control = GetDlgItem(dialogWindow, table == parameterTable ? IDC_PARAMS : IDC_VALUES);
    shownTables[table] = control;
    if (table == valueTable) {
        for (int row = 0; row < 256; ++row) shownValues[row] = notShown;
        pending = ValueHandOver{};
        pending.table = control;
        lastHandOver = 0;
        LARGE_INTEGER frequency; // cannot fail since Windows XP, as QueryPerformanceCounter
        QueryPerformanceFrequency(&frequency);
        frameTicks = frequency.QuadPart * frameMicroseconds / 1000000;
    }
    SendMessageW(control, LVM_DELETEALLITEMS, 0, 0);
    if (table == valueTable)
        for (int& value : cellValues) value = notShown;
}

void ShowRow(ShownTable table, int row, const wchar_t* label) {
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.pszText = const_cast<wchar_t*>(label);
    SendMessageW(shownTables[table], LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    if (table != valueTable) return;
    item.iSubItem = 1;
    item.pszText = LPSTR_TEXTCALLBACKW;
    SendMessageW(shownTables[table], LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
}

void ShowParameter(int column, int row, int result) {
    SetCell(shownTables[parameterTable], column, row, result);
}

// The values are handed over by time: a round of a large table takes longer than a second.
void ShowPolling() {}

static LONGLONG Ticks() {
    LARGE_INTEGER now; // cannot fail since Windows XP
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

static void HandOver(LONGLONG now) {
    SendMessageW(dialogWindow, valuesMessage, 0, reinterpret_cast<LPARAM>(&pending));
    pending.any = false;
    for (uint32_t& bits : pending.changed) bits = 0;
    lastHandOver = now;
}

static void Gather(int row, const int* results, int count) {
    for (int i = 0; i < count; ++i, ++row) {
        int value = results[i] < 0 ? -1 : results[i];
        if (row < 0 || row > 255 || shownValues[row] == value) continue;
        shownValues[row] = value;
        pending.values[row] = value;
        pending.changed[row >> 5] |= 1u << (row & 31);
        pending.any = true;
    }
}

void ShowValues(int row, const int* results, int count) {
    Gather(row, results, count);
    if (!pending.any) return;
    LONGLONG now = Ticks();
    if (!lastHandOver || now - lastHandOver >= frameTicks) HandOver(now);
}

// The round's last values wait for the next round's first request, as every other value waits
// for the request after its own, so that the line is not idle while the UI thread takes them.
void ShowRoundEnd(int row, const int* results, int count) {
    Gather(row, results, count);
}

void FlushValues() {
    if (pending.any) HandOver(Ticks());
}

// The changed cells are invalidated together: Wine's list view would invalidate each cell whose
// text it is given, one trip to the server each, and the table repaints once for them all.
void TakeValues(LPARAM handOver) {
    const ValueHandOver* taken = reinterpret_cast<const ValueHandOver*>(handOver);
    RECT dirty = {};
    for (int row = 0; row < 256; ++row) {
        if (!(taken->changed[row >> 5] & (1u << (row & 31)))) continue;
        cellValues[row] = taken->values[row];
        RECT cell = {};
        cell.top = 1;
        cell.left = LVIR_BOUNDS;
        if (SendMessageW(taken->table, LVM_GETSUBITEMRECT, WPARAM(row), reinterpret_cast<LPARAM>(&cell)))
            UnionRect(&dirty, &dirty, &cell);
    }
    RECT client;
    if (GetClientRect(taken->table, &client) && IntersectRect(&dirty, &dirty, &client))
        InvalidateRect(taken->table, &dirty, TRUE);
}

void ValueText(NMLVDISPINFOW* info) {
    LVITEMW& item = info->item;
    if (info->hdr.idFrom != IDC_VALUES || !(item.mask & LVIF_TEXT) || item.iSubItem != 1 || item.iItem < 0 ||
        item.iItem > 255 || !item.pszText || item.cchTextMax <= 0)
        return;
    int value = cellValues[item.iItem];
    if (value == notShown)
        item.pszText[0] = 0;
    else if (value < 0)
        lstrcpynW(item.pszText, L"?", item.cchTextMax);
    else {
        _snwprintf(item.pszText, size_t(item.cchTextMax), L"%u", unsigned(value));
        item.pszText[item.cchTextMax - 1] = 0;
    }
}

// The ports the box lists, by number minus one: the system takes a pulled adapter's port out of
// the Ports class and puts it back when it returns, and the box follows.
static void ListedNow(bool* listed) {
    ListedPorts(GetDlgItem(dialogWindow, IDC_PORTS), listed);
}

static bool PortListed(uint8_t port) {
    bool listed[256];
    ListedNow(listed);
    return listed[port];
}

// Whether the open handle is a serial line: under Wine a COM port whose adapter's device is gone,
// while its link still leads there, opens as no serial line at all.
static bool IsLine(HANDLE port) {
    DCB line = {};
    line.DCBlength = sizeof line;
    return GetCommState(port, &line) != FALSE;
}

// The one port listed now that was not when the wait began, or -1.
static int OneNewPort(const bool* before, const bool* now) {
    int found = -1;
    for (int port = 0; port < 256; ++port) {
        if (!now[port] || before[port]) continue;
        if (found >= 0) return -1;
        found = port;
    }
    return found;
}

// The name and the labels stay as they are while the port is looked for at a modest pace until a
// stop comes. The port is back when it is listed again, opens and is a serial line (the Linux
// launcher takes a moment to take a pulled adapter's number out of the list). The dialog is then
// told, and starts a new connection on it. The dialog is told first that the wait begins.
// An adapter without a serial number plugged into another socket comes back under another number:
// while a lost port is not listed, the one new port is asked for its device's name, once per wait,
// and the dialog is told to take it only when that is the name shown. Nothing of it is shown.
static void WaitForPort(WorkerControl* control, bool lost) {
    const uint8_t port = settings.port;
    PostMessageW(dialogWindow, portWaitMessage, control->number, 0);
    wchar_t lostName[32] = {};
    if (lost && !GetDlgItemTextW(dialogWindow, IDC_DEVICE, lostName, 32)) lostName[0] = 0;
    bool before[256];
    ListedNow(before);
    bool tryLeft = lostName[0] != 0;
    bool told = false;
    while (WaitForSingleObject(control->stopEvent, portProbeMilliseconds) == WAIT_TIMEOUT) {
        if (told) continue;
        bool now[256];
        ListedNow(now);
        if (!now[port]) {
            int other = tryLeft ? OneNewPort(before, now) : -1;
            if (other < 0) continue;
            tryLeft = false;
            wchar_t name[32];
            if (ReadNameOn(control, uint8_t(other), name) && lstrcmpW(name, lostName) == 0)
                told = PostMessageW(dialogWindow, newPortMessage, control->number, other) != 0;
            continue;
        }
        HANDLE opened = OpenPort(port);
        if (!opened) continue;
        const bool serial = IsLine(opened);
        CloseHandle(opened);
        if (serial) told = PostMessageW(dialogWindow, portBackMessage, control->number, 0) != 0;
    }
}

// Whether a port that did not open with error is away rather than held or refused: not listed,
// not found, or (under Wine, as the Linux launcher leaves a pulled adapter's number until it takes
// it out of the list) leading to a folder, which refuses the open as access denied.
static bool PortAway(uint8_t port, DWORD error) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || !PortListed(port)) return true;
    wchar_t path[16];
    PortPath(port, path, 16);
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Only a port that is away is waited for. One that is there and does not open (another program has
// it, access denied, a driver that gives up) is not looked at again behind the user's back: a
// beep, and F5 or picking it again tries again.
void WaitAfterPortFailure(WorkerControl* control, DWORD error) {
    if (PortAway(settings.port, error))
        WaitForPort(control, false);
    else
        Warn();
}

// A port that opens as no serial line is away as well; a line whose device does not answer is the
// beep's.
void ShowNoDevice(int) {
    if (portHandle && !IsLine(portHandle)) {
        CloseHandle(portHandle);
        portHandle = nullptr;
        WaitForPort(&worker, false);
        return;
    }
    Warn();
}

void WaitAfterPortLost(WorkerControl* control) {
    WaitForPort(control, true);
}
