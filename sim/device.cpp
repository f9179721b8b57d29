// Serving the far end of a COM port: Device (Start, Stop, Reset, SetFaults, Log, ...).
// One thread per device reads one request byte at a time with overlapped I/O, asks the model,
// applies the faults and writes the answer.
#include "sim/sim.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

namespace sim {

const char* WhatName(LogEntry::What what) {
    switch (what) {
    case LogEntry::answered: return "answered";
    case LogEntry::ignored: return "ignored";
    case LogEntry::silent: return "silent";
    case LogEntry::dropped: return "dropped";
    case LogEntry::garbage: return "garbage";
    case LogEntry::late: return "late";
    case LogEntry::unplugged: return "unplugged";
    }
    return "?";
}

// A negative answer means no byte was sent, and the line then says "none". The line is built in a
// fixed buffer, where snprintf cuts anything over 159 characters.
std::string FormatLogEntry(const LogEntry& e) {
    char line[160];
    if (e.answer >= 0)
        snprintf(line, sizeof line, "%.3f 0x%02X -> 0x%02X %s %s%s", e.ms, e.request, e.answer,
                 WhatName(e.what), PhaseName(e.phase), e.afterIdleReset ? " idle-reset" : "");
    else
        snprintf(line, sizeof line, "%.3f 0x%02X -> none %s %s%s", e.ms, e.request, WhatName(e.what),
                 PhaseName(e.phase), e.afterIdleReset ? " idle-reset" : "");
    return line;
}

// While serving, the serving thread alone uses the port, the pending read and heard. Other threads
// reach it only through the two events, unplugMs and the fields under the mutex. Start and Stop
// touch the rest only before the thread begins or after it has been joined.
struct Device::Inner {
    // Guards everything below it up to the thread's own handles: the test thread and the
    // serving thread both touch the model, the faults, the counters and the log.
    mutable std::mutex mutex;
    // Mutable, as the mutex is, so that the const WaitForRequests can wait on it.
    mutable std::condition_variable logChanged;
    Model model;
    Faults faults;
    long long requests = 0; // since SetFaults
    long long answers = 0;  // requests the model answered, since SetFaults
    long long lates = 0;    // late answers, since SetFaults
    std::mt19937 garbage{1};
    std::vector<LogEntry> log;
    long long logBase = 0; // serial number of log[0]: entries are found again after ClearLog
    size_t logLimit = 1000000;
    FILE* logFile = nullptr;
    // Arrival time of the last request, or -1 when there was none since the model was reset. The
    // idle check in Handle skips -1, so a first request never counts as late after a pause.
    double lastRequestMs = -1;

    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::wstring path;
    HANDLE port = INVALID_HANDLE_VALUE; // only the serving thread uses it while serving
    HANDLE stopEvent = nullptr;
    HANDLE unplugEvent = nullptr;
    // How long a requested unplug lasts. Unplug stores it before setting unplugEvent, and Serve
    // swaps it for 0 as it acts on it.
    std::atomic<int> unplugMs{0};
    std::thread thread;
    bool serving = false;
    // The serving thread's read, kept pending also while an answer waits to go out, so that
    // every request is heard (and timed) when it arrives.
    HANDLE readEvent = nullptr;
    HANDLE writeEvent = nullptr; // kept for the device's life: a test counting handles sees none come and go
    // The system writes into readOv and readByte while a read is pending, so neither may be reused
    // or freed until that read has completed or been cancelled and waited for.
    OVERLAPPED readOv{};
    uint8_t readByte = 0;
    bool readPending = false;
    std::deque<std::pair<uint8_t, double>> heard; // requests not handled yet, with arrival times

    explicit Inner(Profile profile) : model(std::move(profile)) {}

    // Milliseconds since Start on the steady clock, so a change of the system time does not
    // disturb the answer times.
    double Now() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    bool Open();
    void Close();
    // From Listen, byte means a request was added to heard. From Handle it only means that serving
    // goes on.
    enum class Woke { byte, timeout, stop, unplug };
    Woke Listen(double untilMs);
    void CancelRead();
    void Serve();
    Woke Handle(uint8_t request, double arrivalMs);
    void PullCable(int ms);
};

// Opens the port unshared and for overlapped I/O, which lets a read stay pending while an answer
// is written. The caller owns the handle and gets INVALID_HANDLE_VALUE on failure.
HANDLE OpenSerialPort(const std::wstring& path) {
    HANDLE port = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) return port;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Read first, so that the fields not set below keep the driver's values.
    GetCommState(port, &dcb);
    // 4800 baud 8E1 is 11 bits a byte (start, 8 data, parity, stop): 11 / 4800 s, or about 2.29
    // ms.
    dcb.BaudRate = 4800;
    dcb.ByteSize = 8;
    dcb.Parity = EVENPARITY;
    dcb.fParity = TRUE;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    // Software flow control would swallow the XON and XOFF characters, but here any byte value can
    // be data.
    dcb.fInX = FALSE;
    dcb.fOutX = FALSE;
    // If this were TRUE, a parity or framing error would stop all reads and writes until
    // ClearCommError was called.
    dcb.fAbortOnError = FALSE;
    SetCommState(port, &dcb);
    // All zeros means no time-outs: a one-byte read stays pending until a byte arrives.
    COMMTIMEOUTS timeouts{};
    SetCommTimeouts(port, &timeouts);
    return port;
}

bool Device::Inner::Open() {
    port = OpenSerialPort(path);
    if (port == INVALID_HANDLE_VALUE) return false;
    // A device that has just been switched on (or plugged in) has heard nothing before.
    PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return true;
}

// Marking the handle invalid makes a second call harmless. Stop calls this even when PullCable has
// already closed the port.
void Device::Inner::Close() {
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
    port = INVALID_HANDLE_VALUE;
}

// Waits until untilMs (< 0: no limit) for a request byte (queued in heard), the stop or a pulled
// cable. The wait's granularity is a millisecond or more, so the last stretch is spun.
Device::Inner::Woke Device::Inner::Listen(double untilMs) {
    for (;;) {
        // Looked at first: a program that polls back to back keeps the read event busy.
        if (WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) return Woke::stop;
        if (!readPending) {
            DWORD got = 0;
            readOv = OVERLAPPED{};
            readOv.hEvent = readEvent;
            ResetEvent(readEvent);
            // A read can complete at once when a byte is already buffered. If it completes empty
            // or fails outright, readPending stays false and the wait below becomes a short pause
            // before the next try.
            if (ReadFile(port, &readByte, 1, &got, &readOv)) {
                if (got == 1) {
                    heard.emplace_back(readByte, Now());
                    return Woke::byte;
                }
            } else if (GetLastError() == ERROR_IO_PENDING) {
                readPending = true;
            }
        }
        DWORD wait = INFINITE;
        if (untilMs >= 0) {
            double left = untilMs - Now();
            if (left <= 0) return Woke::timeout;
            // With 10.5 ms left it sleeps 9 ms. From 2 ms down it only polls, until the check
            // above finds the time used up.
            wait = left > 2 ? (DWORD)(left - 1) : 0;
        }
        // The order matters: when several are signalled the wait reports the lowest index, so a
        // byte comes before the stop and the stop before a pulled cable.
        HANDLE waits[] = {readEvent, stopEvent, unplugEvent};
        DWORD which;
        if (readPending) {
            which = WaitForMultipleObjects(3, waits, FALSE, wait);
        } else {
            // The read failed at once (the port is in trouble): try again shortly, no spinning.
            which = WaitForMultipleObjects(2, waits + 1, FALSE, std::min<DWORD>(wait, 20));
            // Without readEvent the stop is index 0 and the unplug index 1. Adding one gives them
            // the numbers they have in the full array, and a time-out is left as it is.
            if (which == WAIT_OBJECT_0 || which == WAIT_OBJECT_0 + 1) ++which;
        }
        if (which == WAIT_OBJECT_0 && readPending) {
            DWORD got = 0;
            BOOL ok = GetOverlappedResult(port, &readOv, &got, FALSE);
            readPending = false;
            if (ok && got == 1) {
                heard.emplace_back(readByte, Now());
                return Woke::byte;
            }
        } else if (which == WAIT_OBJECT_0 + 1) {
            return Woke::stop;
        } else if (which == WAIT_OBJECT_0 + 2) {
            // unplugEvent resets itself, so this wait has used up the signal and the caller has to
            // pass the result on to Serve.
            return Woke::unplug;
        } else if (wait == 0) {
            std::this_thread::yield();
        }
    }
}

// CancelIo only asks, and only for I/O begun by the calling thread, so this must run on the
// serving thread. The blocking GetOverlappedResult then waits until the system has let go of
// readOv and readByte. A byte that arrives meanwhile is dropped.
void Device::Inner::CancelRead() {
    if (!readPending) return;
    CancelIo(port);
    DWORD got = 0;
    GetOverlappedResult(port, &readOv, &got, TRUE);
    readPending = false;
}

// The read is cancelled before its handle is closed, and requests not yet handled are lost with
// the cable. The pauses wait on stopEvent, so Stop need not sit them out. The port is tried again
// every 50 ms in case another program holds it. After a stop it may stay closed.
void Device::Inner::PullCable(int ms) {
    CancelRead();
    heard.clear();
    Close();
    if (WaitForSingleObject(stopEvent, (DWORD)ms) == WAIT_OBJECT_0) return;
    while (!Open()) {
        if (WaitForSingleObject(stopEvent, 50) == WAIT_OBJECT_0) return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!faults.unplugKeepsPlace) {
        model.Reset(Now());
        lastRequestMs = -1;
    }
}

// Works in three steps: it decides the answer and logs it under the lock, waits for the sending
// time without the lock while still listening, then writes. Delays count from the arrival, so time
// spent in the queue is not added to them.
Device::Inner::Woke Device::Inner::Handle(uint8_t request, double arrivalMs) {
    LogEntry entry;
    entry.ms = arrivalMs;
    entry.request = request;
    double sendAt = arrivalMs;
    int unplug = 0;
    long long serial;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const Faults& f = faults;
        // With idleResetMs 500 and the last request at 1000, a 0xD6 at 1501 starts a new
        // connection, while one at 1500 does not. Any other byte after the pause goes to the model
        // as usual.
        if (f.idleResetMs > 0 && lastRequestMs >= 0 && arrivalMs - lastRequestMs > f.idleResetMs &&
            request == 0xD6 && model.phase() != Phase::powerOn) {
            model.Hangup();
            entry.afterIdleReset = true;
        }
        lastRequestMs = arrivalMs;
        // The phase the request met, taken after a possible hangup but before the model moves on.
        entry.phase = model.phase();
        ++requests;
        // With unplugAfter 3 the third request is itself left unanswered, whereas silentAfter 3
        // still lets the third through and silences the fourth. With unplugMs 0 the request is
        // only marked and the port stays open.
        if (f.unplugAfter > 0 && requests == f.unplugAfter) {
            entry.what = LogEntry::unplugged;
            unplug = f.unplugMs;
        } else if (f.silent || (f.silentAfter > 0 && requests > f.silentAfter)) {
            entry.what = LogEntry::silent;
        } else if (model.IsHandshake(request) && f.handshake != Faults::normal) {
            // The model is not asked in either case, so a failed handshake does not advance its
            // phase.
            if (f.handshake == Faults::none) {
                entry.what = LogEntry::silent;
            } else {
                entry.answer = f.wrongHandshake;
            }
        } else {
            // Answer may change the model, so a copy is kept for undoing a dropped answer.
            Model before = model;
            std::optional<uint8_t> answer = model.Answer(request, arrivalMs);
            if (!answer) {
                entry.what = LogEntry::ignored;
            } else {
                ++answers;
                // With dropEvery 3, answers 3 and 6 are dropped. Dropped ones are counted too, so
                // the repeat of answer 3 is number 4 and gets through. With 1, nothing does.
                if (f.dropEvery > 0 && answers % f.dropEvery == 0) {
                    // Not sent, so not given: the repeated request gets this answer.
                    model = before;
                    entry.what = LogEntry::dropped;
                } else {
                    entry.answer = *answer;
                    // The draw is 0 to 99, so 25 percent takes 0 to 24. The model has still moved
                    // on as if the right answer had gone out.
                    if (f.garbagePercent > 0 && (int)(garbage() % 100) < f.garbagePercent) {
                        entry.answer = (int)(garbage() & 0xFF);
                        entry.what = LogEntry::garbage;
                    }
                    // With lateEvery 3 and lateTimes 2, answers 3 and 6 are late and 9 is on time.
                    // A garbage answer that is also late is logged as late.
                    if (f.lateMs > 0 && (f.lateEvery <= 1 || answers % f.lateEvery == 0) &&
                        (f.lateTimes <= 0 || lates < f.lateTimes)) {
                        ++lates;
                        sendAt += f.lateMs;
                        entry.what = LogEntry::late;
                    }
                }
            }
        }
        // One byte time for the request and one for the answer, on top of the turnaround. Wrong
        // handshakes and garbage are delayed in the same way.
        if (entry.answer >= 0 && f.lineTiming)
            sendAt += 2 * byteTimeMs + f.turnaroundMs;
        else if (entry.answer >= 0)
            sendAt += f.turnaroundMs;
        // Logged before the answer goes out, so that whoever reads the answer finds the entry.
        serial = logBase + (long long)log.size();
        log.push_back(entry);
        if (log.size() > logLimit) {
            // Drop a tenth more than needed, so that the front is not erased on every request.
            size_t drop = std::min(log.size(), log.size() - logLimit + logLimit / 10);
            // With a limit of 1000, entry 1001 drops 101 and leaves 900. With a limit of 0 the new
            // entry itself goes at once.
            log.erase(log.begin(), log.begin() + (long)drop);
            logBase += (long long)drop;
        }
    }
    logChanged.notify_all();

    if (entry.answer >= 0) {
        Woke woke;
        // Requests that arrive during the wait are queued in heard with their times, and Serve
        // takes them up after this one.
        while ((woke = Listen(sendAt)) == Woke::byte) {
        }
        if (woke != Woke::timeout) {
            // Stopped, or the cable was pulled before the answer went out.
            std::lock_guard<std::mutex> lock(mutex);
            // The lock was free during the wait, so ClearLog or the limit may have removed the
            // entry. Its serial number tells whether it is still there and at which index.
            if (woke == Woke::unplug && serial >= logBase && serial < logBase + (long long)log.size()) {
                log[serial - logBase].answer = -1;
                log[serial - logBase].what = LogEntry::unplugged;
            }
            return woke;
        }
        {
            // Noted before the write, so that whoever has the answer finds the time.
            std::lock_guard<std::mutex> lock(mutex);
            entry.answeredMs = Now();
            if (serial >= logBase && serial < logBase + (long long)log.size())
                log[serial - logBase].answeredMs = entry.answeredMs;
        }
        uint8_t byte = (uint8_t)entry.answer;
        OVERLAPPED ov{};
        // An event of its own, since a read may be pending on the same handle with readEvent.
        ov.hEvent = writeEvent;
        ResetEvent(writeEvent);
        DWORD written = 0;
        if (!WriteFile(port, &byte, 1, &written, &ov) && GetLastError() == ERROR_IO_PENDING) {
            // A write stuck for a second is cancelled. The blocking call after it is needed in
            // both cases, because ov and byte live on this stack frame.
            if (WaitForSingleObject(writeEvent, 1000) != WAIT_OBJECT_0) CancelIo(port);
            GetOverlappedResult(port, &ov, &written, TRUE);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Written from the local entry, so the file is complete even when the limit keeps nothing
        // in memory. It is flushed per line because the process may be killed.
        if (logFile) {
            fprintf(logFile, "%s\n", FormatLogEntry(entry).c_str());
            fflush(logFile);
        }
    }
    if (unplug > 0) PullCable(unplug);
    return Woke::byte;
}

// Handles queued requests in order of arrival and listens without limit only when there are none.
// The pending read is cancelled here, on the thread that began it, before Stop closes the port.
void Device::Inner::Serve() {
    for (;;) {
        Woke woke;
        if (!heard.empty()) {
            std::pair<uint8_t, double> request = heard.front();
            heard.pop_front();
            woke = Handle(request.first, request.second);
        } else {
            woke = Listen(-1);
        }
        if (woke == Woke::stop) break;
        if (woke == Woke::unplug) {
            // Two Unplug calls made before the thread wakes become one pull with the later
            // duration.
            int ms = unplugMs.exchange(0);
            if (ms > 0) PullCable(ms);
        }
    }
    CancelRead();
}

Device::Device(Profile profile) : inner_(new Inner(std::move(profile))) {}

Device::~Device() {
    Stop();
    std::lock_guard<std::mutex> lock(inner_->mutex);
    if (inner_->logFile) fclose(inner_->logFile);
    inner_->logFile = nullptr;
}

bool Device::Start(const std::wstring& port) {
    Inner& in = *inner_;
    if (in.serving) return false;
    // "COM21" becomes "\\.\COM21", the form Windows needs from COM10 up. A name that already has
    // the prefix is kept.
    in.path = port.rfind(L"\\\\.\\", 0) == 0 ? port : L"\\\\.\\" + port;
    if (!in.Open()) return false;
    // Manual reset: once set it stays set, so whichever wait the thread reaches next sees the
    // stop. The unplug event resets itself, so that one call pulls the cable once.
    in.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    in.unplugEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    in.readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    in.writeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!in.stopEvent || !in.unplugEvent || !in.readEvent || !in.writeEvent) {
        for (HANDLE h : {in.stopEvent, in.unplugEvent, in.readEvent, in.writeEvent})
            if (h) CloseHandle(h);
        in.stopEvent = in.unplugEvent = in.readEvent = in.writeEvent = nullptr;
        in.Close();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(in.mutex);
        // The clock and the model both begin at 0 here. Faults, counters and log carry over from
        // before.
        in.start = std::chrono::steady_clock::now();
        in.model.Reset(0);
        in.lastRequestMs = -1;
    }
    in.serving = true;
    in.thread = std::thread([&in] { in.Serve(); });
    return true;
}

void Device::Stop() {
    Inner& in = *inner_;
    if (!in.serving) return;
    SetEvent(in.stopEvent);
    // The thread must have ended before the port and the events it waits on are closed.
    in.thread.join();
    in.Close();
    CloseHandle(in.stopEvent);
    CloseHandle(in.unplugEvent);
    CloseHandle(in.readEvent);
    CloseHandle(in.writeEvent);
    in.stopEvent = in.unplugEvent = in.readEvent = in.writeEvent = nullptr;
    in.heard.clear();
    in.serving = false;
}

bool Device::Serving() const {
    return inner_->serving;
}

// Restarts the model and forgets the last request, leaving the port, the faults and the log alone.
void Device::Reset() {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    inner_->model.Reset(inner_->Now());
    inner_->lastRequestMs = -1;
}

void Device::SetProfile(const Profile& profile) {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    inner_->model = Model(profile);
    inner_->model.Reset(inner_->Now());
    inner_->lastRequestMs = -1;
}

// The counters start again, so silentAfter, dropEvery and the like count from this call. Reseeding
// makes the same seed give the same garbage.
void Device::SetFaults(const Faults& faults) {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    inner_->faults = faults;
    inner_->requests = 0;
    inner_->answers = 0;
    inner_->lates = 0;
    inner_->garbage.seed(faults.garbageSeed);
}

Faults Device::GetFaults() const {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    return inner_->faults;
}

// Returns before the cable is out. It does nothing when the device is not serving or ms is not
// positive.
void Device::Unplug(int ms) {
    if (!inner_->serving || ms <= 0) return;
    inner_->unplugMs = ms;
    SetEvent(inner_->unplugEvent);
}

std::vector<LogEntry> Device::Log() const {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    return inner_->log;
}

std::vector<uint8_t> Device::Requests() const {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    std::vector<uint8_t> bytes;
    for (const LogEntry& e : inner_->log) bytes.push_back(e.request);
    return bytes;
}

void Device::ClearLog() {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    // With base 100 and 5 entries the base becomes 105, so Handle sees that serial 104 is gone and
    // does not touch a newer entry.
    inner_->logBase += (long long)inner_->log.size();
    inner_->log.clear();
}

// Counts the entries now in the log, so ClearLog starts the count again and a log limit below n
// makes it time out.
bool Device::WaitForRequests(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(inner_->mutex);
    return inner_->logChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                       [&] { return inner_->log.size() >= n; });
}

void Device::SetLogLimit(size_t maxEntries) {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    inner_->logLimit = maxEntries;
}

bool Device::SetLogFile(const std::string& path) {
    // Opened before the lock is taken, so a slow disk does not hold up the serving thread. On
    // failure the former file is closed all the same and file logging ends.
    FILE* f = fopen(path.c_str(), "w");
    std::lock_guard<std::mutex> lock(inner_->mutex);
    if (inner_->logFile) fclose(inner_->logFile);
    inner_->logFile = f;
    return f != nullptr;
}

Phase Device::CurrentPhase() const {
    std::lock_guard<std::mutex> lock(inner_->mutex);
    return inner_->model.phase();
}

} // namespace sim
