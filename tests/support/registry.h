// The program's registry key and its names list as tests see them: a known starting state,
// readers of what the program stored and writers of what it is to find, independent of the
// program's own routines.
#pragma once
#include <windows.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/records.h"

namespace support {

// Deletes HKCU\Software\brv with everything below it.
void ResetRegistry();
// The program's state as at a fresh start: no key, settings and names all zero.
void ResetProgramState();
// A test that starts from a fresh start and leaves no key behind.
class FreshProgramState : public ::testing::Test {
  protected:
    void SetUp() override { ResetProgramState(); }
    void TearDown() override { ResetProgramState(); }
};

struct StoredValue {
    DWORD type = 0;
    std::vector<BYTE> data;
};
// A value under HKCU\Software\brv\Quarn (name null: the default value), or nothing.
std::optional<StoredValue> ReadValue(const wchar_t* name);
// The default text of HKCU\<path>, or nothing when the key or its default value is missing.
std::optional<std::wstring> DefaultText(const wchar_t* path);
// Writes a value under HKCU\Software\brv\Quarn, creating the keys (without default texts).
void WriteValue(const wchar_t* name, DWORD type, const void* data, DWORD size);
// Names of every value under the product key but its default value.
std::vector<std::wstring> ValueNames();

// The settings record stored as "config" when it is 18 bytes, else nothing.
std::optional<Settings> StoredRecord();
// Stores a record as "config" (REG_BINARY), as the program would.
void StoreRecord(const Settings& record);

// A multi-string as its bytes: each label with its terminator, then the empty string.
std::vector<BYTE> MultiString(const std::vector<std::wstring>& labels);
// The labels of count units: up to the empty string, or up to the end, where a label without
// terminator still counts.
std::vector<std::wstring> LabelsOf(const wchar_t* units, size_t count);
// The labels of a multi-string value; false when it is not a well-formed one (odd size, no
// empty string at its end, or data after it).
bool ParseMultiString(const std::vector<BYTE>& data, std::vector<std::wstring>* labels);
// The labels stored under a device's name (read as LabelsOf reads), or nothing.
std::optional<std::vector<std::wstring>> StoredLabels(const wchar_t* device);

// Fills the program's names list with these labels (the rest all zero).
void SetNames(const std::vector<std::wstring>& labels);
// The labels the program's names list holds now.
std::vector<std::wstring> NamesList();

} // namespace support
