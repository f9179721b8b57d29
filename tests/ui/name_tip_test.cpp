// The device name field of the program's running dialog offers the whole name in a tooltip when
// the field cuts it: the units the device sent, shown when the pointer rests on the field, and
// following the name through port changes; a name that fits and no device give no tooltip.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/sim.h"
#include "support/beeps.h"
#include "support/input.h"
#include "support/program_process.h"
#include "support/registry.h"
#include "support/running_dialog.h"
#include "support/text.h"
#include "support/wait.h"
#include "ui/main_dialog.h"
#include "ui/name_tip.h"

using namespace support;

namespace {

sim::Profile Named(const std::string& name) {
    sim::Profile profile = sim::ShapedProfile(name, 1, 1, 1, 1);
    return profile;
}

std::wstring FieldText(HWND dialog) {
    wchar_t text[128] = {};
    GetDlgItemTextW(dialog, IDC_DEVICE, text, 128);
    return text;
}

// Measured with GDI, as the field draws it: the name's width in the field's font.
int DrawnWidth(HWND field, const std::wstring& text) {
    HDC dc = GetDC(field);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(field, WM_GETFONT, 0, 0)));
    SIZE size = {};
    GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(field, dc);
    return size.cx;
}

int FieldWidth(HWND field) {
    RECT r = {};
    GetClientRect(field, &r);
    return r.right;
}

int ToolCount() {
    return int(SendMessageW(nameTip, TTM_GETTOOLCOUNT, 0, 0));
}

// The text of the tooltip's one tool, or "<no tool>".
std::wstring TipText() {
    TOOLINFOW tool = {};
    tool.cbSize = sizeof tool;
    if (!SendMessageW(nameTip, TTM_ENUMTOOLSW, 0, reinterpret_cast<LPARAM>(&tool))) return L"<no tool>";
    wchar_t text[128] = {};
    tool.lpszText = text;
    SendMessageW(nameTip, TTM_GETTEXTW, 128, reinterpret_cast<LPARAM>(&tool));
    return text;
}

POINT FieldCentre(HWND dialog) {
    RECT r = {};
    GetWindowRect(GetDlgItem(dialog, IDC_DEVICE), &r);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

class NameTip : public FreshProgramState {
  protected:
    // Rests the pointer on the field: true when the tooltip shows, with its text in shown.
    static bool Hover(HWND dialog, std::wstring* shown, int timeoutMs) {
        MoveTo({5, 5});
        MoveTo(FieldCentre(dialog));
        bool visible = WaitUntil([] { return IsWindowVisible(nameTip) != FALSE; }, timeoutMs);
        if (visible) *shown = TipText();
        MoveTo({5, 5});
        WaitUntil([] { return !IsWindowVisible(nameTip); }, 3000);
        return visible;
    }
};

TEST_F(NameTip, ACutNameIsWholeInTheTooltipAndFollowsPortChanges) {
    const std::string cut = "LX-40 Linearachse mit Bremse 2";                       // 30 units
    const std::string prefixed = std::string("\x19") + "Tisch & Achse, lang genug"; // a length unit first
    ASSERT_EQ(cut.size(), 30u);
    sim::Device one(Named(cut)), two(Named(prefixed));
    ASSERT_TRUE(one.Start(L"COM21"));
    ASSERT_TRUE(two.Start(L"COM22"));
    RunningDialog dialog(MainDialogProc);
    ASSERT_NE(dialog.window(), nullptr);
    ASSERT_NE(nameTip, nullptr);
    wchar_t tipClass[64] = {};
    GetClassNameW(nameTip, tipClass, 64);
    EXPECT_STREQ(tipClass, TOOLTIPS_CLASSW) << "the common controls' own tooltip";
    EXPECT_EQ(GetWindow(nameTip, GW_OWNER), dialog.window());
    SetWindowPos(dialog.window(), HWND_TOP, 40, 30, 0, 0, SWP_NOSIZE);
    SetForegroundWindow(dialog.window());
    HWND field = GetDlgItem(dialog.window(), IDC_DEVICE);
    LONG style = GetWindowLongW(field, GWL_STYLE);

    ASSERT_TRUE(WaitUntil([&] { return FieldText(dialog.window()) == Widen(cut); }));
    ASSERT_GT(DrawnWidth(field, Widen(cut)), FieldWidth(field)) << "the field cuts the name";
    EXPECT_TRUE(WaitUntil([] { return ToolCount() == 1; }));
    EXPECT_EQ(TipText(), Widen(cut));
    std::wstring shown;
    EXPECT_TRUE(Hover(dialog.window(), &shown, 10000));
    EXPECT_EQ(shown, Widen(cut));

    // The next device's name as the field shows it: its length unit and the ampersand included.
    ASSERT_TRUE(dialog.ChoosePort(L"COM2"));
    const std::wstring second = Widen(prefixed);
    ASSERT_TRUE(WaitUntil([&] { return FieldText(dialog.window()) == second; }));
    ASSERT_GT(DrawnWidth(field, second), FieldWidth(field));
    EXPECT_EQ(TipText(), second);
    EXPECT_TRUE(Hover(dialog.window(), &shown, 10000));
    EXPECT_EQ(shown, second);

    // A name that fits offers nothing.
    one.SetProfile(Named("QZ-7"));
    ASSERT_TRUE(dialog.ChoosePort(L"COM1"));
    ASSERT_TRUE(WaitUntil([&] { return FieldText(dialog.window()) == L"QZ-7"; }));
    ASSERT_LE(DrawnWidth(field, L"QZ-7"), FieldWidth(field));
    EXPECT_EQ(ToolCount(), 0);
    EXPECT_FALSE(Hover(dialog.window(), &shown, 1500));

    // No device answers: no name, no tooltip.
    two.Stop();
    support::BeepCounter beeps;
    ASSERT_TRUE(beeps.Installed());
    ASSERT_TRUE(dialog.ChoosePort(L"COM2"));
    ASSERT_TRUE(WaitUntil([&] { return FieldText(dialog.window()).empty(); }));
    // The failed handshake's beep ends the connection: a name written before it would add a tool.
    ASSERT_TRUE(WaitUntil([&] { return beeps.Count() > 0; })) << "the handshake did not fail";
    EXPECT_EQ(ToolCount(), 0);
    EXPECT_FALSE(Hover(dialog.window(), &shown, 1500));

    // The field itself is as the template has it.
    EXPECT_EQ(GetWindowLongW(field, GWL_STYLE), style);
    EXPECT_EQ(style & (SS_TYPEMASK | SS_NOTIFY | SS_NOPREFIX), LONG(SS_SIMPLE | SS_NOPREFIX));
}

// The tooltip's tool follows the field when the layout moves it with the right pane.
TEST_F(NameTip, TheToolMovesWithTheField) {
    sim::Device one(Named("LX-40 Linearachse mit Bremse 2"));
    ASSERT_TRUE(one.Start(L"COM21"));
    RunningDialog dialog(MainDialogProc);
    ASSERT_NE(dialog.window(), nullptr);
    ASSERT_TRUE(WaitUntil([] { return ToolCount() == 1; }));
    SetForegroundWindow(dialog.window());
    RECT outer = {};
    GetWindowRect(dialog.window(), &outer);
    HWND field = GetDlgItem(dialog.window(), IDC_DEVICE);
    RECT before = {};
    GetWindowRect(field, &before);
    MapWindowPoints(nullptr, dialog.window(), reinterpret_cast<POINT*>(&before), 2);
    SetWindowPos(dialog.window(), nullptr, 40, 30, outer.right - outer.left + 150, outer.bottom - outer.top,
                 SWP_NOZORDER);
    RECT placed = {};
    ASSERT_TRUE(WaitUntil([&] {
        TOOLINFOW tool = {};
        tool.cbSize = sizeof tool;
        SendMessageW(nameTip, TTM_ENUMTOOLSW, 0, reinterpret_cast<LPARAM>(&tool));
        RECT r = {};
        GetWindowRect(field, &r);
        MapWindowPoints(nullptr, dialog.window(), reinterpret_cast<POINT*>(&r), 2);
        placed = r;
        return EqualRect(&tool.rect, &r) != FALSE;
    }));
    EXPECT_GT(placed.left, before.left) << "the field moved right with the pane";
    std::wstring shown;
    EXPECT_TRUE(Hover(dialog.window(), &shown, 10000));
    EXPECT_EQ(shown, L"LX-40 Linearachse mit Bremse 2");
}

struct FoundTip {
    HWND owner;
    HWND tip;
};

BOOL CALLBACK FindOwnedTip(HWND window, LPARAM found) {
    auto* f = reinterpret_cast<FoundTip*>(found);
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (GetWindow(window, GW_OWNER) != f->owner || wcscmp(name, TOOLTIPS_CLASSW) != 0) return TRUE;
    f->tip = window;
    return FALSE;
}

// quarn.exe itself, with its real entry point and no initialisation call for the common
// controls: the manifest's version 6 provides the tooltip class.
TEST_F(NameTip, TheShippedProgramHasTheTooltip) {
    sim::Device one(Named("LX-40 Linearachse mit Bremse 2"));
    ASSERT_TRUE(one.Start(L"COM21"));
    support::ProgramProcess program(QUARN_EXE);
    HWND dialog = program.window();
    ASSERT_NE(dialog, nullptr) << "quarn.exe's dialog did not come up";
    EXPECT_TRUE(WaitUntil([&] { return FieldText(dialog) == L"LX-40 Linearachse mit Bremse 2"; }));
    FoundTip found = {dialog, nullptr};
    EnumWindows(FindOwnedTip, reinterpret_cast<LPARAM>(&found));
    EXPECT_NE(found.tip, nullptr) << "a tooltip owned by the program's dialog";
    if (found.tip) {
        EXPECT_EQ(SendMessageW(found.tip, TTM_GETTOOLCOUNT, 0, 0), 1);
        SetForegroundWindow(dialog);
        MoveTo({5, 5});
        MoveTo(FieldCentre(dialog));
        EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(found.tip) != FALSE; }, 10000));
        MoveTo({5, 5});
    }
    EXPECT_EQ(program.Close(), 0u);
}

} // namespace
