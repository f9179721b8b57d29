// Text going out of the read-out: to its standard output or a file, as UTF-8 (to a console
// window as the characters themselves), through a buffer of fixed size.
//   OutputOpen: takes a handle to write to.
//   Put, PutUnits, PutNumber: append text; Flush: everything appended so far goes out now.
// A failed write is remembered (failed, error) and everything after it is dropped.
//   FileBegin, FileCommit, FileDrop: a file written under a name of its own beside its target
//   and renamed over it once whole (FileCommit), so that the target is either the whole new file
//   or, after a failure (FileDrop), what it was before, byte for byte. False with the system's
//   error.
//   ReaderGone: the error of a write to a pipe whose reader has closed it.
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

// Room for a target's path and the suffix of its temporary file.
const int filePathUnits = 4096 + 16;

struct FileOutput {
    HANDLE handle; // INVALID_HANDLE_VALUE when no file is being written
    const wchar_t* target;
    wchar_t temporary[filePathUnits];
};

bool FileBegin(FileOutput* file, const wchar_t* target, DWORD* error);
bool FileCommit(FileOutput* file, DWORD* error);
void FileDrop(FileOutput* file);
bool ReaderGone(DWORD error);
