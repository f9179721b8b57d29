// Starting and stopping the worker that runs a connection, and the bookkeeping at its end.
//   ConnectionStart, ConnectionStop: on the UI thread, in strict alternation.
//   ConnectionStopWithin: a stop that waits for the worker at most so long; false when it has not
//   ended by then (its port and handles stay with it, the labels are saved all the same), and
//   ConnectionEnded finishes that stop once it has: false while the worker still runs.
//   ConnectionPortRemoved: the port left the device list; the worker takes its line as lost.
//   ConnectionEnd, CollectNames: save the labels under the device's name, close, clear.
#pragma once
#include "../store/records.h"

bool ConnectionStart(WorkerControl* control);
DWORD WINAPI WorkerEntry(LPVOID control);
bool ConnectionStop(WorkerControl* control);
bool ConnectionStopWithin(WorkerControl* control, DWORD limit);
bool ConnectionEnded(WorkerControl* control);
void ConnectionPortRemoved(WorkerControl* control);
void ConnectionEnd();
wchar_t* CollectNames(HWND table, wchar_t* pos, wchar_t* end);
