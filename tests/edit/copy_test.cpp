// Rows copied out of the program's running dialog with real mouse and keyboard input: Ctrl+C puts
// the selected rows on the clipboard as tab-separated text under the column titles, Ctrl+A
// selects every row, an empty selection leaves the clipboard alone, an open editor keeps its own
// keys, and the device hears nothing but polling meanwhile. F5 reads the device anew.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/connection.h"
#include "sim/sim.h"
#include "support/dialog.h"
#include "support/input.h"
#include "support/registry.h"
#include "support/running_dialog.h"
#include "support/wait.h"
#include "ui/main_dialog.h"

using namespace support;

namespace {

const char* const profileText = R"(
name "KT-2 Tisch"
param8  Modus min 0  max 3    value 1
param16 Hub   min 0  max 2500 value 1800
param16 Tempo min 10 max 3000 value 1200
value8  Zustand const 1
value16 Strom   const 900
)";
const wchar_t* const deviceName = L"KT-2 Tisch";

void WithKeyHeld(WORD held, const std::function<void()>& input) {
    INPUT in = {};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = held;
    SendInput(1, &in, sizeof in);
    Pause();
    input();
    in.ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(1, &in, sizeof in);
    Pause();
}

// The clipboard's Unicode text; "<none>" when it holds none, "<busy>" when it cannot be opened.
std::wstring ClipboardText() {
    if (!OpenClipboard(nullptr)) return L"<busy>";
    std::wstring text = L"<none>";
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (const wchar_t* units = data ? static_cast<const wchar_t*>(GlobalLock(data)) : nullptr) {
        text = units;
        GlobalUnlock(data);
    }
    CloseClipboard();
    return text;
}

void SetClipboardText(const std::wstring& text) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    memcpy(GlobalLock(block), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(block);
    EXPECT_NE(SetClipboardData(CF_UNICODETEXT, block), nullptr);
    CloseClipboard();
}

POINT RowPoint(HWND table, int row, int column) {
    RECT r = {};
    r.top = column;
    r.left = column ? LVIR_BOUNDS : LVIR_LABEL;
    SendMessageW(table, LVM_GETSUBITEMRECT, row, reinterpret_cast<LPARAM>(&r));
    return ToScreen(table, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

std::vector<int> SelectedRows(HWND table) {
    std::vector<int> rows;
    for (int row = -1; (row = int(SendMessageW(table, LVM_GETNEXTITEM, WPARAM(row), LVNI_SELECTED))) >= 0;)
        rows.push_back(row);
    return rows;
}

const std::wstring paramTitles = L"Name\tWert\tMinimum\tMaximum\r\n";
const std::wstring modus = L"Modus\t1\t0\t3\r\n", hub = L"Hub\t1800\t0\t2500\r\n",
                   tempo = L"Tempo\t1200\t10\t3000\r\n";

class Copying : public ::testing::Test {
  protected:
    sim::Device device;
    HWND params = nullptr, values = nullptr;
    size_t mark = 0;
    void SetUp() override {
        ResetProgramState();
        // The labels a user gave the rows, as the program stores them under the device's name.
        std::vector<BYTE> labels = MultiString({L"Modus", L"Hub", L"Tempo", L"Zustand", L"Strom"});
        WriteValue(deviceName, REG_MULTI_SZ, labels.data(), DWORD(labels.size()));
        sim::Profile profile;
        std::string error;
        ASSERT_TRUE(sim::ParseProfile(profileText, profile, &error)) << error;
        device.SetProfile(profile);
        ASSERT_TRUE(device.Start(L"COM21"));
    }
    void TearDown() override {
        device.Stop();
        ResetProgramState();
    }
    // The dialog in front, polling, with both tables filled and labelled.
    void Ready(HWND dialog) {
        ASSERT_NE(dialog, nullptr);
        params = GetDlgItem(dialog, IDC_PARAMS);
        values = GetDlgItem(dialog, IDC_VALUES);
        ASSERT_TRUE(WaitUntil([&] { return device.CurrentPhase() == sim::Phase::polling; }, 20000));
        ASSERT_TRUE(WaitUntil([&] { return CellText(values, 1, 1) == L"900"; }));
        ASSERT_EQ(CellText(params, 2, 0), L"Tempo");
        SetWindowPos(dialog, HWND_TOP, 40, 30, 0, 0, SWP_NOSIZE);
        SetForegroundWindow(dialog);
        // Keys go to the foreground window.
        ASSERT_TRUE(WaitUntil([&] { return GetForegroundWindow() == dialog; }, 5000)) << "not in front";
        mark = device.Log().size();
    }
    // Presses Ctrl+C and waits until the clipboard holds something other than before.
    std::wstring Copy(const std::wstring& before) {
        support::Chord(VK_CONTROL, 'C');
        WaitUntil([&] {
            std::wstring now = ClipboardText();
            return now != before && now != L"<busy>";
        });
        return ClipboardText();
    }
    void ExpectOnlyPolling() {
        std::vector<sim::LogEntry> log = device.Log();
        for (size_t i = mark; i < log.size(); ++i)
            EXPECT_EQ(log[i].phase, sim::Phase::polling)
                << "request " << i << ": " << sim::FormatLogEntry(log[i]);
    }
};

TEST_F(Copying, SelectedRowsCopyAsTabSeparatedLinesUnderTheTitles) {
    RunningDialog dialog(MainDialogProc);
    ASSERT_NO_FATAL_FAILURE(Ready(dialog.window()));
    ASSERT_NO_FATAL_FAILURE(SetClipboardText(L"vorher"));

    // Mouse: a click and a Ctrl+click pick rows 0 and 2 of the parameters.
    Click(RowPoint(params, 0, 0));
    // The pointer is moved before Ctrl goes down: under Wine a pointer motion takes the X
    // server's modifiers, which know nothing of keys that SendInput pressed.
    MoveTo(RowPoint(params, 2, 2));
    WithKeyHeld(VK_CONTROL, [] {
        Press();
        Release();
    });
    ASSERT_TRUE(WaitUntil([&] {
        return SelectedRows(params) == std::vector<int>{0, 2};
    })) << ::testing::PrintToString(SelectedRows(params));
    EXPECT_EQ(Copy(L"vorher"), paramTitles + modus + tempo);
    EXPECT_EQ(SelectedRows(params), (std::vector<int>{0, 2})) << "copying changes no selection";

    // Keyboard: Shift+Down from the first value row takes both; the values table has two columns.
    Click(RowPoint(values, 0, 0));
    WithKeyHeld(VK_SHIFT, [] { Key(VK_DOWN); });
    ASSERT_TRUE(WaitUntil([&] { return SelectedRows(values) == std::vector<int>{0, 1}; }));
    EXPECT_EQ(Copy(paramTitles + modus + tempo), L"Name\tWert\r\nZustand\t1\r\nStrom\t900\r\n");

    // Ctrl+A selects every row of the table that has the focus, and Ctrl+C copies them all.
    Click(RowPoint(params, 1, 1));
    ASSERT_TRUE(WaitUntil([&] { return SelectedRows(params) == std::vector<int>{1}; }));
    support::Chord(VK_CONTROL, 'A');
    ASSERT_TRUE(WaitUntil([&] { return SelectedRows(params) == std::vector<int>{0, 1, 2}; }));
    EXPECT_EQ(SelectedRows(values), (std::vector<int>{0, 1})) << "the other table is left as it was";
    EXPECT_EQ(Copy(L"Name\tWert\r\nZustand\t1\r\nStrom\t900\r\n"), paramTitles + modus + hub + tempo);

    // The copy is the table as it shows now: an edited label, a tab in it made a blank so that
    // the columns stay in place.
    SetLabel(params, 1, L"Hub\tachse");
    EXPECT_EQ(Copy(paramTitles + modus + hub + tempo),
              paramTitles + modus + L"Hub achse\t1800\t0\t2500\r\n" + tempo);
    ExpectOnlyPolling();
}

TEST_F(Copying, AnEmptySelectionLeavesTheClipboardAsItWas) {
    RunningDialog dialog(MainDialogProc);
    ASSERT_NO_FATAL_FAILURE(Ready(dialog.window()));
    ASSERT_NO_FATAL_FAILURE(SetClipboardText(L"vorher"));
    // A click below the rows selects none and gives the table the focus.
    RECT client = {};
    GetClientRect(params, &client);
    Click(ToScreen(params, client.right / 2, client.bottom - 10));
    ASSERT_TRUE(WaitUntil([&] { return SelectedRows(params).empty() && dialog.Focus() == params; }));
    support::Chord(VK_CONTROL, 'C');
    // Input is taken in order: once the click after Ctrl+C has selected its row, Ctrl+C is done.
    Click(RowPoint(params, 1, 0));
    ASSERT_TRUE(WaitUntil([&] { return SelectedRows(params) == std::vector<int>{1}; }));
    EXPECT_EQ(ClipboardText(), L"vorher");
}

// With an editor open the keys are the editor's: Ctrl+C copies its selected text, Ctrl+A selects
// no rows.
TEST_F(Copying, AnOpenEditorKeepsItsOwnKeys) {
    RunningDialog dialog(MainDialogProc);
    ASSERT_NO_FATAL_FAILURE(Ready(dialog.window()));
    struct Case {
        const char* what;
        std::function<void()> open;
        std::wstring text;
    };
    const Case cases[] = {
        {"the label editor",
         [&] {
             Click(RowPoint(params, 1, 2));
             SendMessageW(params, LVM_EDITLABELW, 1, 0);
         },
         L"Hub"},
        {"the value editor", [&] { DoubleClick(RowPoint(params, 2, 1)); }, L"1200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(SetClipboardText(L"vorher"));
        c.open();
        ASSERT_TRUE(
            WaitUntil([&] { return FindWindowExW(params, nullptr, L"Edit", nullptr) != nullptr; }, 3000));
        HWND editor = FindWindowExW(params, nullptr, L"Edit", nullptr);
        ASSERT_TRUE(WaitUntil([&] { return dialog.Focus() == editor; }, 3000));
        std::vector<int> selected = SelectedRows(params);
        EXPECT_EQ(Copy(L"vorher"), c.text);
        support::Chord(VK_CONTROL, 'A');
        Key(VK_ESCAPE);
        ASSERT_TRUE(
            WaitUntil([&] { return FindWindowExW(params, nullptr, L"Edit", nullptr) == nullptr; }, 3000));
        EXPECT_EQ(SelectedRows(params), selected) << "Ctrl+A stayed in the editor";
        EXPECT_TRUE(IsWindowVisible(dialog.window()));
    }
    ExpectOnlyPolling();
}

// F5 in either table or in the port box starts a new connection on the port in use, as a port
// change to the same port does: the labels typed meanwhile are stored first and come back. In an
// open editor F5 is the editor's and does nothing.
using Rereading = Copying;

size_t Handshakes(const sim::Device& device) {
    size_t count = 0;
    for (const sim::LogEntry& entry : device.Log())
        if (entry.request == 0xD6) ++count;
    return count;
}

TEST_F(Rereading, F5InATableOrThePortBoxReadsTheDeviceAnewAndAnEditorKeepsIt) {
    RunningDialog dialog(MainDialogProc);
    Ready(dialog.window());
    HWND box = dialog.Item(IDC_PORTS);
    struct Case {
        const char* what;
        std::function<void()> focus;
        HWND focused;
    };
    const Case cases[] = {
        {"the parameters table", [&] { Click(RowPoint(params, 0, 0)); }, params},
        {"the values table", [&] { Click(RowPoint(values, 1, 0)); }, values},
        {"the port box", [&] { PostMessageW(dialog.window(), WM_NEXTDLGCTL, WPARAM(box), TRUE); }, box},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLabel(values, 0, std::wstring(L"Lage ") + std::wstring(c.what, c.what + strlen(c.what)));
        const std::wstring typed = CellText(values, 0, 0);
        c.focus();
        ASSERT_TRUE(WaitUntil([&] { return dialog.Focus() == c.focused; }, 5000));
        const DWORD before = worker.threadId;
        const size_t greeted = Handshakes(device);
        Key(VK_F5);
        ASSERT_TRUE(WaitUntil([&] { return worker.threadId != before && Handshakes(device) > greeted; }))
            << "a new connection greets the device";
        ASSERT_TRUE(WaitUntil([&] {
            return device.CurrentPhase() == sim::Phase::polling && CellText(values, 1, 1) == L"900";
        })) << "and polls it";
        EXPECT_EQ(CellText(values, 0, 0), typed) << "the label typed before F5";
        EXPECT_EQ(CellText(params, 2, 0), L"Tempo");
        EXPECT_EQ(dialog.ItemText(IDC_DEVICE), deviceName);
        EXPECT_EQ(dialog.SelectedPort(), L"COM1");
    }

    // An editor open: F5 goes to it, and the connection is the same one.
    const std::function<void()> editors[] = {
        [&] {
            Click(RowPoint(params, 1, 2));
            SendMessageW(params, LVM_EDITLABELW, 1, 0);
        },
        [&] { DoubleClick(RowPoint(params, 2, 1)); },
    };
    for (const auto& open : editors) {
        SCOPED_TRACE(&open == &editors[0] ? "the label editor" : "the value editor");
        open();
        ASSERT_TRUE(
            WaitUntil([&] { return FindWindowExW(params, nullptr, L"Edit", nullptr) != nullptr; }, 3000));
        HWND editor = FindWindowExW(params, nullptr, L"Edit", nullptr);
        ASSERT_TRUE(WaitUntil([&] { return dialog.Focus() == editor; }, 3000));
        const DWORD before = worker.threadId;
        const size_t greeted = Handshakes(device);
        mark = device.Log().size();
        Key(VK_F5);
        Key(VK_ESCAPE);
        ASSERT_TRUE(
            WaitUntil([&] { return FindWindowExW(params, nullptr, L"Edit", nullptr) == nullptr; }, 3000));
        // Input is taken in order: once Esc has closed the editor, F5 is done with.
        ASSERT_TRUE(device.WaitForRequests(device.Log().size() + 20, 10000));
        EXPECT_EQ(worker.threadId, before);
        EXPECT_EQ(Handshakes(device), greeted);
        ExpectOnlyPolling();
    }
}

} // namespace
