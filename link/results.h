// What a connection hands over to the program that runs it, in the order the conversation learns
// it. Each program that runs ConnectionRun defines these in a source file of its own: the dialog
// writes them into its controls, each write carried out on the UI thread while the worker waits
// (ui/device_view.cpp); the read-out keeps them for its report (read/report.cpp).
//   WaitAfterPortFailure: the port did not open; error is GetLastError of the attempt. May wait, as
//   WaitAfterPortLost does, until the connection is to end (the dialog waits there for a port that
//   is away, and beeps at once for one that is there but refused).
//   ShowNoDevice: the greeting was answered with result instead of 0xDA; may wait as
//   WaitAfterPortFailure does (the dialog, for a port that opened as no serial line).
//   ShowName: the name transfer as sent (length: the length byte's result; sent: its units, units
//   of them, NameUnits of the length) and the name it gives, null when none is shown.
//   ClearRows, ShowRow: a table loses its rows, then gets them one by one in row order.
//   ShowParameter: a result for column 1 (value), 2 (minimum) or 3 (maximum) of a parameter row;
//   a row the table does not have is passed as well.
//   ShowPolling: the polling begins, its first request is next (with no values to poll: before
//   the wait).
//   ShowValues: the results of count value rows from row on; the program may keep them for a
//   while before it shows them. With count 0 (every frame or so while an answer is awaited, and
//   with a round's first request) nothing is new, and what was kept may be due.
//   ShowRoundEnd: a polling round has ended, before the next one's first request: the results of
//   its last count rows from row on, which ShowValues did not get; the program may keep them as
//   ShowValues does. A lost port (also before the polling) gives every value as a failure so.
//   FlushValues: the connection is about to end or to wait: whatever was kept is due now.
//   WaitAfterPortLost: the system refused the port (a pulled adapter), while polling or before; its
//   handle is closed and the values, if the table has rows, have been handed over as failures.
//   Waits until the connection is to end: by then control's stop event is set or about to be (the
//   dialog waits there for the port's return, the read-out sets it and returns at once).
// A result is what the exchange gave: 0..65535, or a negative code of serial.h, shown as "?".
#pragma once
#include "../store/records.h"

enum ShownTable { parameterTable, valueTable };

void WaitAfterPortFailure(WorkerControl* control, DWORD error);
void ShowNoDevice(int result);
void ShowName(const wchar_t* name, int length, const wchar_t* sent, int units);
void ClearRows(ShownTable table);
void ShowRow(ShownTable table, int row, const wchar_t* label);
void ShowParameter(int column, int row, int result);
void ShowPolling();
void ShowValues(int row, const int* results, int count);
void ShowRoundEnd(int row, const int* results, int count);
void FlushValues();
void WaitAfterPortLost(WorkerControl* control);
