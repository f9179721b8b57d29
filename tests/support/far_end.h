// A scripted device on the far end of a cable (COM21 by default): a thread reads each request
// byte, asks the script what to do and answers after the delay it says. For exact timing and
// answer sequences; whole devices are the simulator's business.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

struct FarAnswer {
    int byte = -1;   // the answer, or -1 for none
    int delayMs = 0; // how long after the request it is written
};

struct FarRequest {
    uint8_t byte;
    double ms; // since the far end was opened
};

class FarEnd {
  public:
    // index counts the requests from 0.
    using Script = std::function<FarAnswer(uint8_t request, size_t index)>;
    explicit FarEnd(Script script, const std::wstring& port = L"\\\\.\\COM21");
    ~FarEnd();
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;
    bool Opened() const { return port_ != INVALID_HANDLE_VALUE; }
    std::vector<FarRequest> Log() const;
    std::vector<uint8_t> Requests() const;
    bool WaitForRequests(size_t n, int timeoutMs) const;
    double Now() const;

  private:
    void Serve();
    Script script_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
    double startMs_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<FarRequest> log_;
    std::thread thread_;
};

// A script that answers every request at once with the bytes given in order, then nothing.
FarEnd::Script AnswerInOrder(std::vector<int> answers);

} // namespace support
