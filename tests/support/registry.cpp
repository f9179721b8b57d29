#include "support/registry.h"

namespace support {

static const wchar_t product[] = L"Software\\brv\\Quarn";

void ResetRegistry() {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\brv"), RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\brv");
}

std::optional<StoredValue> ReadValue(const wchar_t* name) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, product, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    StoredValue value;
    DWORD size = 0;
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

std::vector<BYTE> MultiString(const std::vector<std::wstring>& labels) {
    std::wstring all;
    for (const auto& label : labels) all += label + L'\0';
    all += L'\0';
    const BYTE* bytes = reinterpret_cast<const BYTE*>(all.data());
    return std::vector<BYTE>(bytes, bytes + all.size() * sizeof(wchar_t));
}

std::vector<std::wstring> ValueNames() {
    std::vector<std::wstring> found;
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, product, 0, KEY_READ, &key) != ERROR_SUCCESS) return found;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD length = 256;
        if (RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (length) found.emplace_back(name, length);
    }
    RegCloseKey(key);
    return found;
}

} // namespace support
