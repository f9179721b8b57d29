// Clocks and waits for tests: a condition is waited for with a time limit that only a hang
// crosses, never slept for a fixed time.
#pragma once
#include <windows.h>

#include <functional>

namespace support {

// Milliseconds on the performance counter, for timing a call.
double NowMs();
// Polls done() every few milliseconds without touching this thread's messages, until it holds
// or timeoutMs have passed; returns done(). For a thread that must not pump (the UI thread while
// it holds the worker up) or that owns no window. A thread whose windows must go on working
// waits with PumpUntil.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000);
// Processes this thread's messages until done() holds or timeoutMs have passed; returns done().
// With a dialog, its keyboard messages go through IsDialogMessageW as in the modal dialog loop.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 20000, HWND dialog = nullptr);
// Processes this thread's messages for ms milliseconds: only where nothing may happen meanwhile.
void PumpFor(int ms, HWND dialog = nullptr);
// Polls count() without touching this thread's messages until it has not changed for quietMs;
// false when it kept changing for timeoutMs. For "nothing more arrives" once a cause is known.
bool WaitUntilSteady(const std::function<size_t()>& count, int quietMs, int timeoutMs = 20000);
// True while another thread waits in SendMessage for a window of this thread: the worker held
// up in a table or name update because this thread does not take its messages.
bool SentMessageWaiting();

} // namespace support
