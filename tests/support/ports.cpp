#include "support/ports.h"

#include <windows.h>

#include "portreg.h"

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

void EmptyCableQueues() {
    for (const wchar_t* path : {L"\\\\.\\COM1", L"\\\\.\\COM2"}) {
        HANDLE port = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (port == INVALID_HANDLE_VALUE) continue;
        PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
        CloseHandle(port);
    }
}

} // namespace support
