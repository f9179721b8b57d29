// The serial line to the device: strict alternation of one request byte and one answer byte.
//   OpenLine: opens COM(settings.port + 1) with 4800 baud, 8E1, no flow control, no time-outs.
//   ExchangeOnce, Exchange, Exchange16: the byte exchanges the connection is built on.
// Runs on the worker thread only.
#include "serial.h"

#include <stdio.h>

HANDLE portHandle;
bool lineLost;
// Performance counter ticks in a millisecond, read once instead of at each exchange: the frequency
// is fixed at boot. 0: not read yet.
static LONGLONG ticksPerMs;

void PortPath(uint8_t port, wchar_t* path, int units) {
    _snwprintf(path, size_t(units), L"\\\\.\\COM%u", unsigned(port) + 1);
    path[units - 1] = 0;
}

HANDLE OpenPort(uint8_t port) {
    wchar_t path[16];
    PortPath(port, path, 16);
    HANDLE opened = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    return opened == INVALID_HANDLE_VALUE ? nullptr : opened;
}

void OpenLine() {
    OpenLineOn(settings.port);
}

void OpenLineOn(uint8_t port) {
    lineLost = false;
    portHandle = OpenPort(port);
    if (!portHandle) return;

    DCB line = {};
    line.DCBlength = sizeof(DCB);
    if (!GetCommState(portHandle, &line)) {
        // Nothing to keep from the driver: binary mode (the only one there is) with DTR and RTS
        // raised, as a freshly opened port has them.
        line = DCB{};
        line.DCBlength = sizeof(DCB);
        line.fBinary = TRUE;
        line.fDtrControl = DTR_CONTROL_ENABLE;
        line.fRtsControl = RTS_CONTROL_ENABLE;
        // SetCommState refuses a record whose XON and XOFF characters are the same, even with
        // software flow control off: these are the usual ones.
        line.XonChar = 0x11;
        line.XoffChar = 0x13;
    }
    line.BaudRate = 4800;
    line.ByteSize = 8;
    line.Parity = EVENPARITY;
    line.fParity = TRUE;
    line.StopBits = ONESTOPBIT;
    line.fOutxCtsFlow = FALSE;
    line.fOutxDsrFlow = FALSE;
    line.fDsrSensitivity = FALSE;
    line.fInX = FALSE;
    line.fOutX = FALSE;
    // Left set by another program, one parity or framing error would end every later read and
    // write until ClearCommError, which nothing here calls: the line would be dead for good.
    line.fAbortOnError = FALSE;
    // A port that refuses these still gets its exchanges tried: the handshake then tells
    // whether a device of the right kind answers.
    SetCommState(portHandle, &line);
    COMMTIMEOUTS none = {};
    SetCommTimeouts(portHandle, &none);
    ClearInput();
}

// A late answer to an earlier connection, or a stray byte of an adapter powering up, would be
// read as the answer to the next request. A port that refuses the purge is tried all the same.
void ClearInput() {
    PurgeComm(portHandle, PURGE_RXABORT | PURGE_RXCLEAR);
}

// The byte count of the operation on exchange once the port's handle was signalled, or stillRunning
// when the signal was not its own: the handle is signalled by any completion on it. An operation
// that the system refused when it completed marks the line lost.
static const int stillRunning = -2;
static int Result(OVERLAPPED* exchange) {
    DWORD count = 0;
    if (GetOverlappedResult(portHandle, exchange, &count, FALSE)) return int(count);
    if (GetLastError() == ERROR_IO_INCOMPLETE) return stillRunning;
    lineLost = true;
    return int(count);
}

// Waits up to limit ms for the operation on exchange to finish and returns its byte count, or
// -1 when it did not finish: it is then cancelled and awaited, so that the buffer and the record
// on the caller's stack are free again. error is GetLastError right after the call that started it.
// An operation that the system refuses, at once or when it completes, marks the line lost; one
// that merely runs out of time does not (a silent device).
static int Await(BOOL done, DWORD error, OVERLAPPED* exchange, DWORD limit) {
    DWORD count = 0;
    if (done) {
        GetOverlappedResult(portHandle, exchange, &count, FALSE);
        return int(count);
    }
    if (error != ERROR_IO_PENDING) {
        lineLost = true;
        return -1;
    }
    if (WaitForSingleObject(portHandle, limit) == WAIT_OBJECT_0) {
        int result = Result(exchange);
        if (result != stillRunning) return result;
    }
    CancelIo(portHandle);
    count = 0;
    // Completed just before the cancel took hold: the byte did travel, and dropping it would
    // put every later answer one request out of step.
    if (GetOverlappedResult(portHandle, exchange, &count, TRUE) && count == 1) return 1;
    return -1;
}

static LONGLONG Tick() {
    LARGE_INTEGER now; // cannot fail since Windows XP
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

int ExchangeBegin(PendingExchange* pending, BYTE command) {
    // A line once lost (also one whose port left the device list) gets nothing more.
    if (lineLost) return writeFailed;
    pending->buffer = command;
    pending->overlapped = OVERLAPPED{};
    DWORD count = 0;
    BOOL done = WriteFile(portHandle, &pending->buffer, 1, &count, &pending->overlapped);
    int written = Await(done, done ? 0 : GetLastError(), &pending->overlapped, 100);
    if (written < 0) return writeFailed;
    if (written != 1) return writeIncomplete;
    pending->readDone = ReadFile(portHandle, &pending->buffer, 1, &count, &pending->overlapped);
    pending->readError = pending->readDone ? 0 : GetLastError();
    pending->readTick = Tick();
    pending->signalled = FALSE;
    pending->stopSet = FALSE;
    pending->slices = 0;
    return 0;
}

// What is left of the read's 200 ms, which count from its start whatever the caller did since.
static DWORD ReadTimeLeft(const PendingExchange* pending) {
    if (!ticksPerMs) {
        LARGE_INTEGER frequency; // cannot fail since Windows XP
        QueryPerformanceFrequency(&frequency);
        ticksPerMs = frequency.QuadPart / 1000;
    }
    LONGLONG spent = (Tick() - pending->readTick) / ticksPerMs;
    return spent >= 200 ? 0 : DWORD(200 - spent);
}

bool ExchangeWait(PendingExchange* pending, DWORD ms, HANDLE stop, HANDLE removed) {
    if (pending->readDone || pending->readError != ERROR_IO_PENDING || pending->signalled) return true;
    // The clock is read only for an answer that is late: most come within the first slice.
    if (pending->slices++ && ReadTimeLeft(pending) <= ms) return true;
    // The port's handle is signalled once the read has finished, and stays so until the next
    // operation on the port. A wait for any of several objects names the first one signalled in
    // its list, so that a port named tells that neither event was set when the answer came. Once
    // one is seen, the answer is waited for alone, in slices as before.
    HANDLE handles[3];
    DWORD events = 0;
    if (!pending->stopSet) {
        if (stop) handles[events++] = stop;
        if (removed) handles[events++] = removed;
    }
    handles[events] = portHandle;
    DWORD waited =
        events ? WaitForMultipleObjects(events + 1, handles, FALSE, ms) : WaitForSingleObject(portHandle, ms);
    if (waited < WAIT_OBJECT_0 + events) {
        pending->stopSet = TRUE;
        return false;
    }
    pending->signalled = waited == WAIT_OBJECT_0 + events;
    return waited != WAIT_TIMEOUT;
}

int ExchangeEnd(PendingExchange* pending) {
    // A slice that saw the handle signalled was the answer's wait; only a signal that was not the
    // read's own leads to the rest of its time.
    int read = pending->signalled ? Result(&pending->overlapped) : stillRunning;
    if (read == stillRunning) {
        pending->signalled = FALSE;
        read = Await(pending->readDone, pending->readError, &pending->overlapped, ReadTimeLeft(pending));
    }
    if (read < 0) return noAnswer;
    if (read != 1) return readIncomplete;
    return pending->buffer;
}

int ExchangeOnce(BYTE command) {
    PendingExchange pending;
    int begun = ExchangeBegin(&pending, command);
    return begun < 0 ? begun : ExchangeEnd(&pending);
}

int Exchange(BYTE command) {
    int result = ExchangeOnce(command);
    // A lost port refuses the repeat too.
    if ((result == noAnswer || result == readIncomplete) && !lineLost) result = ExchangeOnce(command);
    return result;
}

int Exchange16(BYTE command) {
    int high = Exchange(command);
    if (high < 0) return high;
    int low = Exchange(0x64);
    if (low < 0) return low;
    return high * 256 + low;
}
