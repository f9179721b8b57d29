// In-place editing on the dialog of template 1 with real mouse and keyboard input: the value
// editor over a parameter's "Wert" cell (opening, Enter, Esc, a click elsewhere, the cells that
// open nothing, long values) and the labels the list view's own editor completes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim.h"
#include "support/dialog.h"
#include "support/input.h"
#include "support/panes_dialog.h"
#include "support/registry.h"
#include "support/running_dialog.h"
#include "ui/cell_edit.h"
#include "ui/main_dialog.h"

using namespace support;

namespace {

RECT CellRect(HWND table, int row, int column) {
    RECT r = {};
    r.top = column;
    r.left = column ? LVIR_BOUNDS : LVIR_LABEL;
    SendMessageW(table, LVM_GETSUBITEMRECT, row, reinterpret_cast<LPARAM>(&r));
    return r;
}

POINT CellCentre(HWND table, int row, int column) {
    RECT r = CellRect(table, row, column);
    return ToScreen(table, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

// The value editor is the table's child that runs CellEditProc.
HWND ValueBox(HWND table) {
    for (HWND c = GetWindow(table, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        if (GetWindowLongPtrW(c, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(CellEditProc)) return c;
    return nullptr;
}

HWND AnyEdit(HWND table) {
    return FindWindowExW(table, nullptr, L"Edit", nullptr);
}

class Editing : public ::testing::Test {
  protected:
    HWND dialog = nullptr, params = nullptr, values = nullptr;
    void SetUp() override {
        ResetRegistry();
        dialog = OpenPanesDialog();
        ASSERT_NE(dialog, nullptr);
        SetWindowPos(dialog, HWND_TOP, 40, 30, 0, 0, SWP_NOSIZE);
        params = GetDlgItem(dialog, IDC_PARAMS);
        values = GetDlgItem(dialog, IDC_VALUES);
        AddRow(params, {L"Weg", L"10", L"0", L"100"});
        AddRow(params, {L"Tempo", L"20", L"1", L"200"});
        AddRow(params, {L"Rampe", L"30", L"2", L"300"});
        AddRow(values, {L"Position", L"7"});
        AddRow(values, {L"Strom", L"8"});
        PumpFor(100, dialog);
    }
    void TearDown() override {
        ClosePanesDialog(dialog);
        ResetRegistry();
    }
    // Double-clicks a parameter's "Wert" cell; the box that opened, or null.
    HWND OpenBox(int row) {
        Drive([&] { DoubleClick(CellCentre(params, row, 1)); });
        return ValueBox(params);
    }
    std::vector<std::wstring> Values(int column) {
        std::vector<std::wstring> texts;
        for (int r = 0; r < 3; ++r) texts.push_back(CellText(params, r, column));
        return texts;
    }
};

TEST_F(Editing, DoubleClickOpensABoxOverExactlyTheValueCellWithItsTextSelected) {
    HWND box = OpenBox(1);
    ASSERT_NE(box, nullptr);
    RECT cell = CellRect(params, 1, 1), placed = {};
    GetWindowRect(box, &placed);
    MapWindowPoints(nullptr, params, reinterpret_cast<POINT*>(&placed), 2);
    EXPECT_EQ(placed.left, cell.left);
    EXPECT_EQ(placed.top, cell.top);
    EXPECT_EQ(placed.right, cell.right);
    EXPECT_EQ(placed.bottom, cell.bottom);
    EXPECT_EQ(WindowText(box), L"20");
    DWORD from = 0, to = 0;
    SendMessageW(box, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(to, 2u) << "the whole text is selected";
    EXPECT_EQ(GetFocus(), box);
    EXPECT_EQ(GetDlgCtrlID(box), 1);
    // The edit control takes WS_BORDER off its style and draws the border itself, so the style
    // shows the rest.
    LONG style = GetWindowLongW(box, GWL_STYLE);
    EXPECT_EQ(style & (WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL), LONG(WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL));
    EXPECT_EQ(GetWindowLongW(box, GWL_EXSTYLE) & ~WS_EX_NOPARENTNOTIFY, 0);
    EXPECT_EQ(SendMessageW(box, WM_GETFONT, 0, 0), SendMessageW(params, WM_GETFONT, 0, 0));
}

TEST_F(Editing, TypedValueAndEnterIsShownAndTheDialogNeverSeesTheKey) {
    ASSERT_NE(OpenBox(1), nullptr);
    Drive([] {
        Type("120");
        Key(VK_RETURN);
    });
    EXPECT_EQ(Values(1), (std::vector<std::wstring>{L"10", L"120", L"30"}));
    EXPECT_EQ(ValueBox(params), nullptr) << "the box is gone";
    EXPECT_EQ(GetFocus(), params);
    EXPECT_EQ(seen.ok, 0) << "Enter did not reach the dialog";
    EXPECT_EQ(seen.cancel, 0);
    EXPECT_TRUE(IsWindowVisible(dialog));
    // Outside the box Enter does reach the dialog: the box is what kept it away.
    Drive([] { Key(VK_RETURN); });
    EXPECT_EQ(seen.ok, 1);
    EXPECT_EQ(ValueBox(params), nullptr) << "Enter on the table opens nothing";
}

// Every way out of the box but Enter drops what was typed.
TEST_F(Editing, EscAndAClickElsewhereDropTheText) {
    struct Case {
        const char* what;
        std::function<void(HWND, HWND)> leave; // (params, values)
        HWND focusAfter;
    };
    const Case cases[] = {
        {"Esc", [](HWND, HWND) { Key(VK_ESCAPE); }, params},
        {"a click on the values table", [](HWND, HWND v) { Click(CellCentre(v, 1, 0)); }, values},
        {"a click on another parameter row", [](HWND p, HWND) { Click(CellCentre(p, 2, 2)); }, params},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(OpenBox(0), nullptr);
        Drive([&] { Type("77"); });
        Drive([&] { c.leave(params, values); });

        EXPECT_EQ(Values(1), (std::vector<std::wstring>{L"10", L"20", L"30"}));
        EXPECT_EQ(ValueBox(params), nullptr);
        EXPECT_EQ(GetFocus(), c.focusAfter);
        EXPECT_EQ(seen.cancel, 0) << "Esc in the box does not close the dialog";
        EXPECT_TRUE(IsWindowVisible(dialog));
    }
    // The dialog's own Esc still works once the box is gone.
    SetFocus(params);
    Drive([] { Key(VK_ESCAPE); });
    EXPECT_EQ(seen.cancel, 1);
}

TEST_F(Editing, OtherCellsOpenNothing) {
    struct Case {
        const char* what;
        bool inParams;
        int row, column;
    } cases[] = {
        {"parameter name", true, 0, 0}, {"\"Minimum\"", true, 1, 2},     {"\"Maximum\"", true, 2, 3},
        {"value name", false, 0, 0},    {"value \"Wert\"", false, 1, 1},
    };
    for (const Case& c : cases) {
        HWND table = c.inParams ? params : values;
        // Nothing selected first, so that the list view's own label editor has no reason to start.
        LVITEMW none = {};
        none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(params, LVM_SETITEMSTATE, WPARAM(-1), reinterpret_cast<LPARAM>(&none));
        SendMessageW(values, LVM_SETITEMSTATE, WPARAM(-1), reinterpret_cast<LPARAM>(&none));
        Drive([&] {
            DoubleClick(CellCentre(table, c.row, c.column));
            Pause(GetDoubleClickTime() + 200);
        });
        EXPECT_EQ(AnyEdit(params), nullptr) << c.what;
        EXPECT_EQ(AnyEdit(values), nullptr) << c.what;
        // The double-click did arrive: it selected the row and gave the table the focus.
        EXPECT_EQ(SendMessageW(table, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED), c.row) << c.what;
        EXPECT_EQ(GetFocus(), table) << c.what;
        // A click away, so that the next double-click is not joined to this one.
        Drive([&] { Click(ToScreen(dialog, 3, 3)); });
    }
    EXPECT_EQ(Values(1), (std::vector<std::wstring>{L"10", L"20", L"30"}));
}

TEST_F(Editing, AValueLongerThan63CharactersIsCutTo63) {
    const std::wstring digits = L"0123456789";
    std::wstring seventy;
    for (int i = 0; i < 7; ++i) seventy += digits;
    SetCellText(params, 2, 1, seventy);
    ASSERT_EQ(CellText(params, 2, 1), seventy);
    HWND box = OpenBox(2);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(WindowText(box), seventy.substr(0, 63)) << "the box starts with what fits 64 units";
    Drive([] { Key(VK_END); });
    Drive([] { Type("4567"); });
    ASSERT_EQ(WindowText(box).size(), 67u);
    Drive([] { Key(VK_RETURN); });
    EXPECT_EQ(CellText(params, 2, 1), seventy.substr(0, 63));
}

// With several rows selected the value goes to the row whose cell was double-clicked, not to
// the first selected one.
TEST_F(Editing, TheValueGoesToTheActivatedRowWhenSeveralAreSelected) {
    LVITEMW select = {};
    select.state = select.stateMask = LVIS_SELECTED;
    SendMessageW(params, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&select));
    Drive([&] {
        INPUT ctrl = {};
        ctrl.type = INPUT_KEYBOARD;
        ctrl.ki.wVk = VK_CONTROL;
        SendInput(1, &ctrl, sizeof ctrl);
        Pause();
        DoubleClick(CellCentre(params, 2, 1));
        ctrl.ki.dwFlags = KEYEVENTF_KEYUP;
        SendInput(1, &ctrl, sizeof ctrl);
        Pause();
    });
    HWND box = ValueBox(params);
    ASSERT_NE(box, nullptr);
    int first = int(SendMessageW(params, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
    ASSERT_EQ(first, 0) << "row 0 is still selected besides row 2";
    Drive([] {
        Type("5");
        Key(VK_RETURN);
    });
    EXPECT_EQ(Values(1), (std::vector<std::wstring>{L"10", L"20", L"5"}));
}

// Labels edited with the list view's own editor, typed for real, are kept in both tables,
// whatever their length, also in place of a label edited before. (Wine's editor reports an
// emptied edit as cancelled, so an empty label cannot be typed: the suites that store labels
// write it into the cell directly.)
TEST_F(Editing, LabelsFromTheListViewsEditorAreAccepted) {
    for (HWND table : {params, values}) {
        for (const char* typed : {"achse", "x", "ein langer name fuer die zeile"}) {
            SCOPED_TRACE(typed);
            SetFocus(table);
            HWND editor = reinterpret_cast<HWND>(SendMessageW(table, LVM_EDITLABELW, 1, 0));
            ASSERT_NE(editor, nullptr);
            PumpUntil([&] { return GetFocus() == editor; }, 5000, dialog);
            Drive([&] {
                Type(typed);
                Key(VK_RETURN);
            });
            const std::string text = typed;
            EXPECT_EQ(CellText(table, 1, 0), std::wstring(text.begin(), text.end()));
            EXPECT_EQ(AnyEdit(table), nullptr);
            EXPECT_EQ(seen.ok, 0) << "Enter in the editor did not reach the dialog";
            EXPECT_EQ(CellText(table, 0, 0), table == params ? L"Weg" : L"Position") << "the other rows stay";
        }
    }
}

// The program's own dialog connected to the simulated controller: an edited value only changes
// the cell, and the labels edited in the tables, an emptied one included, are what the end of
// the connection stores.
class ProgramDialog : public FreshProgramState {};

TEST_F(ProgramDialog, AnEditedValueReachesNoDeviceAndEditedLabelsAreStored) {
    sim::Device device(sim::DefaultProfile());
    ASSERT_TRUE(device.Start(L"COM21"));
    std::wstring deviceName;
    std::vector<std::wstring> labels;
    {
        RunningDialog dialog;
        ASSERT_NE(dialog.window(), nullptr);
        HWND params = GetDlgItem(dialog.window(), IDC_PARAMS),
             values = GetDlgItem(dialog.window(), IDC_VALUES);
        ASSERT_TRUE(WaitUntil([&] { return device.CurrentPhase() == sim::Phase::polling; }));
        int rows = int(SendMessageW(params, LVM_GETITEMCOUNT, 0, 0));
        ASSERT_EQ(rows, 6);
        ASSERT_TRUE(WaitUntil([&] { return SendMessageW(values, LVM_GETITEMCOUNT, 0, 0) == 4; }));
        SetWindowPos(dialog.window(), HWND_TOP, 40, 30, 0, 0, SWP_NOSIZE);
        ASSERT_TRUE(WaitUntil([&] {
            SetForegroundWindow(dialog.window());
            return GetForegroundWindow() == dialog.window();
        }));
        std::wstring before = CellText(params, 1, 1);
        size_t mark = device.Log().size();

        DoubleClick(CellCentre(params, 1, 1));
        ASSERT_TRUE(WaitUntil([&] { return ValueBox(params) != nullptr; }));
        EXPECT_EQ(WindowText(ValueBox(params)), before);
        Type("120");
        Key(VK_RETURN);
        ASSERT_TRUE(WaitUntil([&] { return CellText(params, 1, 1) == L"120"; }));
        EXPECT_EQ(ValueBox(params), nullptr);
        size_t polled = device.Log().size();
        ASSERT_TRUE(WaitUntil([&] { return device.Log().size() > polled + 20; }));
        std::vector<sim::LogEntry> log = device.Log();
        ASSERT_GT(log.size(), mark);
        for (size_t i = mark; i < log.size(); ++i) {
            EXPECT_EQ(log[i].phase, sim::Phase::polling)
                << "request " << i << ": " << sim::FormatLogEntry(log[i]);
            EXPECT_EQ(log[i].what, sim::LogEntry::answered) << sim::FormatLogEntry(log[i]);
        }
        EXPECT_TRUE(IsWindowVisible(dialog.window())) << "Enter in the box did not close the dialog";

        // Esc in the box drops the text and leaves the program's dialog open.
        DoubleClick(CellCentre(params, 1, 1));
        ASSERT_TRUE(WaitUntil([&] { return ValueBox(params) != nullptr; }));
        Type("99");
        Key(VK_ESCAPE);
        ASSERT_TRUE(WaitUntil([&] { return ValueBox(params) == nullptr; }));
        const DWORD escapeRoomMs =
            300; // an Esc that reached the dialog manager after all closes it within this
        Sleep(escapeRoomMs);
        EXPECT_EQ(CellText(params, 1, 1), L"120");
        EXPECT_TRUE(IsWindowVisible(dialog.window())) << "Esc in the box did not close the dialog";
        EXPECT_EQ(dialog.Focus(), params);

        // A label typed into the list view's own editor, and one emptied (written directly:
        // Wine's editor reports an emptied edit as cancelled).
        HWND editor = reinterpret_cast<HWND>(SendMessageW(values, LVM_EDITLABELW, 2, 0));
        ASSERT_NE(editor, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return dialog.Focus() == editor; }));
        Type("achse");
        Key(VK_RETURN);
        ASSERT_TRUE(WaitUntil([&] { return CellText(values, 2, 0) == L"achse"; }));
        SetCellText(params, 1, 0, L"");
        ASSERT_EQ(CellText(params, 1, 0), L"");
        for (HWND table : {params, values})
            for (int r = 0, n = int(SendMessageW(table, LVM_GETITEMCOUNT, 0, 0)); r < n; ++r)
                labels.push_back(CellText(table, r, 0));
        wchar_t name[64] = {};
        GetWindowTextW(GetDlgItem(dialog.window(), IDC_DEVICE), name, 64);
        deviceName = name;
        dialog.Close();
        ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
    }
    ASSERT_FALSE(deviceName.empty());
    std::vector<std::wstring> expected = labels;
    expected[1] = L"B"; // an empty label is stored as the letter of its row
    EXPECT_EQ(StoredLabels(deviceName.c_str()), expected);
    device.Stop();
}

} // namespace
