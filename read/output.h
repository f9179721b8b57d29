// Text going out of the read-out: to its standard output or a file, as UTF-8 (to a console
// window as the characters themselves), through a buffer of fixed size.
//   OutputOpen: takes a handle to write to.
//   Put, PutUnits, PutNumber: append text; Flush: everything appended so far goes out now.
// A failed write is remembered (failed, error) and everything after it is dropped.
#pragma once
#include <windows.h>

const int outputUnits = 1024;

struct Output {
    HANDLE handle;
    bool console; // a console window: written as UTF-16, whatever its code page
    bool failed;
    DWORD error; // GetLastError of the failed write
    bool wrote;  // something has gone out
    int length;  // units waiting in text
    wchar_t text[outputUnits];
};

// Main thread only (the control handler only sets an event).
extern Output standardOutput;

void OutputOpen(Output* out, HANDLE handle);
void Put(Output* out, const wchar_t* text);
void PutUnits(Output* out, const wchar_t* text, int units);
void PutNumber(Output* out, unsigned value);
bool Flush(Output* out);
