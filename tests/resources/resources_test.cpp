// The executable's resources as the program meets them: dialog template 1, the dialog built from
// it, the string table, and the manifest that brings Common Controls 6.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "res/resource.h"
#include "support/dialog.h"

namespace {

// A reader of the plain DLGTEMPLATE layout, so the test sees the template's own bytes and not
// what the controls make of their styles at run time.
struct Reader {
    // Every read moves this position on, so the calls must follow the template's field order
    // exactly; a skipped or extra read shifts all later fields.
    const BYTE* at;
    WORD Word() {
        WORD w;
        memcpy(&w, at, 2);
        at += 2;
        return w;
    }
    DWORD Dword() {
        // The low word is read in a statement of its own because the operands of | have no fixed
        // evaluation order. The words 0x0044 and 0x80CF give 0x80CF0044.
        DWORD d = Word();
        return d | DWORD(Word()) << 16;
    }
    // Reads a field that is either text or an ordinal. A first word of 0xFFFF announces an
    // ordinal, returned in decimal behind "#"; a first word of 0 gives an empty string; anything
    // else is text up to its terminating zero, which is consumed too.
    std::wstring SzOrOrd() {
        WORD first = Word();
        if (first == 0xFFFF) return L"#" + std::to_wstring(Word());
        std::wstring text;
        for (WORD w = first; w; w = Word()) text += wchar_t(w);
        return text;
    }
    // Rounds up to a multiple of 4 counted from the template's start. Offset 50 moves on by 2 to
    // 52; the outer % 4 keeps offset 52 where it is instead of adding 4.
    void AlignDword(const BYTE* base) { at += (4 - (at - base) % 4) % 4; }
};

struct Item {
    DWORD style;
    short x, y, cx, cy;
    WORD id;
    std::wstring cls, text;
};

TEST(Resources, DialogTemplateIsAsDesigned) {
    HRSRC found = FindResourceExW(nullptr, RT_DIALOG, MAKEINTRESOURCEW(IDD_MAIN),
                                  MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN));
    ASSERT_NE(found, nullptr) << "template 1 in German";
    const BYTE* base = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
    Reader in{base};
    EXPECT_EQ(in.Dword(), 0x80CF0044u);
    EXPECT_EQ(in.Dword(), 0u) << "no extended style";
    WORD count = in.Word();
    EXPECT_EQ(count, 7);
    short geometry[4];
    for (short& g : geometry) g = short(in.Word());
    EXPECT_EQ(std::vector<short>(geometry, geometry + 4), (std::vector<short>{0, 0, 300, 320}));
    EXPECT_EQ(in.SzOrOrd(), L"") << "no menu";
    EXPECT_EQ(in.SzOrOrd(), L"") << "the dialog class";
    EXPECT_EQ(in.SzOrOrd(), L"Quarn-Interface");
    // Size and typeface follow the title only because the style checked above includes DS_SETFONT
    // (0x40).
    EXPECT_EQ(in.Word(), 8) << "font size";
    EXPECT_EQ(in.SzOrOrd(), L"Helv");

    const DWORD child = WS_CHILD | WS_VISIBLE;
    const std::vector<Item> expected = {
        {child | BS_GROUPBOX, 190, 15, 70, 38, 0xFFFF, L"BUTTON", L"COM-Port"},
        {child | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST, 195, 25, 60, 300, IDC_PORTS, L"COMBOBOX", L""},
        {child | WS_GROUP | SS_SIMPLE | SS_NOPREFIX, 195, 40, 60, 8, IDC_DEVICE, L"STATIC", L""},
        {child | BS_GROUPBOX, 10, 10, 170, 300, 0xFFFF, L"BUTTON", L"Parameter"},
        {child | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_EDITLABELS, 15, 20, 160, 280, IDC_PARAMS,
         L"SysListView32", L""},
        {child | BS_GROUPBOX, 190, 70, 100, 180, 0xFFFF, L"BUTTON", L"Werte"},
        {child | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_EDITLABELS, 195, 90, 90, 150, IDC_VALUES,
         L"SysListView32", L""},
    };
    // A wrong count does not end the test above, so the second bound keeps the index inside the
    // expected list.
    for (WORD i = 0; i < count && i < expected.size(); ++i) {
        // The strings before an item vary in length, and each item header starts on a DWORD
        // boundary.
        in.AlignDword(base);
        Item item;
        item.style = in.Dword();
        EXPECT_EQ(in.Dword(), 0u) << "item " << i << " has no extended style";
        // The comma operator fixes the order of these reads: x, y, cx, cy.
        item.x = short(in.Word()), item.y = short(in.Word()), item.cx = short(in.Word()),
        item.cy = short(in.Word());
        item.id = in.Word();
        item.cls = in.SzOrOrd();
        // The predefined classes may be stored as their atoms.
        if (item.cls == L"#128") item.cls = L"BUTTON";
        // Ordinals come back in decimal, so atom 0x82 reads as "#130" and 0x85 as "#133".
        if (item.cls == L"#130") item.cls = L"STATIC";
        if (item.cls == L"#133") item.cls = L"COMBOBOX";
        item.text = in.SzOrOrd();
        in.at += in.Word(); // creation data
        const Item& want = expected[i];
        EXPECT_EQ(item.style, want.style) << "item " << i;
        EXPECT_EQ(item.x, want.x) << "item " << i;
        EXPECT_EQ(item.y, want.y) << "item " << i;
        EXPECT_EQ(item.cx, want.cx) << "item " << i;
        EXPECT_EQ(item.cy, want.cy) << "item " << i;
        EXPECT_EQ(item.id, want.id) << "item " << i;
        // Window class names are case-insensitive, so either spelling passes.
        EXPECT_EQ(_wcsicmp(item.cls.c_str(), want.cls.c_str()), 0) << "item " << i;
        EXPECT_EQ(item.text, want.text) << "item " << i;
    }
}

TEST(Resources, DialogHasTheSevenControlsInTemplateOrder) {
    // The group boxes' id is the template's 16-bit word widened without sign, hence 0xFFFF and not
    // -1.
    const std::pair<const wchar_t*, int> expected[] = {
        {L"Button", 0xFFFF},
        {L"ComboBox", IDC_PORTS},
        {L"Static", IDC_DEVICE},
        {L"Button", 0xFFFF},
        {L"SysListView32", IDC_PARAMS},
        {L"Button", 0xFFFF},
        {L"SysListView32", IDC_VALUES},
    };
    support::TestDialog dialog(support::TestDialog::noColumns);
    ASSERT_NE(dialog.window(), nullptr);
    // Walks the children from the top of the Z order downwards, which is expected to match the
    // template's order.
    HWND child = GetTopWindow(dialog.window());
    for (const auto& want : expected) {
        ASSERT_NE(child, nullptr) << "fewer than seven controls";
        wchar_t cls[64] = {};
        GetClassNameW(child, cls, 64);
        EXPECT_EQ(_wcsicmp(cls, want.first), 0) << "expected " << want.second;
        EXPECT_EQ(GetDlgCtrlID(child), want.second);
        child = GetWindow(child, GW_HWNDNEXT);
    }
    // The loop has stepped past the seventh child, so anything but null here is an eighth.
    EXPECT_EQ(child, nullptr) << "more than seven controls";
}

TEST(Resources, ListViewsComeFromCommonControls6) {
    support::TestDialog dialog(support::TestDialog::noColumns);
    ASSERT_NE(dialog.window(), nullptr);
    // The manifest's dependency makes the loader take comctl32 from the side-by-side store.
    wchar_t path[MAX_PATH] = {};
    // GetModuleHandleW finds only modules already loaded, so the dialog with its list views is
    // created first.
    ASSERT_TRUE(GetModuleFileNameW(GetModuleHandleW(L"comctl32.dll"), path, MAX_PATH));
    std::wstring lower(path);
    for (auto& c : lower) c = towlower(c);
    // The pattern stops after "6.0.", leaving the build number open.
    EXPECT_NE(lower.find(L"microsoft.windows.common-controls_6595b64144ccf1df_6.0."), std::wstring::npos)
        << "loaded from " << std::string(lower.begin(), lower.end());
}

TEST(Resources, StringTable) {
    wchar_t text[64] = {};
    // LoadStringW returns the length without the terminating zero.
    EXPECT_EQ(LoadStringW(GetModuleHandleW(nullptr), IDS_MAKER_TEXT, text, 64), 8);
    EXPECT_STREQ(text, L"Brendova");
    EXPECT_EQ(LoadStringW(GetModuleHandleW(nullptr), IDS_PRODUCT_TEXT, text, 64), 22);
    EXPECT_STREQ(text, L"Linearachsen-Steuerung");
    EXPECT_EQ(LoadStringW(GetModuleHandleW(nullptr), 3, text, 64), 0) << "there is no entry 3";

    // This entry holds four names separated by zeros: 4 + 1 + 4 + 1 + 7 + 1 + 7 = 25. A plain C
    // string comparison would stop after "Name", so the whole length is compared.
    int length = LoadStringW(GetModuleHandleW(nullptr), IDS_COLUMNS, text, 64);
    ASSERT_EQ(length, 25);
    EXPECT_EQ(std::wstring(text, length), std::wstring(L"Name\0Wert\0Minimum\0Maximum", 25));
}

} // namespace
