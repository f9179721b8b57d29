// The registry key HKCU\Software\brv\Quarn: the settings record ("config") and the row names
// stored under each device's name.
//   LoadFromRegistry, SaveToRegistry: read or write "config" (valueName null) or a names value.
//   SetKeyDefaultText: the default text of a key created now.
//   PlacementToSettings, SettingsToRect: the stored normal rectangle.
#include "settings.h"

static const wchar_t makerKeyName[] = L"Software\\brv";
static const wchar_t productKeyName[] = L"Quarn";
static const wchar_t recordValueName[] = L"config";

// Registry value names ignore letter case, so a device called "Config" would share the record's
// value, and an empty name is the key's default text. Neither is ever read or written as labels.
static bool IsDeviceValueName(const wchar_t* valueName) {
    if (valueName[0] == 0) return false;
    int i = 0;
    for (; recordValueName[i]; ++i) {
        wchar_t unit = valueName[i];
        if (unit >= L'A' && unit <= L'Z') unit = wchar_t(unit + (L'a' - L'A'));
        if (unit != recordValueName[i]) return true;
    }
    return valueName[i] != 0;
}

static void CopyBytes(void* to, const void* from, DWORD size) {
    BYTE* out = static_cast<BYTE*>(to);
    const BYTE* in = static_cast<const BYTE*>(from);
    for (DWORD i = 0; i < size; ++i) out[i] = in[i];
}

bool LoadFromRegistry(Settings* record, const wchar_t* valueName) {
    if (valueName && !IsDeviceValueName(valueName)) return false;
    HKEY maker, product;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, makerKeyName, 0, KEY_READ, &maker) != ERROR_SUCCESS) return false;
    if (RegOpenKeyExW(maker, productKeyName, 0, KEY_READ, &product) != ERROR_SUCCESS) {
        RegCloseKey(maker);
        return false;
    }
    // Both kinds are read into a buffer of their own first: a value larger than the room fails
    // with ERROR_MORE_DATA and may leave the buffer half-written, and then the process-wide
    // record or list stays exactly as it was.
    bool complete = false;
    if (!valueName) {
        Settings stored;
        DWORD size = sizeof(stored);
        if (RegQueryValueExW(product, recordValueName, nullptr, nullptr, reinterpret_cast<BYTE*>(&stored),
                             &size) == ERROR_SUCCESS) {
            // A shorter value still gives its bytes (port, widths); only 18 bytes are a record.
            CopyBytes(record, &stored, size);
            complete = size == sizeof(Settings);
        }
    } else {
        wchar_t stored[namesUnits];
        DWORD size = sizeof(stored);
        if (RegQueryValueExW(product, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(stored), &size) ==
            ERROR_SUCCESS) {
            // The labels end where the stored data ends, even when it lacks its empty string, so
            // nothing of the list held before is appended to them.
            DWORD units = size / sizeof(wchar_t);
            CopyBytes(names, stored, units * sizeof(wchar_t));
            if (units < namesUnits) names[units] = 0;
            if (units + 1 < namesUnits) names[units + 1] = 0;
            complete = true;
        }
    }
    RegCloseKey(product);
    RegCloseKey(maker);
    return complete;
}

void SetKeyDefaultText(HKEY key, UINT id) {
    wchar_t text[64];
    int length = LoadStringW(GetModuleHandleW(nullptr), id, text, 64);
    if (length <= 0) return;
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   DWORD(length + 1) * sizeof(wchar_t));
}

static bool CreateKey(HKEY parent, const wchar_t* name, UINT defaultTextId, HKEY* key) {
    DWORD disposition = 0;
    if (RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, key,
                        &disposition) != ERROR_SUCCESS)
        return false;
    if (disposition == REG_CREATED_NEW_KEY) SetKeyDefaultText(*key, defaultTextId);
    return true;
}

// Size in bytes of the list up to and with its empty string. A list read from a value that
// filled the buffer without one is first ended after its last whole label: a multi-string
// without its end would make the registry (Wine's at least) read past the buffer to add one.
static DWORD NamesSize() {
    DWORD at = 0;
    while (at < namesUnits && names[at]) {
        while (at < namesUnits && names[at]) ++at;
        ++at;
    }
    if (at < namesUnits) return (at + 1) * sizeof(wchar_t);
    int last = namesUnits - 2;
    while (last >= 0 && names[last]) --last;
    names[last + 1] = 0;
    return DWORD(last + 2) * sizeof(wchar_t);
}

bool SaveToRegistry(const Settings* record, const wchar_t* valueName) {
    if (valueName && !IsDeviceValueName(valueName)) return false;
    HKEY maker, product;
    if (!CreateKey(HKEY_CURRENT_USER, makerKeyName, IDS_MAKER_TEXT, &maker)) return false;
    if (!CreateKey(maker, productKeyName, IDS_PRODUCT_TEXT, &product)) {
        RegCloseKey(maker);
        return false;
    }
    LONG written;
    if (!valueName)
        written = RegSetValueExW(product, recordValueName, 0, REG_BINARY,
                                 reinterpret_cast<const BYTE*>(record), sizeof(Settings));
    else
        written = RegSetValueExW(product, valueName, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(names),
                                 NamesSize());
    RegCloseKey(product);
    RegCloseKey(maker);
    return written == ERROR_SUCCESS;
}

void PlacementToSettings(Settings* record, const RECT* rect) {
    record->left = int16_t(rect->left);
    record->top = int16_t(rect->top);
    record->right = int16_t(rect->right);
    record->bottom = int16_t(rect->bottom);
}

void SettingsToRect(const Settings* record, RECT* rect) {
    SetRect(rect, record->left, record->top, record->right, record->bottom);
}
