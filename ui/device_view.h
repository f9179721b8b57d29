// The dialog's side of what a connection hands over (link/results.h): the device name field and
// the two tables, written by the worker with messages the UI thread carries out while it waits.
//   SetCell: a result into one cell of a table ("?" for a failure code).
//   ShowValues (of results.h) skips a live value equal to what its cell shows; ShowPortLost waits
//   for the port to be listed and open again and then posts portBackMessage to the dialog.
#pragma once
#include "../store/records.h"

void SetCell(HWND table, int column, int row, int value);
