// The program's registry key as tests see it: a known starting state and readers of what the
// program stored, independent of the program's own routines.
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace support {

// Deletes HKCU\Software\brv with everything below it.
void ResetRegistry();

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
// A multi-string as its bytes: each label with its terminator, then the empty string.
std::vector<BYTE> MultiString(const std::vector<std::wstring>& labels);
// Names of every value under the product key but its default value.
std::vector<std::wstring> ValueNames();

} // namespace support
