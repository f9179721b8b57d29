// What a process holds, for leak checks. GetProcessHandleCount reports 0 under Wine, so handles
// are counted from the system's handle table (SystemExtendedHandleInformation) and threads with
// a Toolhelp snapshot, both filtered by this process's id.
#pragma once

namespace support {

// Handles this process has open, or -1 when the system does not tell.
long HandleCount();
// Threads of this process, or -1 when no snapshot could be taken.
long ThreadCount();

} // namespace support
