// A driver that never completes a cancelled read: while held, the worker's wait in
// GetOverlappedResult on the program's port does not come back until Release. For the hold's
// lifetime; one at a time.
#pragma once
#include <windows.h>

#include "support/import_hook.h"

namespace support {

class ReadHold {
  public:
    ReadHold();
    ~ReadHold();
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;
    bool Installed() const;
    // Holds the next wait for a read on the program's port (and every one after, until Release).
    void Hold();
    // True once a wait has been held since Hold.
    bool Held() const;
    // Lets a held wait go on, and holds no more.
    void Release();

  private:
    ImportHook hook_;
};

// After a close that left a held worker behind, the test's stand-in for the end of the process:
// waits for the worker (a Release first lets it go) and closes what it held. True when it ended.
bool EndLeftWorker(DWORD milliseconds);

} // namespace support
