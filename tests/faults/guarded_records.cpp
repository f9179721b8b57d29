// The process-wide records of store/records.cpp, defined once more for the fault suite's own
// build of the program. names ends right at a page that allows no access at all, so reading or
// writing even one unit past its end ends the process; settings, worker and dialogWindow lie
// between guard regions of a known pattern, so that a write past them changes a guard.
#include "guard.h"

#include <stddef.h>
#include <stdint.h>

#include "store/records.h"

// One block of four pages, so the guards sit right against the records whatever the linker
// does with sections; the records' symbols are placed inside it below.
//   page 0: guard, worker, dialogWindow, guard, settings, guard
//   pages 1 and 2: names
//   page 3: no access
extern "C" {
struct GuardedRecords {
    BYTE beforeWorker[1024];
    WorkerControl worker;
    HWND dialogWindow;
    BYTE afterRecords[3584 - 1024 - sizeof(WorkerControl) - sizeof(HWND)];
    Settings settings;
    BYTE afterSettings[4096 - 3584 - sizeof(Settings)];
    wchar_t names[namesUnits];
    BYTE noAccess[4096];
};
__attribute__((aligned(4096))) GuardedRecords guardedRecords;
}

static_assert(offsetof(GuardedRecords, worker) == 1024, "worker symbol below");
static_assert(offsetof(GuardedRecords, dialogWindow) == 1064, "dialogWindow symbol below");
static_assert(offsetof(GuardedRecords, settings) == 3584, "settings symbol below");
static_assert(offsetof(GuardedRecords, names) == 4096, "names symbol below");
static_assert(offsetof(GuardedRecords, noAccess) == 12288, "names ends at a page");

// The program's code refers to settings, names, worker and dialogWindow by these plain names.
asm(".globl worker\n"
    ".set worker, guardedRecords+1024\n"
    ".globl dialogWindow\n"
    ".set dialogWindow, guardedRecords+1064\n"
    ".globl settings\n"
    ".set settings, guardedRecords+3584\n"
    ".globl names\n"
    ".set names, guardedRecords+4096\n");

namespace guard {

static void Fill(BYTE* at, size_t size) {
    for (size_t i = 0; i < size; ++i) at[i] = pattern;
}

static bool pageClosed = false;

void Arm() {
    GuardedRecords& g = guardedRecords;
    Fill(g.beforeWorker, sizeof g.beforeWorker);
    Fill(g.afterRecords, sizeof g.afterRecords);
    Fill(g.afterSettings, sizeof g.afterSettings);
    if (!pageClosed) {
        DWORD old;
        pageClosed = VirtualProtect(g.noAccess, sizeof g.noAccess, PAGE_NOACCESS, &old) != 0;
    }
}

bool PageClosed() {
    if (!pageClosed) return false;
    MEMORY_BASIC_INFORMATION info = {};
    if (!VirtualQuery(guardedRecords.noAccess, &info, sizeof info)) return false;
    return info.Protect == PAGE_NOACCESS &&
           reinterpret_cast<BYTE*>(info.BaseAddress) == guardedRecords.noAccess;
}

static void Check(const char* what, const BYTE* at, size_t size, std::string* damage) {
    for (size_t i = 0; i < size; ++i)
        if (at[i] != pattern) {
            *damage += std::string(what) + " changed at byte " + std::to_string(i) + "; ";
            return;
        }
}

std::string Damage() {
    const GuardedRecords& g = guardedRecords;
    std::string damage;
    Check("guard before worker", g.beforeWorker, sizeof g.beforeWorker, &damage);
    Check("guard between dialogWindow and settings", g.afterRecords, sizeof g.afterRecords, &damage);
    Check("guard between settings and names", g.afterSettings, sizeof g.afterSettings, &damage);
    if (!PageClosed()) damage += "the page after names is open; ";
    return damage;
}

// Compared as numbers read through volatile: the compiler takes distinct objects to have
// distinct addresses and would fold a plain comparison.
static uintptr_t Address(const void* at) {
    volatile uintptr_t value = reinterpret_cast<uintptr_t>(at);
    return value;
}

bool SymbolsInside() {
    const uintptr_t base = Address(&guardedRecords);
    return base % 4096 == 0 && Address(&settings) == base + offsetof(GuardedRecords, settings) &&
           Address(names) == base + offsetof(GuardedRecords, names) &&
           Address(&worker) == base + offsetof(GuardedRecords, worker) &&
           Address(&dialogWindow) == base + offsetof(GuardedRecords, dialogWindow);
}

BYTE* After(const void* record, size_t size) {
    return reinterpret_cast<BYTE*>(Address(record) + size);
}

void ResetRecords() {
    settings = Settings{};
    for (int i = 0; i < namesUnits; ++i) names[i] = 0;
}

} // namespace guard
