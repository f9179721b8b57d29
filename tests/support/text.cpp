/*
 * Converts text between device bytes, UTF-16 units and printable ASCII, reads whole files and
 * rewrites build paths; the functions share no state, and ShownName builds on Widen.
 */
#include "support/text.h"

#include <windows.h>

#include <cstdio>

namespace support {

std::wstring Widen(const std::string& bytes) {
    std::wstring text;
    // Unsigned, so that byte 0xE4 becomes unit 0x00E4 and is not sign-extended to 0xFFE4.
    for (unsigned char byte : bytes) text += wchar_t(byte);
    return text;
}

std::wstring ShownName(const std::string& units) {
    std::wstring name = Widen(units);
    // The length unit itself stays: 3,A,B,C,D has five units and 3 + 1 < 5, so four remain; 3,A,B
    // is kept whole.
    if (!name.empty() && name[0] < 32 && size_t(name[0]) + 1 < name.size()) name.resize(size_t(name[0]) + 1);
    // Without a unit 0, find gives npos and substr keeps everything.
    return name.substr(0, name.find(L'\0'));
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t unit : text) {
        if (unit >= 32 && unit < 127) {
            out += char(unit);
        } else {
            char code[12];
            snprintf(code, sizeof code, "\\u%04X", unsigned(unit));
            out += code;
        }
    }
    return out;
}

std::string ReadWhole(const std::wstring& path) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    std::string text;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(file, buffer, sizeof buffer, &count, nullptr) && count > 0) text.append(buffer, count);
    CloseHandle(file);
    return text;
}

std::string HostPath(const std::string& path) {
    std::string out = !path.empty() && path[0] == '/' ? "Z:" + path : path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

} // namespace support
