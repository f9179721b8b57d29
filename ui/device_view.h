// The dialog's side of what a connection hands over (link/results.h): the device name field and
// the two tables, written by the worker with messages the UI thread carries out while it waits.
//   SetCell: a result into one cell of a table ("?" for a failure code).
//   ShowValues and ShowRoundEnd (of results.h) skip a live value equal to what its cell shows and
//   gather the changed ones, which ShowValues sends to the dialog as valuesMessage at most once a
//   display frame (FlushValues: at once); WaitAfterPortLost and WaitAfterPortFailure (for a port
//   that is away; one that is there but refused beeps) post portWaitMessage, wait for the port to
//   be listed and open as a line (again) and then post portBackMessage to the dialog; a lost
//   port's wait may find its device on one new port instead (newPortMessage).
//   TakeValues: the dialog's answer to valuesMessage, on the UI thread: the cells of a hand-over.
//   ValueText: the dialog's answer to LVN_GETDISPINFOW: a live value's text for the values table.
#pragma once
#include "messages.h"
#include "../store/records.h"

#include <commctrl.h>

// How often a lost port is looked for: a few times a second costs next to nothing and finds an
// adapter plugged back well within two seconds.
const DWORD portProbeMilliseconds = 400;

void SetCell(HWND table, int column, int row, int value);
void TakeValues(LPARAM handOver);
void ValueText(NMLVDISPINFOW* info);
