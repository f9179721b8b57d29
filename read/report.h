// The read-out's side of what a connection hands over (link/results.h): what it asked for, what
// the device reported, and the forms it writes that in.
//   WriteText, WriteJson, WriteCsv: the whole read-out on the read-out's output (--watch writes
//   its lines as the rounds come, from ShowRoundEnd).
//   WriteProfile: the device as a simulator profile; false with the system's error on failure.
//   ReadComplete: the parameters and one whole round of values have come.
//   PutShownUnits, PutJsonString, PutCsvField, PutXmlText: a text as a person, JSON, a spreadsheet
//   or an XML reader reads it.
//   RoundsRead: the polling rounds the device was read in (one that a lost port ended not counted).
//   Label: a row's label.
#pragma once
#include "output.h"
#include "../link/ports.h"
#include "../link/results.h"
#include "../store/records.h"

enum ReadMode { readText, readJson, readWatch };
enum ReadTask { readDevice, listPorts, findDevices };

// Ports --find may be given.
const int findRoom = 32;

// Taken from the command line before anything starts; read-only afterwards.
struct ReadRequest {
    ReadTask task;
    ReadMode mode;
    bool excel;                      // CSV as a German spreadsheet opens it: ';', a byte-order mark
    bool summary;                    // --watch: each value's figures on standard error at the end
    unsigned seconds;                // --watch ends after this many seconds; 0: when stopped
    const wchar_t* profilePath;      // --profile FILE, or null
    const wchar_t* comparePath;      // --compare REFERENCE, or null
    const wchar_t* plotPath;         // --plot FILE.svg, or null
    const wchar_t* outputPath;       // --output FILE, or null: standard output
    wchar_t portName[portNameUnits]; // the port as COMn
    int findCount;                   // --find COMn...: how many ports are given (0: every port)
    int findPorts[findRoom];         // their numbers
};
extern ReadRequest request;

// Every label that names a row: those stored for the device (at most namesUnits in all) and the
// numbers of the rows beyond them.
const int labelUnits = namesUnits + 2 * 256 * 4;

// Written by the conversation on the main thread, read there once it has ended (and by
// ShowRoundEnd, for the lines of --watch).
struct DeviceReport {
    bool portFailed;
    DWORD portError; // GetLastError of the port's opening
    bool portLost;   // the system refused the open port during the read-out (a pulled adapter)
    bool noDevice;
    int greeting; // the greeting's result when it was not 0xDA
    bool named;   // the name transfer has come
    bool nameShown;
    int nameLength;   // the length byte's result
    int sentUnits;    // the units it made the device send
    wchar_t sent[32]; // those units
    wchar_t name[32]; // the name they give
    int rows[2];      // rows of the parameters and the values table
    int labelAt[2][256];
    wchar_t labels[labelUnits];
    int labelsUsed;
    int parameters[256][4]; // results of columns 1 (value), 2 (minimum), 3 (maximum)
    int values[256];        // the round that is coming in
    int lastRound[256];     // the last whole round
    bool polled;            // the polling has begun
    bool roundEnded;        // a whole round has come
    unsigned roundsEnded;   // rounds ended while polling, that of a lost port too
    LONGLONG firstTick;     // when the polling began
    LONGLONG roundTick;     // when the round that is coming in began
};
extern DeviceReport report;

// Set by the console's control handler (Ctrl+C), before it sets the stop event.
extern volatile LONG interrupted;

// The read-out's connection. Its stop event is set by the console's control handler, and by the
// read-out itself once it has read what was asked for.
extern WorkerControl connection;

bool ReadComplete();
void WriteText();
void WriteJson();
void WriteCsv();
bool WriteProfile(DWORD* error);
void PutShownUnits(Output* out, const wchar_t* text, int units);
void PutJsonString(Output* out, const wchar_t* text, int units = -1);
void PutCsvField(Output* out, const wchar_t* text);
void PutXmlText(Output* out, const wchar_t* text);
unsigned RoundsRead();
const wchar_t* Label(ShownTable table, int row);
