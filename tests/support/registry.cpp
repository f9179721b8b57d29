/*
 * Reads and writes the program's registry values directly through the Windows API and converts
 * between label lists and multi-strings. ReadValue and WriteValue carry the raw bytes;
 * StoredRecord, StoreRecord and StoredLabels build on them. ReadLabels is the one parser behind
 * LabelsOf and ParseMultiString, the first lenient and the second strict. Readers answer a missing
 * key or value with nothing or an empty list instead of failing the test.
 */
#include "support/registry.h"

#include <cstring>

namespace support {

static const wchar_t product[] = L"Software\\brv\\Quarn";

void ResetRegistry() {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\brv"), RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\brv");
}

void ResetProgramState() {
    ResetRegistry();
    settings = Settings{};
    std::memset(names, 0, sizeof(names));
}

std::optional<StoredValue> ReadValue(const wchar_t* name) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, product, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    StoredValue value;
    DWORD size = 0;
    // The first query has no buffer and yields only the size; the second fetches the data, and the
    // last resize trims to the bytes it really returned.
    LONG status = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        value.data.resize(size);
        status = RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size);
        value.data.resize(size);
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return value;
}

std::optional<std::wstring> DefaultText(const wchar_t* path) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    wchar_t text[256] = {};
    // One unit is held back, so the text ends in a zero even when the stored value has no
    // terminator. A value above 510 bytes makes the query fail and gives nothing.
    DWORD size = sizeof(text) - sizeof(wchar_t), type = 0;
    LONG status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    return std::wstring(text);
}

void WriteValue(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, product, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

std::vector<std::wstring> ValueNames() {
    std::vector<std::wstring> found;
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, product, 0, KEY_READ, &key) != ERROR_SUCCESS) return found;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // RegEnumValueW overwrites length with the name's length, so it must be set to the buffer
        // size again each round. A length of 0 is the default value, which is left out.
        DWORD length = 256;
        if (RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (length) found.emplace_back(name, length);
    }
    RegCloseKey(key);
    return found;
}

std::optional<Settings> StoredRecord() {
    std::optional<StoredValue> value = ReadValue(L"config");
    // The size must match exactly before the bytes are copied over a Settings.
    if (!value || value->data.size() != sizeof(Settings)) return std::nullopt;
    Settings record;
    std::memcpy(&record, value->data.data(), sizeof record);
    return record;
}

void StoreRecord(const Settings& record) {
    WriteValue(L"config", REG_BINARY, &record, sizeof record);
}

std::vector<BYTE> MultiString(const std::vector<std::wstring>& labels) {
    std::wstring all;
    // The terminators are appended as characters, since a wstring can hold zeros. "A" and "BC"
    // become A 0 B C 0 0, 6 units or 12 bytes; an empty list becomes a single zero unit.
    for (const auto& label : labels) all += label + L'\0';
    all += L'\0';
    const BYTE* bytes = reinterpret_cast<const BYTE*>(all.data());
    return std::vector<BYTE>(bytes, bytes + all.size() * sizeof(wchar_t));
}

// The labels up to the empty string or the end; *end is where reading stopped (the empty
// string's index, or count).
static std::vector<std::wstring> ReadLabels(const wchar_t* units, size_t count, size_t* end) {
    std::vector<std::wstring> labels;
    size_t at = 0;
    while (at < count && units[at]) {
        size_t stop = at;
        while (stop < count && units[stop]) ++stop;
        labels.emplace_back(units + at, stop - at);
        // Steps over the terminator. A last label that runs to the end without one leaves at one
        // past count, which the strict check in ParseMultiString then rejects.
        at = stop + 1;
    }
    *end = at;
    return labels;
}

std::vector<std::wstring> LabelsOf(const wchar_t* units, size_t count) {
    size_t end;
    return ReadLabels(units, count, &end);
}

// For A 0 B C 0 0 reading stops at index 5, and 5 + 1 equals the 6 units, so it is accepted.
// Without the last zero it stops at 5 of 5 units and is refused, though labels still receives what
// was read.
bool ParseMultiString(const std::vector<BYTE>& data, std::vector<std::wstring>* labels) {
    labels->clear();
    if (data.size() % 2 || data.empty()) return false;
    std::vector<wchar_t> units(data.size() / 2);
    std::memcpy(units.data(), data.data(), data.size());
    size_t end;
    *labels = ReadLabels(units.data(), units.size(), &end);
    // end is the empty string; nothing may follow it.
    return end + 1 == units.size();
}

std::optional<std::vector<std::wstring>> StoredLabels(const wchar_t* device) {
    std::optional<StoredValue> value = ReadValue(device);
    if (!value) return std::nullopt;
    // The division drops an odd last byte.
    std::vector<wchar_t> units(value->data.size() / 2);
    if (!units.empty()) std::memcpy(units.data(), value->data.data(), units.size() * 2);
    return LabelsOf(units.data(), units.size());
}

void SetNames(const std::vector<std::wstring>& labels) {
    std::vector<BYTE> bytes = MultiString(labels);
    std::memset(names, 0, sizeof(names));
    // A list larger than names is cut at its size.
    std::memcpy(names, bytes.data(), bytes.size() < sizeof(names) ? bytes.size() : sizeof(names));
}

std::vector<std::wstring> NamesList() {
    return LabelsOf(names, namesUnits);
}

} // namespace support
