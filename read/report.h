// The read-out's side of what a connection hands over (link/results.h): what it asked for, what
// the device reported, and the three forms it writes that in.
//   WriteText, WriteJson: the whole read-out on standard output (--watch writes its lines as the
//   rounds come, from ShowValues).
//   WriteProfile: the device as a simulator profile; false with the system's error on failure.
//   ReadComplete: the parameters and one whole round of values have come.
#pragma once
#include "../store/records.h"

enum ReadMode { readText, readJson, readWatch };

// Taken from the command line before anything starts; read-only afterwards.
struct ReadRequest {
    ReadMode mode;
    unsigned seconds;           // --watch ends after this many seconds; 0: when stopped
    const wchar_t* profilePath; // --profile FILE, or null
};
extern ReadRequest request;

// Every label that names a row: those stored for the device (at most namesUnits in all) and the
// numbers of the rows beyond them.
const int labelUnits = namesUnits + 2 * 256 * 4;

// Written by the conversation on the main thread, read there once it has ended (and by
// ShowValues, for the lines of --watch).
struct DeviceReport {
    bool portFailed;
    DWORD portError; // GetLastError of the port's opening
    bool portLost;   // the system refused the open port during the read-out (a pulled adapter)
    bool noDevice;
    int greeting; // the greeting's result when it was not 0xDA
    bool named;   // the name transfer has come
    bool nameShown;
    int nameLength;   // the length byte's result
    wchar_t sent[32]; // the units the device sent
    wchar_t name[32]; // the name they give
    int rows[2];      // rows of the parameters and the values table
    int labelAt[2][256];
    wchar_t labels[labelUnits];
    int labelsUsed;
    int parameters[256][4]; // results of columns 1 (value), 2 (minimum), 3 (maximum)
    int values[256];        // the round that is coming in
    int lastRound[256];     // the last whole round
    int roundsBegun;
    int roundsDone;
    LONGLONG firstTick;     // when the first round began
    LONGLONG roundTicks[4]; // when each of the last rounds began, by round number modulo 4
};
extern DeviceReport report;

// The read-out's connection. Its stop event is set by the console's control handler, and by the
// read-out itself once it has read what was asked for.
extern WorkerControl connection;

bool ReadComplete();
void WriteText();
void WriteJson();
bool WriteProfile(DWORD* error);
