// The dialog's side of what a connection hands over (link/results.h): the device name field and
// the two tables, written by the worker with messages the UI thread carries out while it waits.
//   SetCell: a result into one cell of a table ("?" for a failure code).
//   ShowValues (of results.h) skips a live value equal to what its cell shows; ShowPortLost waits
//   for the port to be listed and open again and then posts portBackMessage to the dialog.
#pragma once
#include "../store/records.h"

// Posted to dialogWindow by a worker whose lost port opens again; wParam is the worker's thread id,
// so that a notice from a connection that has been replaced meanwhile is told apart.
const UINT portBackMessage = WM_APP + 4;
// How often a lost port is looked for: a few times a second costs next to nothing and finds an
// adapter plugged back well within two seconds.
const DWORD portProbeMilliseconds = 400;

void SetCell(HWND table, int column, int row, int value);
