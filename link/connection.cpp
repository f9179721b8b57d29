// One connection's conversation with the device, run on the worker thread.
//   ConnectionRun: handshake, name, shapes, limits, parameter values, then polling.
//   ReadItem: one item by its command byte; FillRows, SetCell, ShowValue: the table writers.
// Every write to a control is a message sent to the UI thread, which carries it out while the
// worker waits.
#include "connection.h"

#include <commctrl.h>
#include <stdio.h>

#include "serial.h"
#include "../store/settings.h"

CountPair paramCounts;
CountPair valueCounts;
bool rowsFilled;
int shownValues[256];

static bool StopRequested(WorkerControl* control) {
    return WaitForSingleObject(control->stopEvent, 0) == WAIT_OBJECT_0;
}

int ReadItem(CountPair counts, BYTE row, BYTE base) {
    BYTE command = BYTE(base + row);
    return row < counts.count8 ? Exchange(command) : Exchange16(command);
}

const wchar_t* FillRows(HWND table, int count, const wchar_t* pos) {
    const wchar_t* end = names + namesUnits;
    if (GetDlgCtrlID(table) == IDC_VALUES)
        for (int row = 0; row < 256; ++row) shownValues[row] = notShown;
    SendMessageW(table, LVM_DELETEALLITEMS, 0, 0);
    for (int row = 0; row < count; ++row) {
        // A label is only what ends inside the buffer; the rows after the stored ones are
        // numbered with their own position.
        const wchar_t* label = nullptr;
        if (pos < end && *pos) {
            const wchar_t* at = pos;
            while (at < end && *at) ++at;
            if (at < end) {
                label = pos;
                pos = at + 1;
            } else {
                pos = end;
            }
        }
        wchar_t number[16];
        if (!label) {
            _snwprintf(number, 16, L"%u", unsigned(row) + 1);
            number[15] = 0;
            label = number;
        }
        LVITEMW item = {};
        item.mask = LVIF_TEXT;
        item.iItem = row;
        item.pszText = const_cast<wchar_t*>(label);
        SendMessageW(table, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    }
    return pos;
}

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

void ShowValue(HWND values, int row, int value) {
    if (value < 0) value = -1;
    if (row < 0 || row > 255 || shownValues[row] == value) return;
    SetCell(values, 1, row, value);
    shownValues[row] = value;
}

// The retry of a lost answer, unless a stop came meanwhile: a stop that came during a cell update
// then waits for at most the one answer already in flight.
static int RetryUnlessStopped(WorkerControl* control, BYTE command, int result) {
    if ((result == noAnswer || result == readIncomplete) && !lineLost && !StopRequested(control))
        result = ExchangeOnce(command);
    return result;
}

// Reads value row's item, as ReadItem does, and meanwhile shows the previous result in its cell:
// the update waits for the UI thread while the request is already on the line, instead of
// holding the line idle. The requests and their order are those of ReadItem. A stop during the
// update still takes the answer in flight, and a two-byte item whose first byte came still gets
// its 0x64, so that an answering device leaves nothing in the queue for the next connection.
static int PollValue(WorkerControl* control, HWND values, int row, int shownRow, int shownValue) {
    BYTE command = BYTE(0x2D + row);
    PendingExchange pending;
    int result = ExchangeBegin(&pending, command);
    if (shownRow >= 0) ShowValue(values, shownRow, shownValue);
    if (result == 0) result = ExchangeEnd(&pending);
    result = RetryUnlessStopped(control, command, result);
    if (result < 0 || row < valueCounts.count8) return result;
    int low = RetryUnlessStopped(control, 0x64, ExchangeOnce(0x64));
    return low < 0 ? low : result * 256 + low;
}

// A two-byte limit: two next-byte requests, each after a stop check. False when a stop came.
static bool ReadLimit16(WorkerControl* control, int* limit) {
    *limit = Exchange(0x64);
    if (*limit < 0) return true;
    if (StopRequested(control)) return false;
    int low = Exchange(0x64);
    *limit = low < 0 ? low : *limit * 256 + low;
    return true;
}

// Whether the port box lists port: the system takes a pulled adapter's port out of the Ports class
// and puts it back when it returns, and the box follows.
static bool PortListed(uint8_t port) {
    HWND box = GetDlgItem(dialogWindow, IDC_PORTS);
    for (LRESULT entry = 0, count = SendMessageW(box, CB_GETCOUNT, 0, 0); entry < count; ++entry)
        if (SendMessageW(box, CB_GETITEMDATA, WPARAM(entry), 0) == port) return true;
    return false;
}

// The port is gone: the values show "?", the dead handle is closed (it never works again, and
// under Wine the port would open again while it is held) and the port is looked for at a modest
// pace until a stop comes; the name and the labels stay as they are. The port is back when it is
// listed again and opens (under Wine a COM port whose device is gone opens the machine's first
// serial ports instead); the dialog is then told, and starts a new connection on it.
static int AwaitPortReturn(WorkerControl* control, HWND values, int total) {
    for (int row = 0; row < total; ++row) ShowValue(values, row, -1);
    CloseHandle(portHandle);
    portHandle = nullptr;
    const uint8_t port = settings.port;
    bool told = false;
    while (WaitForSingleObject(control->stopEvent, portProbeMilliseconds) == WAIT_TIMEOUT) {
        if (told || !PortListed(port)) continue;
        HANDLE opened = OpenPort(port);
        if (!opened) continue;
        CloseHandle(opened);
        told = PostMessageW(dialogWindow, portBackMessage, GetCurrentThreadId(), 0) != 0;
    }
    return connectionStopped;
}

// Reads the name transfer into name (32 units) and cuts it as the device's leading length says.
// False when a stop came first.
static bool ReadName(WorkerControl* control, wchar_t* name, bool* shown) {
    *shown = false;
    name[0] = 0;
    if (StopRequested(control)) return false;
    Exchange(0x02);
    if (StopRequested(control)) return false;
    int length = Exchange(0x64);
    if (length < 2 || length > 30) return true;
    name[length] = 0;
    for (int i = 0; i < length; ++i) {
        if (StopRequested(control)) return false;
        name[i] = wchar_t(Exchange(0x64) & 0xFFFF);
    }
    if (name[0] < 32 && name[0] + 1 < length) name[name[0] + 1] = 0;
    *shown = true;
    return true;
}

int ConnectionRun(WorkerControl* control) {
    rowsFilled = false;
    OpenLine();
    if (!portHandle) return portNotOpened;
    if (StopRequested(control)) return connectionStopped;
    if (Exchange(0xD6) != 0xDA) {
        MessageBeep(MB_ICONWARNING);
        return handshakeFailed;
    }

    wchar_t name[32];
    bool shown;
    if (!ReadName(control, name, &shown)) return connectionStopped;
    if (shown) {
        SetDlgItemTextW(dialogWindow, IDC_DEVICE, name);
        if (name[0]) LoadFromRegistry(&settings, name);
    }
    if (StopRequested(control)) return connectionStopped;

    HWND parameters = GetDlgItem(dialogWindow, IDC_PARAMS);
    HWND values = GetDlgItem(dialogWindow, IDC_VALUES);
    paramCounts.count8 = BYTE(Exchange(0x01));
    if (StopRequested(control)) return connectionStopped;
    paramCounts.count16 = BYTE(Exchange(0x01));
    const wchar_t* pos = FillRows(parameters, TotalCount(paramCounts), names);
    if (StopRequested(control)) return connectionStopped;
    valueCounts.count8 = BYTE(Exchange(0x01));
    if (StopRequested(control)) return connectionStopped;
    valueCounts.count16 = BYTE(Exchange(0x01));
    FillRows(values, TotalCount(valueCounts), pos);
    // From here on both tables hold the rows and their labels, and the end of the connection
    // may save them under the name.
    rowsFilled = true;
    if (StopRequested(control)) return connectionStopped;
    Exchange(0x01);

    for (int column = 2; column <= 3; ++column) {
        for (int row = 0; row < paramCounts.count8; ++row) {
            if (StopRequested(control)) return connectionStopped;
            SetCell(parameters, column, row, Exchange(0x64));
        }
    }
    for (int column = 2; column <= 3; ++column) {
        for (int row = paramCounts.count8; row < paramCounts.count8 + paramCounts.count16; ++row) {
            if (StopRequested(control)) return connectionStopped;
            int limit;
            if (!ReadLimit16(control, &limit)) return connectionStopped;
            SetCell(parameters, column, row, limit);
        }
    }
    for (int row = 0; row < TotalCount(paramCounts); ++row) {
        if (StopRequested(control)) return connectionStopped;
        SetCell(parameters, 1, row, ReadItem(paramCounts, BYTE(row), 0x00));
    }

    int total = TotalCount(valueCounts);
    if (total == 0) {
        if (lineLost) return AwaitPortReturn(control, values, 0);
        WaitForSingleObject(control->stopEvent, INFINITE);
        return connectionStopped;
    }
    int shownRow = -1;
    int shownValue = 0;
    for (;;) {
        for (int row = 0; row < total; ++row) {
            if (StopRequested(control)) {
                // The table keeps what the last answers gave.
                if (shownRow >= 0) ShowValue(values, shownRow, shownValue);
                return connectionStopped;
            }
            shownValue = PollValue(control, values, row, shownRow, shownValue);
            shownRow = row;
            if (lineLost) return AwaitPortReturn(control, values, total);
        }
    }
}
