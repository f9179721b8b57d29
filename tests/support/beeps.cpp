/*
 * Sends the program's MessageBeep calls to a plain WINAPI callback, which carries no object, so
 * the tally lives in file-wide atomics that each new counter zeroes.
 */
#include "support/beeps.h"

#include <atomic>

namespace support {

static std::atomic<int> beeps{0};
static std::atomic<UINT> lastType{0};

static BOOL WINAPI CountBeep(UINT type) {
    ++beeps;
    lastType = type;
    return TRUE;
}

BeepCounter::BeepCounter() : hook_("user32.dll", "MessageBeep", reinterpret_cast<void*>(&CountBeep)) {
    beeps = 0;
    lastType = 0;
}

BeepCounter::~BeepCounter() = default;

int BeepCounter::Count() const {
    return beeps;
}

UINT BeepCounter::LastType() const {
    return lastType;
}

} // namespace support
