// One connection's conversation with the device, run on the dialog's worker thread or on the
// read-out's main thread.
//   ConnectionRun: handshake, name, shapes, limits, parameter values, then polling.
//   ReadItem: one item by its command byte; FillRows: a table's rows and their labels.
// Every result goes to the program that runs the connection through the functions of results.h.
#include "connection.h"

#include <stdio.h>

#include "results.h"
#include "serial.h"
#include "../store/settings.h"

CountPair paramCounts;
CountPair valueCounts;
bool rowsFilled;

// One look at the stop and at the port's removal from the device list, which the line itself may
// not report (a driver that lets writes time out once its adapter is pulled): the line is then
// taken as lost. The read-out has no removal event.
static bool StopRequested(WorkerControl* control) {
    HANDLE events[2] = {control->stopEvent, control->removedEvent};
    DWORD woken = WaitForMultipleObjects(control->removedEvent ? 2 : 1, events, FALSE, 0);
    if (woken == WAIT_OBJECT_0 + 1) lineLost = true;
    return woken == WAIT_OBJECT_0;
}

int ReadItem(CountPair counts, BYTE row, BYTE base) {
    BYTE command = BYTE(base + row);
    return row < counts.count8 ? Exchange(command) : Exchange16(command);
}

const wchar_t* FillRows(ShownTable table, int count, const wchar_t* pos) {
    const wchar_t* end = names + namesUnits;
    ClearRows(table);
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
        ShowRow(table, row, label);
    }
    return pos;
}

// How often the values gathered so far get their chance to be handed over while the conversation
// waits for an answer: a slow or missing one then holds none of them back by more than about a
// frame.
static const DWORD handOverSliceMs = 16;

// Whether the wait that took the polling loop's last answer found the stop and removal events
// clear, as the stop check before a row's request would: it then costs no further trip to Wine's server. Only
// the rows after a round's first may use it, since the round's end hands values over between the
// answer and the check. Worker only.
static bool clearAtLastAnswer;

static bool PollingStopRequested(WorkerControl* control, int row) {
    return (row == 0 || !clearAtLastAnswer) && StopRequested(control);
}

static int PolledAnswer(WorkerControl* control, PendingExchange* pending) {
    while (!ExchangeWait(pending, handOverSliceMs, control->stopEvent, control->removedEvent))
        ShowValues(0, nullptr, 0);
    int result = ExchangeEnd(pending);
    clearAtLastAnswer = pending->signalled && !pending->stopSet;
    return result;
}

// ExchangeOnce, with the wait for the answer split as PolledAnswer does.
static int PolledExchange(WorkerControl* control, BYTE command) {
    PendingExchange pending;
    clearAtLastAnswer = false;
    int begun = ExchangeBegin(&pending, command);
    return begun < 0 ? begun : PolledAnswer(control, &pending);
}

// The retry of a lost answer, unless a stop came meanwhile: a stop that came during a cell update
// then waits for at most the one answer already in flight.
static int RetryUnlessStopped(WorkerControl* control, BYTE command, int result) {
    if ((result == noAnswer || result == readIncomplete) && !lineLost && !StopRequested(control))
        result = PolledExchange(control, command);
    return result;
}

// Reads value row's item, as ReadItem does, and meanwhile shows the previous result in its cell
// (none at a round's first row: the round's end gave the last one): the update waits for the UI
// thread while the request is already on the line, instead of holding the line idle. The
// requests and their order are those of ReadItem. A stop during the
// update still takes the answer in flight, and a two-byte item whose first byte came still gets
// its 0x64, so that an answering device leaves nothing in the queue for the next connection.
static int PollValue(WorkerControl* control, int row, int shownRow, int shownValue) {
    BYTE command = BYTE(0x2D + row);
    PendingExchange pending;
    clearAtLastAnswer = false;
    int result = ExchangeBegin(&pending, command);
    ShowValues(shownRow, &shownValue, shownRow >= 0 ? 1 : 0);
    if (result == 0) result = PolledAnswer(control, &pending);
    result = RetryUnlessStopped(control, command, result);
    if (result < 0 || row < valueCounts.count8) return result;
    int low = RetryUnlessStopped(control, 0x64, PolledExchange(control, 0x64));
    return low < 0 ? low : result * 256 + low;
}

// A two-byte limit: two next-byte requests, each after a stop check. False when a stop came or
// the line was lost.
static bool ReadLimit16(WorkerControl* control, int* limit) {
    *limit = Exchange(0x64);
    if (lineLost) return false;
    if (*limit < 0) return true;
    if (StopRequested(control)) return false;
    int low = Exchange(0x64);
    *limit = low < 0 ? low : *limit * 256 + low;
    return !lineLost;
}

// The port is gone: the values show "?", a round's end, the dead handle is closed (it never works
// again, and under Wine the port would open again while it is held), and the program running the
// connection is told; the connection ends once it is stopped.
static int EndLostLine(WorkerControl* control, int total) {
    int lost[256];
    for (int row = 0; row < total; ++row) lost[row] = -1;
    if (total > 0) ShowRoundEnd(0, lost, total);
    FlushValues();
    CloseHandle(portHandle);
    portHandle = nullptr;
    WaitAfterPortLost(control);
    return connectionStopped;
}

enum NameRead { nameRead, nameStopped, nameLost };

// Reads the name transfer: its length byte's result into *length, the units sent into sent, and
// the name they give into name (both 32 units), cut as the device's leading length says. *shown
// is false when the length leaves no name to show. A transfer cut short by a stop or a lost line
// gives nothing.
static NameRead ReadName(WorkerControl* control, int* length, wchar_t* sent, wchar_t* name, bool* shown,
                         bool* answered = nullptr) {
    bool unused;
    if (!answered) answered = &unused;
    *answered = true;
    *shown = false;
    *length = 0;
    sent[0] = 0;
    name[0] = 0;
    if (StopRequested(control)) return nameStopped;
    if (Exchange(0x02) < 0) *answered = false;
    if (lineLost) return nameLost;
    if (StopRequested(control)) return nameStopped;
    int n = Exchange(0x64);
    if (n < 0) *answered = false;
    if (lineLost) return nameLost;
    *length = n;
    if (!NameUnits(n)) return nameRead;
    sent[n] = 0;
    name[n] = 0;
    for (int i = 0; i < n; ++i) {
        if (StopRequested(control)) return nameStopped;
        int unit = Exchange(0x64);
        if (unit < 0) *answered = false;
        sent[i] = wchar_t(unit & 0xFFFF);
        if (lineLost) return nameLost;
        name[i] = sent[i];
    }
    if (name[0] < 32 && name[0] + 1 < n) name[name[0] + 1] = 0;
    *shown = true;
    return nameRead;
}

bool ReadDeviceName(WorkerControl* control) {
    int length;
    wchar_t sent[32];
    wchar_t name[32];
    bool shown;
    if (ReadName(control, &length, sent, name, &shown) != nameRead) return false;
    ShowName(shown ? name : nullptr, length, sent, NameUnits(length));
    return true;
}

// How long a port that came back is greeted again, and the pause between two greetings: a
// device may go back to its start after a pause in requests, and one that is still powering up
// gets the time it needs.
static const DWORD greetingPatienceMs = 5000;
static const DWORD greetingPauseMs = 600;

// The greeting's result into *greeting: 0xDA from a device of the right kind, else what came
// instead. A port that came back is greeted until it answers rightly or its time is over, each
// time with an empty input queue. False when a stop came between two greetings.
static bool Greet(WorkerControl* control, bool patient, int* greeting) {
    *greeting = Exchange(0xD6);
    if (!patient) return true;
    DWORD begun = GetTickCount();
    while (*greeting != 0xDA && !lineLost && GetTickCount() - begun < greetingPatienceMs) {
        if (WaitForSingleObject(control->stopEvent, greetingPauseMs) != WAIT_TIMEOUT) return false;
        ClearInput();
        *greeting = Exchange(0xD6);
    }
    return true;
}

// A device plugged into another socket may still be powering up, and one on a busy machine may
// answer late: it gets the patience a returning device gets, and while an answer to its name is
// missing within that time it is greeted and asked again. A name read whole, no right greeting
// within that time, or a stop settles it.
bool ReadNameOn(WorkerControl* control, uint8_t port, wchar_t* name) {
    name[0] = 0;
    OpenLineOn(port);
    if (!portHandle) return false;
    const DWORD begun = GetTickCount();
    bool named = false;
    int greeting;
    while (Greet(control, true, &greeting) && greeting == 0xDA) {
        int length;
        wchar_t sent[32];
        bool shown, answered;
        if (ReadName(control, &length, sent, name, &shown, &answered) != nameRead) break;
        if (answered) {
            named = shown && name[0];
            break;
        }
        if (GetTickCount() - begun >= greetingPatienceMs ||
            WaitForSingleObject(control->stopEvent, greetingPauseMs) != WAIT_TIMEOUT)
            break;
        ClearInput();
    }
    if (!named) name[0] = 0;
    CloseHandle(portHandle);
    portHandle = nullptr;
    return named;
}

// A count: the low byte of the exchange's result, unchecked. False when a stop came first.
static bool ReadCount(WorkerControl* control, uint8_t* count) {
    if (StopRequested(control)) return false;
    *count = BYTE(Exchange(0x01));
    return true;
}

int ConnectionRun(WorkerControl* control) {
    rowsFilled = false;
    OpenLine();
    if (!portHandle) {
        WaitAfterPortFailure(control, GetLastError());
        return portNotOpened;
    }
    if (StopRequested(control)) return connectionStopped;
    int greeting;
    if (!Greet(control, control->greeting != greetPicked, &greeting)) return connectionStopped;
    // A port lost during the greeting or its exchanges is waited for as one lost while polling;
    // nothing it gave is shown, and no failed exchange is taken for a name unit, a count or a cell.
    if (lineLost) return EndLostLine(control, 0);
    if (greeting != 0xDA) {
        ShowNoDevice(greeting);
        return handshakeFailed;
    }

    int length;
    wchar_t sent[32];
    wchar_t name[32];
    bool shown;
    NameRead read = ReadName(control, &length, sent, name, &shown);
    if (read == nameLost) return EndLostLine(control, 0);
    if (read == nameStopped) return connectionStopped;
    ShowName(shown ? name : nullptr, length, sent, NameUnits(length));
    if (shown && name[0]) LoadFromRegistry(&settings, name);

    if (!ReadCount(control, &paramCounts.count8) || !ReadCount(control, &paramCounts.count16))
        return connectionStopped;
    if (lineLost) return EndLostLine(control, 0);
    const wchar_t* pos = FillRows(parameterTable, TotalCount(paramCounts), names);
    if (!ReadCount(control, &valueCounts.count8) || !ReadCount(control, &valueCounts.count16))
        return connectionStopped;
    if (lineLost) return EndLostLine(control, 0);
    FillRows(valueTable, TotalCount(valueCounts), pos);
    // From here on both tables hold the rows and their labels, and the end of the connection
    // may save them under the name.
    rowsFilled = true;
    int total = TotalCount(valueCounts);
    if (StopRequested(control)) return connectionStopped;
    Exchange(0x01);
    if (lineLost) return EndLostLine(control, total);

    for (int column = 2; column <= 3; ++column) {
        for (int row = 0; row < paramCounts.count8; ++row) {
            if (StopRequested(control)) return connectionStopped;
            int limit = Exchange(0x64);
            if (lineLost) return EndLostLine(control, total);
            ShowParameter(column, row, limit);
        }
    }
    for (int column = 2; column <= 3; ++column) {
        for (int row = paramCounts.count8; row < paramCounts.count8 + paramCounts.count16; ++row) {
            if (StopRequested(control)) return connectionStopped;
            int limit;
            if (!ReadLimit16(control, &limit))
                return lineLost ? EndLostLine(control, total) : connectionStopped;
            ShowParameter(column, row, limit);
        }
    }
    for (int row = 0; row < TotalCount(paramCounts); ++row) {
        if (StopRequested(control)) return connectionStopped;
        int value = ReadItem(paramCounts, BYTE(row), 0x00);
        if (lineLost) return EndLostLine(control, total);
        ShowParameter(1, row, value);
    }

    ShowPolling();
    if (total == 0) {
        WaitForSingleObject(control->stopEvent, INFINITE);
        return connectionStopped;
    }
    int shownRow = -1;
    int shownValue = 0;
    for (;;) {
        for (int row = 0; row < total; ++row) {
            if (PollingStopRequested(control, row)) {
                // The table keeps what the last answers gave.
                if (shownRow >= 0) ShowValues(shownRow, &shownValue, 1);
                FlushValues();
                return connectionStopped;
            }
            shownValue = PollValue(control, row, shownRow, shownValue);
            shownRow = row;
            if (lineLost) return EndLostLine(control, total);
        }
        ShowRoundEnd(shownRow, &shownValue, 1);
        shownRow = -1;
    }
}
