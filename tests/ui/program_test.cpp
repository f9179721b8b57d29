// quarn.exe as a user starts it, against the simulated controller's default profile on the far end
// of COM1: read from outside (window texts, the list views of another process), closed with Esc.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "support/dialog.h"
#include "support/program_process.h"
#include "support/registry.h"
#include "support/text.h"
#include "support/wait.h"
#include "store/records.h"

namespace {

using support::WaitUntil;

// Wide form of the path, because CreateFileW in the import test takes wide strings; the process
// test hands QUARN_EXE to ProgramProcess directly.
std::wstring ExePath() {
    return support::Widen(support::HostPath(QUARN_EXE));
}

// A failed load is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The profile still comes back, so the caller checks that it has parameters before relying
// on it.
sim::Profile DefaultFile() {
    sim::Profile profile;
    std::string error;
    EXPECT_TRUE(
        sim::LoadProfile(support::HostPath(QUARN_SOURCE_DIR "/sim/profiles/default.txt"), profile, &error))
        << error;
    return profile;
}

// SendInput feeds the system's input queue rather than a given window, so the keys go to whatever
// is in the foreground: the program has to be brought there first. Press and release go in one
// call, so no other input can come between them.
void PressKey(WORD key) {
    INPUT input[2] = {};
    input[0].type = input[1].type = INPUT_KEYBOARD;
    input[0].ki.wVk = input[1].ki.wVk = key;
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, input, sizeof(INPUT));
}

TEST(ShippedProgram, ShowsTheDeviceAndPollsItsValues) {
    support::ResetRegistry();
    sim::Profile profile = DefaultFile();
    ASSERT_FALSE(profile.params.empty());
    // The device is listening before the program starts, so the program's first connection finds
    // it.
    sim::Device device(profile);
    ASSERT_TRUE(device.Start(L"COM21"));
    support::ProgramProcess program(QUARN_EXE);
    ASSERT_NE(program.window(), nullptr);

    EXPECT_TRUE(WaitUntil([&] { return program.ItemText(IDC_DEVICE) == support::Widen(profile.name); }))
        << "name field: " << support::Narrow(program.ItemText(IDC_DEVICE));
    const int params = int(profile.params.size()), values = int(profile.values.size());
    // The row count alone would let the checks below read cells that are still blank, so the last
    // row's value must have arrived too.
    ASSERT_TRUE(WaitUntil([&] {
        return program.RowCount(IDC_PARAMS) == params && program.CellText(IDC_PARAMS, params - 1, 1) != L"";
    }));
    for (int row = 0; row < params; ++row) {
        const sim::Param& p = profile.params[row];
        EXPECT_EQ(program.CellText(IDC_PARAMS, row, 0), std::to_wstring(row + 1))
            << "numbered: no stored labels";
        EXPECT_EQ(program.CellText(IDC_PARAMS, row, 1), std::to_wstring(p.value)) << "row " << row;
        EXPECT_EQ(program.CellText(IDC_PARAMS, row, 2), std::to_wstring(p.min)) << "row " << row;
        EXPECT_EQ(program.CellText(IDC_PARAMS, row, 3), std::to_wstring(p.max)) << "row " << row;
    }
    ASSERT_TRUE(WaitUntil([&] { return program.RowCount(IDC_VALUES) == values; }));
    // A moving value (the axis position goes back and forth) shows different numbers over time.
    int moving = -1;
    // With several such values the last one is taken; -1 remains if there is none.
    for (int row = 0; row < values; ++row)
        if (profile.values[row].motion.kind == sim::Motion::triangle) moving = row;
    ASSERT_GE(moving, 0) << "the default profile has an axis that moves";
    std::vector<std::wstring> seen;
    // Only a change from the previous reading is kept: 5, 5, 6, 5 gives 5, 6, 5, which is enough.
    // The wait's result is ignored because the size check below reports a timeout.
    WaitUntil([&] {
        std::wstring now = program.CellText(IDC_VALUES, moving, 1);
        if (!now.empty() && (seen.empty() || seen.back() != now)) seen.push_back(now);
        return seen.size() >= 3;
    });
    EXPECT_GE(seen.size(), 3u) << "the values table changes while the program polls";
    // A question mark is what the table shows for a value whose read failed.
    for (const auto& text : seen) EXPECT_NE(text, L"?");

    // Real keys: Enter does nothing, Esc closes.
    ASSERT_TRUE(WaitUntil([&] {
        // Windows may refuse a request for the foreground, so it is repeated until it holds.
        SetForegroundWindow(program.window());
        return GetForegroundWindow() == program.window();
    }));
    // Enter has to come before Esc, which ends the process.
    PressKey(VK_RETURN);
    EXPECT_EQ(program.ExitCode(700), DWORD(STILL_ACTIVE)) << "Enter does not close the dialog";
    PressKey(VK_ESCAPE);
    EXPECT_EQ(program.ExitCode(), 0u);
    // Read after the exit, because the program stores its record when it closes.
    auto config = support::ReadValue(L"config");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->data.size(), 18u);
    EXPECT_TRUE(support::ReadValue(support::Widen(profile.name).c_str()).has_value())
        << "the labels of the device";
    support::ResetRegistry();
}

// The executable's import table, read from the file: the six system DLLs the program is built on,
// and from msvcrt only its two formatting routines (no C run-time start-up, no heap).
TEST(ShippedProgram, ImportsOnlyItsSystemDlls) {
    HANDLE file =
        CreateFileW(ExePath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::vector<BYTE> image(GetFileSize(file, nullptr));
    DWORD read = 0;
    ReadFile(file, image.data(), DWORD(image.size()), &read, nullptr);
    CloseHandle(file);
    ASSERT_EQ(read, image.size());
    auto at = [&](DWORD offset) { return image.data() + offset; };
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(at(0));
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(at(dos->e_lfanew));
    // The 64-bit headers place the data directories differently from the 32-bit ones, so the
    // format is checked before anything behind this field is read.
    ASSERT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    // Addresses in the headers are relative to the loaded image, but the buffer holds the file as
    // it lies on disk. With a section at address 0x2000 and raw data at 0x800, 0x2010 becomes
    // 0x810. Zero means that no section holds the address; it cannot be mistaken for a result, as
    // the DOS header is there.
    auto fileOffset = [&](DWORD rva) -> DWORD {
        for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i)
            if (rva >= sections[i].VirtualAddress &&
                rva < sections[i].VirtualAddress + sections[i].Misc.VirtualSize)
                return rva - sections[i].VirtualAddress + sections[i].PointerToRawData;
        return 0;
    };
    DWORD importRva = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    ASSERT_NE(fileOffset(importRva), 0u);
    std::vector<std::string> dlls, crt;
    // The descriptors have no count: the array ends with a zeroed one, recognised by its Name.
    for (auto entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(at(fileOffset(importRva)));
         entry->Name; ++entry) {
        std::string dll = reinterpret_cast<const char*>(at(fileOffset(entry->Name)));
        // DLL names are case-insensitive and linkers spell them differently.
        for (char& c : dll) c = char(toupper(c));
        dlls.push_back(dll);
        if (dll != "MSVCRT.DLL") continue;
        // Some linkers leave the first table out; in a file not yet loaded, FirstThunk still
        // refers to the same names.
        DWORD thunks = entry->OriginalFirstThunk ? entry->OriginalFirstThunk : entry->FirstThunk;
        for (auto thunk = reinterpret_cast<const ULONGLONG*>(at(fileOffset(thunks))); *thunk; ++thunk)
            crt.push_back(reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(at(fileOffset(DWORD(*thunk))))->Name);
    }
    // Import order is the linker's choice, so both lists are sorted before the exact comparison,
    // which fails on an extra import as well as on a lost one.
    std::sort(dlls.begin(), dlls.end());
    std::sort(crt.begin(), crt.end());
    EXPECT_EQ(dlls, (std::vector<std::string>{"ADVAPI32.DLL", "COMCTL32.DLL", "KERNEL32.DLL", "MSVCRT.DLL",
                                              "SETUPAPI.DLL", "USER32.DLL"}));
    EXPECT_EQ(crt, (std::vector<std::string>{"_snwprintf", "swscanf"}));
}

} // namespace
