// The serial line: opening it with the device's settings, and the one-byte exchange.
//   OpenLine: opens COM(settings.port + 1) into portHandle (null on failure, and GetLastError
//   then tells why); OpenLineOn: the same for another port.
//   OpenPort: COM(port + 1) opened bare, for a look whether it is there again; PortPath: its path
//   (16 units are enough).
//   ExchangeOnce, Exchange, Exchange16: 0..255 (0..65535) or a negative code below.
//   ExchangeBegin, ExchangeEnd: ExchangeOnce in two halves, so that the worker can do something
//   else while the answer travels; ExchangeWait: a part of the wait for the answer in between.
//   ClearInput: drops what waits in the port's input queue (OpenLine does, before the greeting).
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

// Set by the exchanges when the system refused an operation on the port with an error instead of
// letting it run into its time limit, and by the conversation when the port left the device list:
// the port is gone (a pulled adapter) and this handle never works again; no exchange is tried on
// it any more. Cleared by OpenLine. Worker only.
extern bool lineLost;

// One exchange between its two halves: the byte buffer and the record stay in use by the
// pending read until ExchangeEnd, so the caller keeps this alive until then.
struct PendingExchange {
    BYTE buffer;
    OVERLAPPED overlapped;
    BOOL readDone;     // ReadFile finished at once
    DWORD readError;   // GetLastError after a ReadFile that did not
    LONGLONG readTick; // performance counter when the read began
    BOOL signalled;    // an ExchangeWait saw the port's handle signalled: the read is likely done
    BOOL stopSet;      // an ExchangeWait saw its stop or removal event set
    int slices;        // ExchangeWait calls so far
};

void OpenLine();
void OpenLineOn(uint8_t port);
HANDLE OpenPort(uint8_t port);
void PortPath(uint8_t port, wchar_t* path, int units);
int ExchangeBegin(PendingExchange* pending, BYTE command);
// Waits up to ms for the pending answer without giving up on it: true once it has come or its
// 200 ms are all but over, so that ExchangeEnd will not wait longer than ms. An answer that came
// during the wait is taken by ExchangeEnd without a wait of its own. With a stop or a removal event
// the first wait that finds one set (stopSet) ends at once, unanswered.
bool ExchangeWait(PendingExchange* pending, DWORD ms, HANDLE stop = nullptr, HANDLE removed = nullptr);
int ExchangeEnd(PendingExchange* pending);
void ClearInput();
int ExchangeOnce(BYTE command);
int Exchange(BYTE command);
int Exchange16(BYTE command);
