// A connection run on a thread of the test's own, so that the tables still hold what the
// connection wrote when it has ended (ConnectionStop would clear them).
#pragma once
#include <windows.h>

#include <atomic>
#include <thread>

#include "link/connection.h"
#include "link/serial.h"
#include "support/dialog.h"

class TestWorker {
  public:
    TestWorker() {
        control_.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = std::thread([this] {
            result_ = ConnectionRun(&control_);
            done_ = true;
        });
    }
    ~TestWorker() { Stop(); }
    bool Done() const { return done_; }
    // The connection's stop event, for a test that stops it from inside a table update.
    HANDLE StopEvent() const { return control_.stopEvent; }
    // Sets the stop event and pumps until the connection has ended; returns its result (-1 when
    // it did not end within timeoutMs). Closes the port, as the end of a connection would.
    int Stop(int timeoutMs = 20000) {
        if (!thread_.joinable()) return result_;
        SetEvent(control_.stopEvent);
        if (!support::PumpUntil([this] { return Done(); }, timeoutMs)) return -1;
        thread_.join();
        CloseHandle(control_.stopEvent);
        if (portHandle) CloseHandle(portHandle);
        portHandle = nullptr;
        return result_;
    }
    // Pumps until the connection ends by itself.
    bool WaitForEnd(int timeoutMs) {
        return support::PumpUntil([this] { return Done(); }, timeoutMs);
    }

  private:
    WorkerControl control_ = {};
    std::thread thread_;
    std::atomic<bool> done_{false};
    int result_ = -1;
};
