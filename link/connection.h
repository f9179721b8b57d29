// One connection's conversation with the device, run on the worker thread of the dialog or on
// the read-out's main thread; what it learns goes out through results.h.
//   ConnectionRun: handshake, name, shapes, limits, parameter values, then polling.
//   ReadItem: one item by its command byte.
//   FillRows: a table's rows, labelled from names at pos (or numbered); returns the next pos.
//   ReadDeviceName: after a greeting answered rightly, the name transfer, handed to ShowName as the
//   conversation hands it; false when a stop came or the line was lost.
//   ReadNameOn: greets the device on another port as a returning one is greeted and reads its name
//   as the name field would show it (32 units), asked again while an answer is missing within the
//   greeting's patience; the port opened as OpenLine opens it and closed again; false when it does
//   not open, nothing of the right kind answers or no name comes. Nothing is handed over.
// A connection whose port does not open or is lost, while polling or before, waits in the program
// running it (WaitAfterPortFailure, WaitAfterPortLost of results.h) and ends once it is stopped;
// the dialog meanwhile looks for the port and starts a new connection on it.
#pragma once
#include "../store/records.h"
#include "results.h"

struct CountPair {
    uint8_t count8;  // one-byte items, the table's first rows
    uint8_t count16; // two-byte items after them
};

// Written by the conversation while it reads the shapes (the dialog's worker, the read-out's main
// thread); read by it afterwards, and by the read-out once the conversation has ended.
extern CountPair paramCounts;
extern CountPair valueCounts;

// Set by the worker once both tables have their rows and labels; read by the UI thread after
// the worker has ended: only then do the tables hold labels worth saving.
extern bool rowsFilled;

// Exit codes of ConnectionRun.
enum ConnectionResult { portNotOpened = 0, connectionStopped = 3, handshakeFailed = 4 };

// The units of a name transfer whose length byte gave length: that many from 2 to 30, else none.
inline int NameUnits(int length) {
    return length >= 2 && length <= 30 ? length : 0;
}

inline int TotalCount(CountPair pair) {
    return (pair.count8 + pair.count16) & 0xFF;
}

int ConnectionRun(WorkerControl* control);
int ReadItem(CountPair counts, BYTE row, BYTE base);
const wchar_t* FillRows(ShownTable table, int count, const wchar_t* pos);
bool ReadDeviceName(WorkerControl* control);
bool ReadNameOn(WorkerControl* control, uint8_t port, wchar_t* name);
