// The two report-style tables: their columns at start-up and their widths at closing.
//   SetupColumns: count columns titled from NUL-separated titles, stored or default widths.
//   CaptureColumnWidths: the current widths, low 8 bits each, at most room of them.
//   ThrottleValueRepaints, RepaintValues: the values table's screen follows its cells at most
//   once per display frame (frameTimer on the dialog).
#pragma once
#include "../store/records.h"

void SetupColumns(HWND table, const wchar_t* titles, const uint8_t* widths, int count);
void CaptureColumnWidths(HWND table, uint8_t* widths, int room);

// Timer of the dialog that repaints the values table's changed rows, one display frame apart.
const UINT_PTR frameTimer = 2;
const UINT frameMilliseconds = 16;

void ThrottleValueRepaints(HWND table);
void RepaintValues(HWND dialog);
