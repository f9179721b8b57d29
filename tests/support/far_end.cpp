/*
 * Plays a device on a serial port: the constructor opens and sets up the port, then starts one
 * thread that reads a byte, logs it with its arrival time, asks the script and writes the answer.
 * The log is shared with the test's thread under mutex_, and readers get copies. The script runs
 * on the serving thread, so whatever it shares with the test needs its own protection.
 */
#include "support/far_end.h"

#include "support/wait.h"

namespace support {

FarEnd::FarEnd(Script script, const std::wstring& port) : script_(std::move(script)) {
    QueryPerformanceFrequency(&frequency_);
    QueryPerformanceCounter(&start_);
    port_ = CreateFileW(port.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Without a port no thread starts, so Opened() is false and the log stays empty.
    if (port_ == INVALID_HANDLE_VALUE) return;
    DCB line = {};
    line.DCBlength = sizeof(line);
    // Read first so that the fields not set below keep the driver's values.
    GetCommState(port_, &line);
    line.BaudRate = 4800, line.ByteSize = 8, line.Parity = EVENPARITY, line.fParity = TRUE;
    line.StopBits = ONESTOPBIT, line.fOutxCtsFlow = line.fOutxDsrFlow = line.fInX = line.fOutX = FALSE;
    SetCommState(port_, &line);
    // A read returns the bytes there are, or waits up to 20 ms for the first one, so that the
    // thread sees its stop flag.
    COMMTIMEOUTS timeouts = {MAXDWORD, MAXDWORD, 20, 0, 0};
    SetCommTimeouts(port_, &timeouts);
    // Drops bytes left from earlier use before the thread starts, so that index 0 is a new
    // request.
    PurgeComm(port_, PURGE_RXCLEAR | PURGE_TXCLEAR);
    thread_ = std::thread([this] { Serve(); });
}

FarEnd::~FarEnd() {
    stop_ = true;
    // The thread must have ended before the port is closed, as it reads and writes that handle.
    if (thread_.joinable()) thread_.join();
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
}

double FarEnd::Now() const {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart - start_.QuadPart) * 1000.0 / double(frequency_.QuadPart);
}

void FarEnd::Serve() {
    size_t index = 0;
    while (!stop_) {
        BYTE request;
        DWORD count = 0;
        if (!ReadFile(port_, &request, 1, &count, nullptr) || count != 1) continue;
        // Taken before the script runs, so the script's own time counts towards the delay: a
        // request at 100 ms with delayMs 20 is answered from 120 ms on, even if the script took 5.
        double at = Now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back({request, at});
        }
        FarAnswer answer = script_(request, index++);
        if (answer.byte < 0) continue;
        while (!stop_ && Now() < at + answer.delayMs) Sleep(1);
        BYTE out = BYTE(answer.byte);
        WriteFile(port_, &out, 1, &count, nullptr);
    }
}

std::vector<FarRequest> FarEnd::Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::vector<uint8_t> FarEnd::Requests() const {
    std::vector<uint8_t> bytes;
    for (const auto& entry : Log()) bytes.push_back(entry.byte);
    return bytes;
}

bool FarEnd::WaitForRequests(size_t n, int timeoutMs) const {
    return WaitUntil([&] { return Log().size() >= n; }, timeoutMs);
}

FarEnd::Script AnswerInOrder(std::vector<int> answers) {
    // A -1 in the list skips one answer: {16, -1, 32} answers the first and third requests only.
    return [answers](uint8_t, size_t index) {
        return FarAnswer{index < answers.size() ? answers[index] : -1, 0};
    };
}

} // namespace support
