// The real dialog procedure run as the program runs it, DialogBoxParamW on a thread of the test,
// with the simulated controller on the far end of the cables: start-up from a fresh or a stored
// record, closing, port changes, and what reaches the registry.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/serial.h"
#include "portreg.h"
#include "support/adapter.h"
#include "sim/sim.h"
#include "support/dialog.h"
#include "support/geometry.h"
#include "support/import_hook.h"
#include "support/input.h"
#include "support/leaks.h"
#include "support/ports.h"
#include "support/registry.h"
#include "support/running_dialog.h"
#include "support/text.h"
#include "ui/main_dialog.h"

namespace {

using namespace std::chrono_literals;
using support::Placement;
using support::RectText;
using support::RunningDialog;
using support::SameRect;
using support::TemplateRect;
using support::WaitUntil;
using support::WindowRect;

std::wstring ShownName(const sim::Profile& profile) {
    return support::ShownName(profile.name);
}

Settings StoredRecord() {
    return support::StoredRecord().value_or(Settings{});
}

// The right edge of the "Parameter" group box in the dialog's client coordinates.
int Splitter(HWND dialog) {
    RECT r = WindowRect(GetWindow(GetDlgItem(dialog, IDC_PARAMS), GW_HWNDPREV));
    POINT p = {r.right, r.top};
    ScreenToClient(dialog, &p);
    return p.x;
}

// Past the program's watch for a restore that nobody asked for (with room for a slow machine):
// what the placement is then, it stays.
void PastTheRestoreWatch() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * watchMilliseconds));
}

class MainDialog : public support::FreshProgramState {};

bool FirstRequestIsHandshake(const sim::Device& device) {
    if (!device.WaitForRequests(1, 10000)) return false;
    return device.Requests().front() == 0xD6;
}

TEST_F(MainDialog, FirstRunOpensAtTheTemplateAndTalksToCom1) {
    sim::Device device;
    ASSERT_TRUE(device.Start(L"COM21"));
    RECT templateRect = TemplateRect();
    RunningDialog dialog;
    ASSERT_TRUE(dialog.Shown());

    EXPECT_TRUE(SameRect(WindowRect(dialog.window()), templateRect))
        << RectText(WindowRect(dialog.window())) << " vs template " << RectText(templateRect);
    EXPECT_EQ(Placement(dialog.window()).showCmd, UINT(SW_SHOWNORMAL));

    // The columns' first-run widths and styles are the tables suite's business.
    EXPECT_EQ(support::ColumnWidths(dialog.Item(IDC_PARAMS)).size(), 4u);
    EXPECT_EQ(support::ColumnWidths(dialog.Item(IDC_VALUES)).size(), 2u);

    EXPECT_EQ(dialog.PortEntries(), (std::vector<std::wstring>{L"COM1", L"COM2"}));
    EXPECT_EQ(dialog.SelectedPort(), L"COM1");
    GUITHREADINFO gui = {};
    gui.cbSize = sizeof gui;
    ASSERT_TRUE(GetGUIThreadInfo(GetWindowThreadProcessId(dialog.window(), nullptr), &gui));
    EXPECT_EQ(gui.hwndFocus, dialog.Item(IDC_PORTS)) << "the first tab stop has the focus";
    EXPECT_TRUE(FirstRequestIsHandshake(device));
    EXPECT_TRUE(dialog.ShowsDevice(ShownName(sim::DefaultProfile())));

    dialog.Close();
    EXPECT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
}

// Esc stops the connection before anything else: when the name field is cleared at the end of the
// connection, the labels are in the registry and the record is not yet.
TEST_F(MainDialog, ClosingStopsTheConnectionThenStoresTheRecord) {
    sim::Device device;
    ASSERT_TRUE(device.Start(L"COM21"));
    const std::wstring name = ShownName(sim::DefaultProfile());
    RunningDialog dialog;
    ASSERT_TRUE(dialog.ShowsDevice(name));
    HWND params = dialog.Item(IDC_PARAMS);
    // Both tables filled: only then does the end of the connection store their labels.
    ASSERT_TRUE(WaitUntil(
        [&] { return support::RowCount(params) == 6 && support::RowCount(dialog.Item(IDC_VALUES)) == 4; }));

    static std::atomic<int> clears;
    static std::atomic<bool> labelsStored, recordStored;
    static WNDPROC original;
    clears = 0, labelsStored = false, recordStored = false;
    static std::wstring* valueName;
    std::wstring stored = name;
    valueName = &stored;
    original = (WNDPROC)SetWindowLongPtrW(
        dialog.Item(IDC_DEVICE), GWLP_WNDPROC,
        (LONG_PTR) + [](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (message == WM_SETTEXT && (!lParam || !*(const wchar_t*)lParam)) {
                ++clears;
                labelsStored = support::ReadValue(valueName->c_str()).has_value();
                recordStored = support::ReadValue(L"config").has_value();
            }
            return CallWindowProcW(original, window, message, wParam, lParam);
        });
    ASSERT_NE(original, nullptr);

    int splitter = Splitter(dialog.window());
    WINDOWPLACEMENT placement = Placement(dialog.window());
    std::vector<int> paramWidths = support::ColumnWidths(params),
                     valueWidths = support::ColumnWidths(dialog.Item(IDC_VALUES));
    dialog.Close();
    ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));

    EXPECT_EQ(clears.load(), 1);
    EXPECT_TRUE(labelsStored) << "the labels are saved when the connection stops";
    EXPECT_FALSE(recordStored) << "the record is saved after the connection has stopped";

    auto config = support::ReadValue(L"config");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->type, DWORD(REG_BINARY));
    ASSERT_EQ(config->data.size(), 18u);
    Settings record = StoredRecord();
    EXPECT_EQ(record.left, placement.rcNormalPosition.left);
    EXPECT_EQ(record.top, placement.rcNormalPosition.top);
    EXPECT_EQ(record.right, placement.rcNormalPosition.right);
    EXPECT_EQ(record.bottom, placement.rcNormalPosition.bottom);
    EXPECT_EQ(record.showCmd, SW_SHOWNORMAL);
    EXPECT_EQ(record.port, 0);
    EXPECT_EQ(record.splitter, splitter);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(record.paramWidths[i], uint8_t(paramWidths[i])) << "column " << i;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(record.valueWidths[i], uint8_t(valueWidths[i])) << "column " << i;
}

// A label being typed when the dialog ends is kept, however it ends: the editor is ended as Enter
// ends it and the label stored with the rest.
TEST_F(MainDialog, ALabelBeingTypedIsStoredAtEveryEnd) {
    enum How { closeBox, altF4, sessionEnd };
    struct Case {
        const char* what;
        How how;
    };
    const Case cases[] = {
        {"the close box", closeBox}, {"Alt+F4", altF4}, {"the end of the session", sessionEnd}};
    sim::Device device;
    ASSERT_TRUE(device.Start(L"COM21"));
    const std::wstring name = ShownName(sim::DefaultProfile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::ResetProgramState();
        device.Reset();
        RunningDialog dialog;
        ASSERT_TRUE(dialog.ShowsDevice(name));
        HWND params = dialog.Item(IDC_PARAMS);
        ASSERT_TRUE(WaitUntil([&] {
            return support::RowCount(params) == 6 && support::RowCount(dialog.Item(IDC_VALUES)) == 4;
        }));
        SetForegroundWindow(dialog.window());
        ASSERT_TRUE(WaitUntil([&] { return GetForegroundWindow() == dialog.window(); }, 5000))
            << "not in front";
        RECT cell = {};
        cell.left = LVIR_LABEL;
        SendMessageW(params, LVM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&cell));
        support::Click(support::ToScreen(params, (cell.left + cell.right) / 2, (cell.top + cell.bottom) / 2));
        PostMessageW(params, LVM_EDITLABELW, 1, 0);
        auto editor = [&] { return FindWindowExW(params, nullptr, L"Edit", nullptr); };
        ASSERT_TRUE(WaitUntil([&] { return editor() && dialog.Focus() == editor(); }, 5000)) << "no editor";
        support::Type("hub");
        ASSERT_TRUE(WaitUntil([&] { return support::WindowText(editor()) == L"hub"; }, 5000)) << "not typed";
        if (c.how == closeBox) PostMessageW(dialog.window(), WM_SYSCOMMAND, SC_CLOSE, 0);
        if (c.how == altF4) support::Chord(VK_MENU, VK_F4);
        if (c.how == sessionEnd) {
            DWORD_PTR answer = 0;
            EXPECT_NE(
                SendMessageTimeoutW(dialog.window(), WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 15000, &answer),
                0);
            EXPECT_NE(
                SendMessageTimeoutW(dialog.window(), WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 15000, &answer), 0);
        }
        ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0)) << "the dialog did not end";
        auto labels = support::StoredLabels(name.c_str());
        ASSERT_TRUE(labels.has_value()) << "no labels stored";
        ASSERT_EQ(labels->size(), 10u);
        EXPECT_EQ(labels->at(1), L"hub") << "the label being typed";
        EXPECT_EQ(labels->at(0), L"1");
    }
}

TEST_F(MainDialog, EnterDoesNotCloseTheDialog) {
    RunningDialog dialog;
    ASSERT_TRUE(dialog.Shown());
    PostMessageW(dialog.window(), WM_COMMAND, IDOK, 0);
    // Enter on the focused port box goes through the dialog manager as IDOK as well.
    PostMessageW(dialog.Item(IDC_PORTS), WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_FALSE(dialog.Ended(700).has_value());
    EXPECT_TRUE(IsWindow(dialog.window()));
    // Esc on the port box is IDCANCEL.
    PostMessageW(dialog.Item(IDC_PORTS), WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
}

TEST_F(MainDialog, StoredPlacementAndWidthsComeBack) {
    RECT moved = {};
    {
        RunningDialog first;
        ASSERT_TRUE(first.Shown());
        RECT r = WindowRect(first.window());
        SetWindowPos(first.window(), nullptr, 37, 21, r.right - r.left + 90, r.bottom - r.top + 40,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        moved = WindowRect(first.window());
        HWND params = first.Item(IDC_PARAMS);
        const int widths[4] = {40, 300, 256, 61};
        for (int i = 0; i < 4; ++i) SendMessageW(params, LVM_SETCOLUMNWIDTH, i, MAKELPARAM(widths[i], 0));
        SendMessageW(first.Item(IDC_VALUES), LVM_SETCOLUMNWIDTH, 0, MAKELPARAM(33, 0));
        first.Close();
        ASSERT_EQ(first.Ended(), std::optional<INT_PTR>(0));
    }
    Settings record = StoredRecord();
    EXPECT_EQ(std::vector<int>(record.paramWidths, record.paramWidths + 4),
              (std::vector<int>{40, 255, 255, 61}));
    EXPECT_EQ(record.left, moved.left);
    EXPECT_EQ(record.bottom, moved.bottom);

    RunningDialog next;
    ASSERT_TRUE(next.Shown());
    EXPECT_TRUE(SameRect(WindowRect(next.window()), moved))
        << RectText(WindowRect(next.window())) << " vs " << RectText(moved);
    EXPECT_EQ(support::ColumnWidths(next.Item(IDC_PARAMS)), (std::vector<int>{40, 255, 255, 61}));
    EXPECT_EQ(support::ColumnWidths(next.Item(IDC_VALUES))[0], 33);
}

// Closed maximized: the record holds the normal rectangle and the maximized show state, and the
// next start opens maximized with that rectangle behind it, also after the dialog box has begun
// to run (Wine's dialog box restores a dialog maximized in WM_INITDIALOG once it runs).
TEST_F(MainDialog, ClosedMaximizedOpensMaximized) {
    RECT normal = {};
    {
        RunningDialog first;
        ASSERT_TRUE(first.Shown());
        RECT r = WindowRect(first.window());
        SetWindowPos(first.window(), nullptr, 44, 33, r.right - r.left + 20, r.bottom - r.top + 10,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        normal = WindowRect(first.window());
        SendMessageW(first.window(), WM_SYSCOMMAND, SC_MAXIMIZE, 0);
        ASSERT_TRUE(IsZoomed(first.window()));
        first.Close();
        ASSERT_EQ(first.Ended(), std::optional<INT_PTR>(0));
    }
    Settings record = StoredRecord();
    EXPECT_EQ(record.showCmd, SW_SHOWMAXIMIZED);
    EXPECT_EQ(record.left, normal.left);
    EXPECT_EQ(record.top, normal.top);
    EXPECT_EQ(record.right, normal.right);
    EXPECT_EQ(record.bottom, normal.bottom);

    RunningDialog next;
    ASSERT_TRUE(next.Shown());
    PastTheRestoreWatch();
    EXPECT_TRUE(IsZoomed(next.window()));
    WINDOWPLACEMENT placement = Placement(next.window());
    EXPECT_EQ(placement.showCmd, UINT(SW_SHOWMAXIMIZED));
    EXPECT_TRUE(SameRect(placement.rcNormalPosition, normal)) << RectText(placement.rcNormalPosition);

    // The user restoring it afterwards is not undone (a re-applied placement would be posted
    // by the restore itself and seen within this pause).
    SendMessageW(next.window(), WM_SYSCOMMAND, SC_RESTORE, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(IsZoomed(next.window()));
    EXPECT_TRUE(SameRect(WindowRect(next.window()), normal)) << RectText(WindowRect(next.window()));
    // The close box is IDCANCEL too.
    PostMessageW(next.window(), WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(next.Ended(), std::optional<INT_PTR>(0));
}

// Closed minimized: it comes up minimized, also once the dialog box runs; the stored splitter
// waits for the first restore instead of being placed in an empty client area, and stays in the
// record if no restore comes; the restore shows the stored rectangle.
TEST_F(MainDialog, ClosedMinimizedKeepsTheSplitterForTheRestore) {
    int splitter = 0;
    {
        RunningDialog first;
        ASSERT_TRUE(first.Shown());
        // Wider than at start-up, so that the splitter has room to the right.
        RECT r = WindowRect(first.window());
        SetWindowPos(first.window(), nullptr, 0, 0, r.right - r.left + 120, r.bottom - r.top,
                     SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
        splitter = Splitter(first.window()) + 30;
        first.Close();
        ASSERT_EQ(first.Ended(), std::optional<INT_PTR>(0));
    }
    Settings record = StoredRecord();
    record.showCmd = SW_SHOWMINIMIZED;
    record.splitter = int16_t(splitter);
    support::StoreRecord(record);
    {
        RunningDialog minimized;
        ASSERT_TRUE(WaitUntil([&] { return minimized.window() && IsIconic(minimized.window()); }));
        PastTheRestoreWatch();
        EXPECT_TRUE(IsIconic(minimized.window()));
        minimized.Close();
        ASSERT_EQ(minimized.Ended(), std::optional<INT_PTR>(0));
    }
    EXPECT_EQ(StoredRecord().splitter, splitter) << "never restored: the stored position stays";
    EXPECT_EQ(StoredRecord().showCmd, SW_SHOWMINIMIZED);

    RunningDialog restored;
    ASSERT_TRUE(WaitUntil([&] { return restored.window() && IsIconic(restored.window()); }));
    PastTheRestoreWatch();
    SendMessageW(restored.window(), WM_SYSCOMMAND, SC_RESTORE, 0);
    ASSERT_TRUE(WaitUntil([&] { return !IsIconic(restored.window()); }));
    const RECT stored = {record.left, record.top, record.right, record.bottom};
    EXPECT_TRUE(SameRect(WindowRect(restored.window()), stored)) << RectText(WindowRect(restored.window()));
    EXPECT_EQ(Splitter(restored.window()), splitter);
    RECT params = WindowRect(restored.Item(IDC_PARAMS));
    EXPECT_GT(params.right - params.left, 0);
}

// Other ports: a stored port the box does not list is still tried first, a choice stores the
// entry's index (COM0 gives 255), and the box selects the stored port when it lists it.
class MainDialogPorts : public MainDialog {
  protected:
    void TearDown() override {
        EXPECT_TRUE(support::RestoreRigPorts());
        MainDialog::TearDown();
    }
};

TEST_F(MainDialogPorts, AbsentStoredPortIsTriedAndCom0Stores255) {
    // COM22 is the program's end of the second cable, but no Ports device names it.
    Settings record = {};
    record.port = 21;
    support::StoreRecord(record);
    sim::Device device;
    ASSERT_TRUE(device.Start(L"COM2"));
    ASSERT_TRUE(RegisterPort(L"COM0"));
    ASSERT_TRUE(RegisterPort(L"COM300"));
    {
        RunningDialog dialog;
        ASSERT_TRUE(dialog.Shown());
        EXPECT_EQ(dialog.PortEntries(), (std::vector<std::wstring>{L"COM1", L"COM2", L"COM0", L"COM300"}));
        EXPECT_EQ(dialog.SelectedPort(), L"") << "COM22 is not listed";
        EXPECT_TRUE(FirstRequestIsHandshake(device)) << "the stored port is tried all the same";
        EXPECT_TRUE(dialog.ShowsDevice(ShownName(sim::DefaultProfile())));

        // A change notice without a selection changes nothing: the connection goes on.
        size_t heard = device.Log().size();
        PostMessageW(dialog.window(), WM_COMMAND, MAKEWPARAM(IDC_PORTS, CBN_SELCHANGE),
                     (LPARAM)dialog.Item(IDC_PORTS));
        EXPECT_TRUE(device.WaitForRequests(heard + 20, 5000));
        EXPECT_EQ(dialog.ItemText(IDC_DEVICE), ShownName(sim::DefaultProfile()));
        EXPECT_EQ(settings.port, 21);
        for (const sim::LogEntry& entry : device.Log()) EXPECT_NE(entry.afterIdleReset, true);

        // Above 256 the index keeps its low 8 bits: COM300 is stored as 43.
        ASSERT_TRUE(dialog.ChoosePort(L"COM300"));
        EXPECT_TRUE(dialog.ShowsDevice(L""));
        EXPECT_TRUE(WaitUntil([] { return settings.port == 43; }));
        ASSERT_TRUE(dialog.ChoosePort(L"COM0"));
        EXPECT_TRUE(WaitUntil([] { return settings.port == 255; }));
        dialog.Close();
        ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
    }
    EXPECT_EQ(StoredRecord().port, 255);
    RunningDialog next;
    ASSERT_TRUE(next.Shown());
    EXPECT_EQ(next.SelectedPort(), L"") << "COM0's item data -1 is not the stored 255";
}

TEST_F(MainDialogPorts, NoPortsGiveAnEmptyBox) {
    ASSERT_TRUE(support::RemoveEveryPort());
    sim::Device device;
    ASSERT_TRUE(device.Start(L"COM21"));
    RunningDialog dialog;
    ASSERT_TRUE(dialog.Shown());
    EXPECT_TRUE(dialog.PortEntries().empty());
    EXPECT_TRUE(FirstRequestIsHandshake(device)) << "COM1 is tried without being listed";
}

// Choosing another port stores its index, stops the connection (its labels saved under the old
// device's name) and starts one on the new port; the tables then show the other device.
TEST_F(MainDialog, PortChangeSwitchesToTheOtherDevice) {
    const sim::Profile first = sim::DefaultProfile(), second = sim::SecondProfile();
    sim::Device one(first), two(second);
    ASSERT_TRUE(one.Start(L"COM21"));
    ASSERT_TRUE(two.Start(L"COM22"));
    RunningDialog dialog;
    ASSERT_TRUE(dialog.ShowsDevice(ShownName(first)));
    HWND params = dialog.Item(IDC_PARAMS), values = dialog.Item(IDC_VALUES);
    ASSERT_TRUE(WaitUntil([&] { return support::RowCount(values) == int(first.values.size()); }));
    support::SetLabel(params, 0, L"Achse");

    ASSERT_TRUE(dialog.ChoosePort(L"COM2"));
    ASSERT_TRUE(dialog.ShowsDevice(ShownName(second)));
    EXPECT_EQ(settings.port, 1);
    auto saved = support::ReadValue(ShownName(first).c_str());
    ASSERT_TRUE(saved.has_value()) << "labels saved under the first device's name";
    EXPECT_EQ(saved->type, DWORD(REG_MULTI_SZ));
    EXPECT_EQ(std::wstring((const wchar_t*)saved->data.data()), L"Achse");

    // The first device hears nothing more once the change is done.
    size_t heard = one.Log().size();
    EXPECT_TRUE(FirstRequestIsHandshake(two));
    ASSERT_TRUE(WaitUntil([&] { return support::RowCount(params) == int(second.params.size()); }));
    ASSERT_TRUE(WaitUntil([&] {
        return support::RowCount(values) == int(second.values.size()) &&
               support::CellText(values, 1, 1) != L"";
    }));
    for (size_t row = 0; row < second.params.size(); ++row) {
        EXPECT_EQ(support::CellText(params, int(row), 2), std::to_wstring(second.params[row].min));
        EXPECT_EQ(support::CellText(params, int(row), 3), std::to_wstring(second.params[row].max));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(one.Log().size(), heard);

    dialog.Close();
    ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
    EXPECT_EQ(StoredRecord().port, 1);

    // The next start selects COM2 and goes there first.
    settings = Settings{};
    two.Reset();
    two.ClearLog();
    RunningDialog next;
    ASSERT_TRUE(next.Shown());
    EXPECT_EQ(next.SelectedPort(), L"COM2");
    EXPECT_TRUE(FirstRequestIsHandshake(two));
}

// While the port is lost, closing and a port change work as always: the labels typed before are
// stored under the device's name, and the close ends with 0 at once.
TEST_F(MainDialog, ClosingAndPortChangesWorkWhileThePortIsLost) {
    // COM1's adapter out, still in the Ports class.
    support::PulledAdapter adapter;
    ASSERT_TRUE(adapter.Installed());
    const sim::Profile first = sim::DefaultProfile(), second = sim::SecondProfile();
    sim::Device one(first), two(second);
    ASSERT_TRUE(one.Start(L"COM21"));
    ASSERT_TRUE(two.Start(L"COM22"));
    const bool changes[] = {false, true};
    for (bool change : changes) {
        SCOPED_TRACE(change ? "a port change" : "a close");
        support::ResetProgramState();
        adapter.PlugBack(nullptr);
        one.Reset();
        two.Reset();
        RunningDialog dialog;
        ASSERT_TRUE(dialog.ShowsDevice(ShownName(first)));
        HWND params = dialog.Item(IDC_PARAMS), values = dialog.Item(IDC_VALUES);
        ASSERT_TRUE(WaitUntil([&] { return support::RowCount(values) == int(first.values.size()); }));
        support::SetLabel(params, 0, L"Achse");
        adapter.OutAtWrite(1);
        ASSERT_TRUE(WaitUntil([&] {
            for (int row = 0; row < support::RowCount(values); ++row)
                if (support::CellText(values, row, 1) != L"?") return false;
            return true;
        })) << "every live value fails";
        EXPECT_EQ(dialog.ItemText(IDC_DEVICE), ShownName(first)) << "the name stays";

        if (change) {
            ASSERT_TRUE(dialog.ChoosePort(L"COM2"));
            EXPECT_TRUE(dialog.ShowsDevice(ShownName(second)));
            EXPECT_TRUE(FirstRequestIsHandshake(two));
        }
        auto begun = std::chrono::steady_clock::now();
        dialog.Close();
        ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
        auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
        EXPECT_LT(took.count(), 5000) << "the close waited for the lost port";
        auto saved = support::ReadValue(ShownName(first).c_str());
        ASSERT_TRUE(saved.has_value()) << "labels saved under the first device's name";
        EXPECT_EQ(std::wstring((const wchar_t*)saved->data.data()), L"Achse");
        EXPECT_EQ(StoredRecord().port, change ? 1 : 0);
    }
}

// A whole life of the dialog, connection, port change and close, leaves no handle or thread.
TEST_F(MainDialog, LeavesNoThreadOrHandleBehind) {
    sim::Device one, two(sim::SecondProfile());
    ASSERT_TRUE(one.Start(L"COM21"));
    ASSERT_TRUE(two.Start(L"COM22"));
    auto cycle = [&] {
        RunningDialog dialog;
        ASSERT_TRUE(dialog.ShowsDevice(ShownName(sim::DefaultProfile())));
        ASSERT_TRUE(dialog.ChoosePort(L"COM2"));
        ASSERT_TRUE(dialog.ShowsDevice(ShownName(sim::SecondProfile())));
        dialog.Close();
        ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
    };
    // The first dialog loads what the process keeps for good (classes, fonts, themes).
    ASSERT_NO_FATAL_FAILURE(cycle());
    const support::Resources before = support::MeasureResources();
    ASSERT_GT(before.handles, 0);
    ASSERT_GT(before.threads, 0);
    support::ResetRegistry();
    settings = Settings{}; // as at a new program start
    one.Reset();
    two.Reset();
    ASSERT_NO_FATAL_FAILURE(cycle());
    support::ExpectResourcesBack(before, "a second life of the dialog");
}

} // namespace
