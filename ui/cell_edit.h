// In-place editing: accepting labels edited with the list view's own editor, and the edit box
// laid over a parameter's "Wert" cell. UI thread only.
//   AcceptLabel: LVN_ENDLABELEDITW; sets DWLP_MSGRESULT TRUE and returns TRUE.
//   OnItemActivate: LVN_ITEMACTIVATE; opens the value editor when it applies, returns FALSE.
//   EndEditors: before a restart nobody asked for, as a click elsewhere: a label typed is kept.
#pragma once
#include "../store/records.h"
#include <commctrl.h>

// The edit box's window procedure before it was subclassed.
extern WNDPROC oldEditProc;

INT_PTR AcceptLabel(HWND dialog);
INT_PTR OnItemActivate(const NMITEMACTIVATE* activation);
void OpenValueEditor(HWND table, int row);
LRESULT CALLBACK CellEditProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam);
void EndEditors(HWND dialog);
