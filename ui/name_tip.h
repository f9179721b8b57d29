// The whole device name in a tooltip when the name field is too narrow for it.
//   WatchDeviceName: at start-up; from then on the tooltip follows the field's text and place.
//   RelayNameTip: every message of the dialog's, first; the tooltip takes the mouse's.
#pragma once
#include "../store/records.h"

// The tooltip window, owned by the dialog and destroyed with it. UI thread only.
extern HWND nameTip;

void WatchDeviceName(HWND field);
void RelayNameTip(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
