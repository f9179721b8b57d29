// What a process holds, for leak checks. GetProcessHandleCount reports 0 under Wine, so handles
// are counted from the system's handle table (SystemExtendedHandleInformation) and threads with
// a Toolhelp snapshot, both filtered by a process id (this process's unless one is given).
#pragma once
#include <windows.h>

#include <vector>

namespace support {

// The handles the process has open (their values in that process); false when the system does not tell.
bool OpenHandles(std::vector<HANDLE>* handles, DWORD processId = 0);
// Handles the process has open, or -1 when the system does not tell.
long HandleCount(DWORD processId = 0);
// Threads of the process, or -1 when no snapshot could be taken.
long ThreadCount(DWORD processId = 0);

} // namespace support
