// Leak checks: what the process holds before a piece of work, and a check that waits until it
// holds no more than that afterwards (threads that are ending get the time they need).
#pragma once
#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace support {

// Handles and threads of this process.
struct Resources {
    long handles = 0;
    long threads = 0;
    std::map<std::string, int> types; // handles by type, to name the ones left over
    std::vector<HANDLE> open;         // every handle, to describe new ones
};
Resources MeasureResources();
// Pumps until the counts are back at before (within timeoutMs), else fails the test with the
// handles and threads left over; what names the work in the message.
void ExpectResourcesBack(const Resources& before, const std::string& what, int timeoutMs = 5000);

} // namespace support
