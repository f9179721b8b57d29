// Starting and stopping the worker that runs a connection, and the bookkeeping at its end.
//   ConnectionStart, ConnectionStop: on the UI thread, in strict alternation.
//   ConnectionStopWithin: a stop that waits for the worker at most so long (the session's end).
//   ConnectionEnd, CollectNames: save the labels under the device's name, close, clear.
#pragma once
#include "../store/records.h"

bool ConnectionStart(WorkerControl* control);
DWORD WINAPI WorkerEntry(LPVOID control);
bool ConnectionStop(WorkerControl* control);
bool ConnectionStopWithin(WorkerControl* control, DWORD limit);
void ConnectionEnd();
wchar_t* CollectNames(HWND table, wchar_t* pos, wchar_t* end);
