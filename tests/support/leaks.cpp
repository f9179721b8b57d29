#include "support/leaks.h"

#include <gtest/gtest.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>

#include "support/counters.h"
#include "support/dialog.h"

namespace support {

namespace {

using QueryObject = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// "Event", "File", "Key", ... for a handle of this process.
std::string HandleType(HANDLE handle) {
    auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    if (!query) return "?";
    alignas(8) BYTE buffer[1024] = {};
    if (query(handle, 2, buffer, sizeof buffer - 2, nullptr) < 0) return "?";
    // OBJECT_TYPE_INFORMATION starts with the type's name as a UNICODE_STRING.
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
    std::string text;
    for (USHORT i = 0; i < name->Length / 2; ++i) text += char(name->Buffer[i]);
    return text;
}

} // namespace

Resources MeasureResources() {
    // Count and types from one look at the handle table, so that they agree.
    std::vector<HANDLE> open;
    OpenHandles(&open);
    Resources now{long(open.size()), ThreadCount(), {}, open};
    for (HANDLE handle : open) ++now.types[HandleType(handle)];
    return now;
}

void ExpectResourcesBack(const Resources& before, const std::string& what, int timeoutMs) {
    Resources now;
    auto back = [&] {
        now = MeasureResources();
        for (const auto& [type, count] : now.types) {
            auto was = before.types.find(type);
            if (count > (was == before.types.end() ? 0 : was->second)) return false;
        }
        return now.handles <= before.handles && now.threads <= before.threads;
    };
    if (PumpUntil(back, timeoutMs)) return;
    // By type, since a value closed meanwhile may have been given to a new handle.
    std::map<std::string, int> types = now.types;
    for (const auto& [type, count] : before.types) types[type] -= count;
    std::string left;
    int extra = 0;
    for (const auto& [type, count] : types)
        if (count > 0) {
            left += " " + type + " " + std::to_string(count);
            extra += count;
        }
    // New events said more of. The program's only event is the stop event, manual-reset and
    // signalled once stopped; the run-times' lock events reset by themselves.
    using QueryEvent = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    auto queryEvent = reinterpret_cast<QueryEvent>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryEvent")));
    bool stopEventLike = false;
    for (HANDLE handle : now.open) {
        if (std::find(before.open.begin(), before.open.end(), handle) != before.open.end()) continue;
        if (HandleType(handle) != "Event" || !queryEvent) continue;
        struct {
            ULONG type; // 0: manual reset, 1: auto reset
            LONG state;
        } info = {};
        if (queryEvent(handle, 0, &info, sizeof info, nullptr) >= 0) {
            char line[96];
            snprintf(line, sizeof line, "; new event %p: %s reset, %s", handle,
                     info.type == 0 ? "manual" : "auto", info.state ? "signalled" : "not signalled");
            left += line;
            stopEventLike = stopEventLike || info.type == 0;
        }
    }
    // The C and threads run-times of the test program create a lock's event the first time two
    // threads contend for it, and keep it for the process's life; seen once per run at most,
    // in any piece of work. One such event, auto-reset and with no thread left over, is let pass
    // once per run; a leak of the program's shows again in the work after.
    static bool runtimeEventSeen = false;
    if (!runtimeEventSeen && extra == 1 && types["Event"] == 1 && !stopEventLike &&
        now.threads <= before.threads && !::testing::Test::HasFailure()) {
        runtimeEventSeen = true;
        printf("note: %s: one event more than before, let pass once:%s\n", what.c_str(), left.c_str());
        return;
    }
    // Under Wine the first failed assertion of a process opens a thread and a few handles of its
    // own (OutputDebugString among them), so after another failure these may be its doing.
    const char* note =
        ::testing::Test::HasFailure() ? " (after an earlier failure: may be the failure report's)" : "";
    EXPECT_TRUE(left.empty() && now.handles <= before.handles)
        << what << ": handles left open:" << left << " (" << now.handles << " now, " << before.handles
        << " before)" << note;
    EXPECT_LE(now.threads, before.threads) << what << ": threads left running" << note;
}

} // namespace support
