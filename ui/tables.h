// The two report-style tables: their columns at start-up and their widths at closing.
//   SetupColumns: count columns titled from NUL-separated titles, stored or default widths.
//   CaptureColumnWidths: the current widths, at most 255 each, at most room of them.
//   OnTableKey: Ctrl+C copies the selected rows as text, Ctrl+A selects every row, F5 reads the
//   device anew.
//   ThrottleValueRepaints, RepaintValues: the values table's screen follows its cells at most
//   once per display frame (frameTimer on the dialog).
#pragma once
#include "../store/records.h"

#include <commctrl.h>

void SetupColumns(HWND table, const wchar_t* titles, const uint8_t* widths, int count);
void CaptureColumnWidths(HWND table, uint8_t* widths, int room);
INT_PTR OnTableKey(HWND dialog, const NMLVKEYDOWN* key);

// Timer of the dialog that repaints the values table's changed rows, one display frame apart.
const UINT_PTR frameTimer = 2;
const UINT frameMilliseconds = 16;

void ThrottleValueRepaints(HWND table);
void RepaintValues(HWND dialog);
