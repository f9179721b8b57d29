/*
 * Measures time limits on the performance counter and rechecks conditions about every 5 ms.
 * WaitUntil and WaitUntilSteady sleep between checks; PumpUntil and PumpFor dispatch this thread's
 * messages through PumpWaiting.
 */
#include "support/wait.h"

namespace support {

double NowMs() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) * 1000.0 / double(frequency);
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const double until = NowMs() + timeoutMs;
    while (!done()) {
        // One last check, for a condition that came true since the loop's test.
        if (NowMs() >= until) return done();
        Sleep(5);
    }
    return true;
}

static void PumpWaiting(HWND dialog) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // IsDialogMessageW has already dispatched what it handles; IsWindow covers a dialog that
        // an earlier message destroyed.
        if (dialog && IsWindow(dialog) && IsDialogMessageW(dialog, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs, HWND dialog) {
    const double until = NowMs() + timeoutMs;
    for (;;) {
        PumpWaiting(dialog);
        if (done()) return true;
        if (NowMs() >= until) return false;
        // Wakes for a message, or after 5 ms to see what another thread changed.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

void PumpFor(int ms, HWND dialog) {
    PumpUntil([] { return false; }, ms, dialog);
    PumpWaiting(dialog);
}

bool WaitUntilSteady(const std::function<size_t()>& count, int quietMs, int timeoutMs) {
    const double until = NowMs() + timeoutMs;
    size_t last = count();
    double since = NowMs();
    for (;;) {
        Sleep(5);
        size_t now = count();
        // A change restarts the quiet time: with quietMs 100 and a change seen at 40 ms, true
        // comes no sooner than 140 ms.
        if (now != last) last = now, since = NowMs();
        if (NowMs() - since >= quietMs) return true;
        if (NowMs() >= until) return false;
    }
}

bool SentMessageWaiting() {
    // The high word tells what is queued now, the low word only what came since the last call.
    return (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0;
}

} // namespace support
