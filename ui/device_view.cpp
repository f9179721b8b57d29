// The dialog's side of what a connection hands over (link/results.h): the device name field and
// the two tables, and the wait for a port that is lost or not there. Runs on the worker thread;
// every write to a control is a message sent to the UI thread, which carries it out while the
// worker waits.
//   SetCell: a result into one cell of a table.
#include "device_view.h"

#include <commctrl.h>
#include <stdio.h>

#include "../link/results.h"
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

// The only failure the user is told of. A port tried in place of a lost one is the dialog's to
// give up on, quietly.
void ShowNoDevice(int) {
    if (worker.greeting == greetTrial) {
        if (PostMessageW(dialogWindow, trialFailedMessage, worker.number, 0)) return;
    }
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
}

void ShowRow(ShownTable table, int row, const wchar_t* label) {
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.pszText = const_cast<wchar_t*>(label);
    SendMessageW(shownTables[table], LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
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

// Wine's list view invalidates each cell whose text changed, and the table repaints once for them
// all; a cell left out costs nothing. Bracketing the writes with WM_SETREDRAW would invalidate and
// repaint the whole table instead.
void TakeValues(LPARAM handOver) {
    const ValueHandOver* taken = reinterpret_cast<const ValueHandOver*>(handOver);
    for (int row = 0; row < 256; ++row)
        if (taken->changed[row >> 5] & (1u << (row & 31))) SetCell(taken->table, 1, row, taken->values[row]);
}

// Whether the port box lists port: the system takes a pulled adapter's port out of the Ports class
// and puts it back when it returns, and the box follows.
static bool PortListed(uint8_t port) {
    HWND box = GetDlgItem(dialogWindow, IDC_PORTS);
    for (LRESULT entry = 0, count = SendMessageW(box, CB_GETCOUNT, 0, 0); entry < count; ++entry)
        if (SendMessageW(box, CB_GETITEMDATA, WPARAM(entry), 0) == port) return true;
    return false;
}

// The name and the labels stay as they are while the port is looked for at a modest pace until a
// stop comes. The port is back when it is listed again, opens and has a line whose state can be
// read: under Wine a COM port whose adapter's device is gone, while its link still leads there,
// opens as no serial line at all, and the Linux launcher takes a moment to take its number out of
// the list. The dialog is then told, and starts a new connection on it. The dialog is told first
// that the wait begins, and whether it is for a port that was lost.
static void WaitForPort(WorkerControl* control, bool lost) {
    const uint8_t port = settings.port;
    PostMessageW(dialogWindow, portWaitMessage, control->number, lost);
    bool told = false;
    while (WaitForSingleObject(control->stopEvent, portProbeMilliseconds) == WAIT_TIMEOUT) {
        if (told || !PortListed(port)) continue;
        HANDLE opened = OpenPort(port);
        if (!opened) continue;
        DCB line = {};
        line.DCBlength = sizeof line;
        const bool serial = GetCommState(opened, &line) != FALSE;
        CloseHandle(opened);
        if (serial) told = PostMessageW(dialogWindow, portBackMessage, control->number, 0) != 0;
    }
}

// A port that does not open (not there, or held by another program) is waited for as a lost one;
// the tables stay as they are, empty at the connection's start.
void WaitAfterPortFailure(WorkerControl* control, DWORD) {
    WaitForPort(control, false);
}

void WaitAfterPortLost(WorkerControl* control) {
    WaitForPort(control, true);
}
