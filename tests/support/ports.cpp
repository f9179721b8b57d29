#include "support/ports.h"

#include <windows.h>

#include <cwchar>

#include "portreg.h"
#include "support/wait.h"

namespace support {

bool RemoveEveryPort() {
    // Under Wine a removal can leave the device listed once more; a few rounds take them all.
    for (int round = 0; round < 50 && RemoveAllPorts() > 0; ++round) {
    }
    return ListPorts().empty();
}

bool RestoreRigPorts() {
    return RemoveEveryPort() && RegisterPort(L"COM1") && RegisterPort(L"COM2");
}

void EmptyProgramEnds() {
    // A late answer still on its way comes within the quiet time of the drain.
    for (const wchar_t* port : {L"COM1", L"COM2"}) DrainPort(port, 0, 0);
}

void EmptyCableQueues() {
    EmptyProgramEnds();
    for (const wchar_t* port : {L"COM21", L"COM22"}) DrainPort(port, 0, 0);
}

long long DrainPort(const wchar_t* port, long long bytes, int ceilingMs) {
    wchar_t path[16] = L"\\\\.\\";
    wcsncat(path, port, 15 - wcslen(path));
    HANDLE end = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (end == INVALID_HANDLE_VALUE) return -1;
    PurgeComm(end, PURGE_TXCLEAR);
    // What is queued comes at once; the cable's relay moves the rest only when it is given the
    // processor, which a busy machine may delay for a while.
    const DWORD quietMs = 20;
    COMMTIMEOUTS timeouts = {MAXDWORD, MAXDWORD, quietMs, 0, 0};
    long long read = 0;
    if (SetCommTimeouts(end, &timeouts)) {
        static BYTE sink[65536];
        double deadline = NowMs() + ceilingMs;
        for (;;) {
            DWORD count = 0;
            if (!ReadFile(end, sink, sizeof sink, &count, nullptr)) break;
            read += count;
            if (count == 0 && (read >= bytes || NowMs() > deadline)) break;
        }
    }
    CloseHandle(end);
    return read;
}

} // namespace support
