// The dialog's side of what a connection hands over (link/results.h): the device name field and
// the two tables, written by the worker with messages the UI thread carries out while it waits.
//   SetCell: a result into one cell of a table ("?" for a failure code).
//   ShowValues and ShowRoundEnd (of results.h) skip a live value equal to what its cell shows and
//   gather the changed ones, which ShowValues sends to the dialog as valuesMessage at most once a
//   display frame (FlushValues: at once); WaitAfterPortLost and WaitAfterPortFailure post
//   portWaitMessage, wait for the port to be listed and open (again) and then post portBackMessage
//   to the dialog.
//   TakeValues: the dialog's answer to valuesMessage, on the UI thread: the cells of a hand-over.
#pragma once
#include "../store/records.h"

// Posted to dialogWindow by a worker whose lost or absent port is listed and opens (again); wParam
// is the connection's number (WorkerControl), so that a notice from a connection that has been
// replaced meanwhile is told apart.
const UINT portBackMessage = WM_APP + 4;
// Posted by a worker that begins to wait for its port; wParam its number, lParam 1 when the port
// was lost, 0 when it did not open.
const UINT portWaitMessage = WM_APP + 7;
// Posted instead of the beep by a connection on a port tried in place of a lost one whose greeting
// failed; wParam its number.
const UINT trialFailedMessage = WM_APP + 8;
// How often a lost port is looked for: a few times a second costs next to nothing and finds an
// adapter plugged back well within two seconds.
const DWORD portProbeMilliseconds = 400;
// Sent to dialogWindow by the worker with the changed live values; lParam is for TakeValues.
const UINT valuesMessage = WM_APP + 6;

void SetCell(HWND table, int column, int row, int value);
void TakeValues(LPARAM handOver);
