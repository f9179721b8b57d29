// Guards around the program's process-wide records in the fault suite's build (see
// guarded_records.cpp): a page without access right after names (a read or write past its end
// ends the process), guard regions of a known pattern around the other records, and stack
// canaries in every function of that build (-fstack-protector-all: an overrun of a buffer on
// the stack ends the process).
#pragma once
#include <windows.h>

#include <string>

namespace guard {

// Every guard byte holds this; two of them make the unit 0xA5A5, which no label of the suite has.
const BYTE pattern = 0xA5;
const wchar_t patternUnit = 0xA5A5;
// The page after names allows no access.
bool PageClosed();

// Fills every guard region with the pattern and closes the page after names.
void Arm();
// Empty when every guard still holds the pattern and the page after names is closed,
// otherwise what is wrong.
std::string Damage();
// True when settings, names, worker and dialogWindow really are the guarded ones.
bool SymbolsInside();
// The first byte after a record of size bytes, for the test that the guards can fail.
BYTE* After(const void* record, size_t size);
// settings and names as at program start: all zero.
void ResetRecords();

} // namespace guard
