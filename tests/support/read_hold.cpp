#include "support/read_hold.h"

#include "link/control.h"
#include "link/serial.h"

#include <atomic>

namespace support {

static std::atomic<bool> holding{false}, held{false};
static HANDLE release;
static decltype(&GetOverlappedResult) realGetOverlappedResult;

static BOOL WINAPI HeldGetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD count, BOOL wait) {
    if (wait && holding && file == portHandle) {
        held = true;
        WaitForSingleObject(release, INFINITE);
    }
    return realGetOverlappedResult(file, overlapped, count, wait);
}

ReadHold::ReadHold()
    : hook_("kernel32.dll", "GetOverlappedResult", reinterpret_cast<void*>(&HeldGetOverlappedResult)) {
    realGetOverlappedResult = reinterpret_cast<decltype(&GetOverlappedResult)>(hook_.Original());
    // Manual reset: one SetEvent frees every parked wait, and the event stays signalled until the
    // next Hold.
    release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

ReadHold::~ReadHold() {
    Release();
    if (release) CloseHandle(release);
    release = nullptr;
}

bool ReadHold::Installed() const {
    return hook_.Installed() && release;
}

void ReadHold::Hold() {
    // holding is set last: a wait caught earlier could slip through the still signalled event or
    // have its held mark wiped.
    ResetEvent(release);
    held = false;
    holding = true;
}

bool ReadHold::Held() const {
    return held;
}

void ReadHold::Release() {
    holding = false;
    if (release) SetEvent(release);
}

bool EndLeftWorker(DWORD milliseconds) {
    const bool ended = WaitForSingleObject(worker.thread, milliseconds) == WAIT_OBJECT_0;
    CloseHandle(worker.thread);
    CloseHandle(worker.stopEvent);
    CloseHandle(worker.removedEvent);
    worker = WorkerControl{};
    if (portHandle) CloseHandle(portHandle);
    portHandle = nullptr;
    return ended;
}

} // namespace support
