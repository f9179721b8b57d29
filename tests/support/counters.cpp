/*
 * Counts a process's handles and threads by filtering system-wide snapshots by owner. OpenHandles
 * copies the whole handle table into a buffer and picks the matching entries, and HandleCount is
 * the size of that list; ThreadCount walks a thread snapshot instead. A process id of 0 means the
 * calling process in all of them.
 */
#include "support/counters.h"

#include <windows.h>
#include <tlhelp32.h>

#include <vector>

namespace support {

namespace {

// The buffer is read straight through these types, so field order and sizes must stay as the
// system writes them: 40 bytes an entry in a 64-bit build.
struct HandleEntry {
    PVOID object;
    ULONG_PTR processId;
    ULONG_PTR handle;
    ULONG access;
    USHORT creatorBackTraceIndex;
    USHORT typeIndex;
    ULONG attributes;
    ULONG reserved;
};
struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};
using QueryFunction = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
const ULONG extendedHandleInformation = 64;
const LONG infoLengthMismatch = LONG(0xC0000004);

} // namespace

bool OpenHandles(std::vector<HANDLE>* handles, DWORD processId) {
    handles->clear();
    auto query = reinterpret_cast<QueryFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return false;
    std::vector<BYTE> buffer(1 << 20);
    LONG status;
    for (;;) {
        ULONG needed = 0;
        status = query(extendedHandleInformation, buffer.data(), ULONG(buffer.size()), &needed);
        if (status != infoLengthMismatch) break;
        // The table can grow between two calls, so the new size leaves room: 1200000 needed
        // against 1048576 gives 1265536. If no larger size is reported, the buffer doubles, so
        // each round makes progress.
        buffer.resize(needed > buffer.size() ? needed + 65536 : buffer.size() * 2);
    }
    if (status < 0) return false;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    const ULONG_PTR owner = processId ? processId : GetCurrentProcessId();
    for (ULONG_PTR i = 0; i < table->count; ++i)
        if (table->entries[i].processId == owner)
            handles->push_back(reinterpret_cast<HANDLE>(table->entries[i].handle));
    return true;
}

long HandleCount(DWORD processId) {
    std::vector<HANDLE> handles;
    return OpenHandles(&handles, processId) ? long(handles.size()) : -1;
}

long ThreadCount(DWORD processId) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    long count = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    const DWORD owner = processId ? processId : GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == owner) ++count;
    CloseHandle(snapshot);
    return count;
}

} // namespace support
