// One connection's conversation with the device, run on the worker thread.
//   ConnectionRun: handshake, name, shapes, limits, parameter values, then polling.
//   ReadItem, FillRows, SetCell: the pieces it reads items and writes the tables with.
//   ShowValue: SetCell for a live value, skipped when its cell already shows that value.
// A connection whose port is lost looks for it until it is stopped, and tells the dialog each time
// the port opens (portBackMessage); the dialog then starts a new connection on it.
#pragma once
#include "../store/records.h"

struct CountPair {
    uint8_t count8;  // one-byte items, the table's first rows
    uint8_t count16; // two-byte items after them
};

// Written by the worker while it reads the shapes; read by it afterwards.
extern CountPair paramCounts;
extern CountPair valueCounts;

// Set by the worker once both tables have their rows and labels; read by the UI thread after
// the worker has ended: only then do the tables hold labels worth saving.
extern bool rowsFilled;

// What the worker last wrote into column 1 of each row of the values table (its rows are at most
// 255), so that a value equal to what its cell shows costs no message. A negative result is kept
// as -1, the "?" it shows; notShown until the row's first value. Written by the worker only;
// forgotten by FillRows whenever it rebuilds the values table.
const int notShown = -2;
extern int shownValues[256];

// Exit codes of ConnectionRun.
enum ConnectionResult { portNotOpened = 0, connectionStopped = 3, handshakeFailed = 4 };

// Posted to dialogWindow by a worker whose lost port opens again; wParam is the worker's thread id,
// so that a notice from a connection that has been replaced meanwhile is told apart.
const UINT portBackMessage = WM_APP + 4;
// How often a lost port is looked for: a few times a second costs next to nothing and finds an
// adapter plugged back well within two seconds.
const DWORD portProbeMilliseconds = 400;

inline int TotalCount(CountPair pair) {
    return (pair.count8 + pair.count16) & 0xFF;
}

int ConnectionRun(WorkerControl* control);
int ReadItem(CountPair counts, BYTE row, BYTE base);
const wchar_t* FillRows(HWND table, int count, const wchar_t* pos);
void SetCell(HWND table, int column, int row, int value);
void ShowValue(HWND values, int row, int value);
