// The serial line: opening it with the device's settings, and the one-byte exchange.
//   OpenLine: opens COM(settings.port + 1) into portHandle (null on failure).
//   ExchangeOnce, Exchange, Exchange16: 0..255 (0..65535) or a negative code below.
#pragma once
#include "../store/records.h"

enum ExchangeFailure {
    writeFailed = -1,     // not written at once or within 100 ms
    writeIncomplete = -2, // write finished without exactly one byte written
    noAnswer = -3,        // no answer at once or within 200 ms
    readIncomplete = -4,  // read finished without exactly one byte read
};

// Opened by the worker in OpenLine; closed by the UI thread in ConnectionEnd after the worker
// has ended. Null when no port is open.
extern HANDLE portHandle;

void OpenLine();
int ExchangeOnce(BYTE command);
int Exchange(BYTE command);
int Exchange16(BYTE command);
