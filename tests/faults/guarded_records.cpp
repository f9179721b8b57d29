// The process-wide records of store/records.cpp, defined once more for the fault suite's own
// build of the program: each lies between guard regions of a known pattern, so that a write
// past the end (or before the start) of settings or names changes a guard, and a read past
// the end of names meets non-zero units that would show up as a label.
#include "guard.h"

#include <stddef.h>
#include <stdint.h>

#include "store/records.h"

namespace {

const int guardBytes = 512;

} // namespace

// One block, so the guards sit right against the records whatever the linker does with
// sections; the records' symbols are placed inside it below.
extern "C" {
struct GuardedRecords {
    BYTE beforeSettings[guardBytes];
    Settings settings;
    BYTE afterSettings[guardBytes - sizeof(Settings)];
    wchar_t names[namesUnits];
    BYTE afterNames[guardBytes];
    WorkerControl worker;
    HWND dialogWindow;
    BYTE afterRecords[64];
};
__attribute__((aligned(64))) GuardedRecords guardedRecords;
}

static_assert(offsetof(GuardedRecords, settings) == 512, "settings symbol below");
static_assert(offsetof(GuardedRecords, names) == 1024, "names symbol below");
static_assert(offsetof(GuardedRecords, worker) == 1024 + 8192 + 512, "worker symbol below");
static_assert(offsetof(GuardedRecords, dialogWindow) == 1024 + 8192 + 512 + 24, "dialogWindow symbol below");

// The program's code refers to settings, names, worker and dialogWindow by these plain names.
asm(".globl settings\n"
    ".set settings, guardedRecords+512\n"
    ".globl names\n"
    ".set names, guardedRecords+1024\n"
    ".globl worker\n"
    ".set worker, guardedRecords+9728\n"
    ".globl dialogWindow\n"
    ".set dialogWindow, guardedRecords+9752\n");

namespace guard {

static void Fill(BYTE* at, size_t size) {
    for (size_t i = 0; i < size; ++i) at[i] = pattern;
}

void Arm() {
    GuardedRecords& g = guardedRecords;
    Fill(g.beforeSettings, sizeof g.beforeSettings);
    Fill(g.afterSettings, sizeof g.afterSettings);
    Fill(g.afterNames, sizeof g.afterNames);
    Fill(g.afterRecords, sizeof g.afterRecords);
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
    Check("guard before settings", g.beforeSettings, sizeof g.beforeSettings, &damage);
    Check("guard between settings and names", g.afterSettings, sizeof g.afterSettings, &damage);
    Check("guard after names", g.afterNames, sizeof g.afterNames, &damage);
    Check("guard after worker and dialogWindow", g.afterRecords, sizeof g.afterRecords, &damage);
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
    return Address(&settings) == base + offsetof(GuardedRecords, settings) &&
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
