// The dialog's private messages, each number once, with who posts or sends it. The dialog
// procedure (main_dialog.cpp) takes every one of them.
#pragma once
#include <windows.h>

// Posted by the dialog to itself when the dialog manager has undone the stored show state
// (WatchRestore, main_dialog.cpp).
const UINT reapplyPlacementMessage = WM_APP + 1;
// Posted by the port box's handlers (port_list.cpp) to catch up on a refill: when the ports
// change, and when a closed drop-down list has one pending.
const UINT portRefillMessage = WM_APP + 3;
// Posted by a worker whose lost or absent port is listed and opens (again) (device_view.cpp);
// wParam is the connection's number (WorkerControl), so that a notice from a connection that has
// been replaced meanwhile is told apart.
const UINT portBackMessage = WM_APP + 4;
// Posted by F5 in a table or the port box (AskReread, main_dialog.cpp): a new connection on the
// port in use.
const UINT rereadMessage = WM_APP + 5;
// Sent by the worker with the changed live values (device_view.cpp); lParam is for TakeValues.
const UINT valuesMessage = WM_APP + 6;
// Posted by a worker that begins to wait for its port (device_view.cpp); wParam its number.
const UINT portWaitMessage = WM_APP + 7;
// Posted by a worker that waits for a lost port when the device on the one new port answered with
// the lost device's name (device_view.cpp); wParam its number, lParam that port (number minus one).
const UINT newPortMessage = WM_APP + 8;
