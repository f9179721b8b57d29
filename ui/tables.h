// The two report-style tables: their columns at start-up and their widths at closing.
//   SetupColumns: count columns titled from NUL-separated titles, stored or default widths.
//   CaptureColumnWidths: the current widths, at most 255 each, at most room of them.
//   OnTableKey: Ctrl+C copies the selected rows as text, Ctrl+A selects every row, F5 reads the
//   device anew.
//   WatchTableKeys: at start-up; the repeats of F5 held down do nothing.
#pragma once
#include "../store/records.h"

#include <commctrl.h>

void SetupColumns(HWND table, const wchar_t* titles, const uint8_t* widths, int count);
void CaptureColumnWidths(HWND table, uint8_t* widths, int room);
INT_PTR OnTableKey(HWND dialog, const NMLVKEYDOWN* key);
void WatchTableKeys(HWND table);
