// The program's warning beeps, counted instead of sounded: MessageBeep is replaced through this
// executable's import table while a BeepCounter lives (one at a time).
#pragma once
#include <windows.h>

#include "support/import_hook.h"

namespace support {

class BeepCounter {
  public:
    BeepCounter();
    ~BeepCounter();
    BeepCounter(const BeepCounter&) = delete;
    BeepCounter& operator=(const BeepCounter&) = delete;
    bool Installed() const { return hook_.Installed(); }
    // Beeps since the counter was made, from any thread.
    int Count() const;
    // The type of the last beep (0 before the first).
    UINT LastType() const;

  private:
    ImportHook hook_;
};

} // namespace support
