// A list view of another process read from outside: the request record and its text buffer are
// placed in that process's memory (VirtualAllocEx, WriteProcessMemory) and read back
// (ReadProcessMemory); the system carries only the message. WM_GETTEXT and CB_GETLBTEXT need none
// of this. Header only, so that quarn-inspect.exe uses it without the rest of the library.
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <string>

namespace support {

// One block of another process's memory, freed when it goes out of scope.
struct RemoteMemory {
    HANDLE process = nullptr;
    char* base = nullptr;
    RemoteMemory(HANDLE p, SIZE_T n) : process(p) {
        base = (char*)VirtualAllocEx(p, nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
    ~RemoteMemory() {
        if (base) VirtualFreeEx(process, base, 0, MEM_RELEASE);
    }
    RemoteMemory(const RemoteMemory&) = delete;
    RemoteMemory& operator=(const RemoteMemory&) = delete;
    bool Write(SIZE_T offset, const void* data, SIZE_T n) {
        SIZE_T done = 0;
        return base && WriteProcessMemory(process, base + offset, data, n, &done) && done == n;
    }
    bool Read(SIZE_T offset, void* data, SIZE_T n) {
        SIZE_T done = 0;
        return base && ReadProcessMemory(process, base + offset, data, n, &done) && done == n;
    }
};

// The request record first, then the text buffer: a block of remoteBlockBytes holds both.
const int remoteTextUnits = 512;
const SIZE_T remoteTextOffset = 256;
const SIZE_T remoteBlockBytes = 4096;

// A message to another process's window that gives up when that window's thread hangs.
inline bool SendWithin(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result,
                       UINT timeoutMs = 3000) {
    DWORD_PTR value = 0;
    if (!SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, timeoutMs, &value))
        return false;
    if (result) *result = (LRESULT)value;
    return true;
}

// Sends a request whose record (LVITEMW, LVCOLUMNW) points into the target's memory, where the
// list view writes the text, and reads that text back; answered() judges the message's result.
template <typename Record>
bool RemoteText(RemoteMemory& memory, HWND table, UINT message, WPARAM index, Record record,
                bool (*answered)(LRESULT), std::wstring* text) {
    record.pszText = (LPWSTR)(memory.base + remoteTextOffset);
    record.cchTextMax = remoteTextUnits;
    wchar_t empty = 0;
    if (!memory.Write(0, &record, sizeof record) || !memory.Write(remoteTextOffset, &empty, sizeof empty))
        return false;
    LRESULT result = 0;
    if (!SendWithin(table, message, index, (LPARAM)memory.base, &result) || !answered(result)) return false;
    wchar_t buffer[remoteTextUnits + 1] = {};
    if (!memory.Read(remoteTextOffset, buffer, remoteTextUnits * sizeof(wchar_t))) return false;
    buffer[remoteTextUnits] = 0;
    *text = buffer;
    return true;
}

inline bool RemoteCellText(RemoteMemory& memory, HWND table, int row, int column, std::wstring* text) {
    LVITEMW item = {};
    item.iSubItem = column;
    return RemoteText(
        memory, table, LVM_GETITEMTEXTW, row, item, [](LRESULT length) { return length >= 0; }, text);
}

inline bool RemoteColumnTitle(RemoteMemory& memory, HWND table, int column, std::wstring* text) {
    LVCOLUMNW col = {};
    col.mask = LVCF_TEXT;
    return RemoteText(
        memory, table, LVM_GETCOLUMNW, column, col, [](LRESULT ok) { return ok != 0; }, text);
}

} // namespace support
