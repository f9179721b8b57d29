// The port box: the serial ports present on the computer, the stored one selected.
//   FillPortList: empties the box and fills it; item data is the port number minus one.
//   ListedPorts: the ports the box lists, 256 flags by port number minus one (from any thread).
//   OnDeviceChange, OnPortBoxClosed, RefillWhenDue: the box follows the adapters that come and
//   go while the dialog runs; the running connection is left alone, unless its port is removed
//   (PortRemoved of main_dialog.h).
//   WatchPortBoxKeys: F5 in the box reads the device anew (AskReread); its repeats do nothing.
#pragma once
#include "../store/records.h"

// The refill timer (its message: portRefillMessage of messages.h).
const UINT_PTR portRefillTimer = 3;

// Bit 30 of a WM_KEYDOWN's lParam: the key was down before, a repeat of a key held down.
const LPARAM keyWasDown = LPARAM(1) << 30;

void FillPortList(HWND box);
void ListedPorts(HWND box, bool* listed);
void OnDeviceChange(HWND dialog, WPARAM event, LPARAM data);
void OnPortBoxClosed(HWND dialog);
void RefillWhenDue(HWND dialog);
void WatchPortBoxKeys(HWND box);
