// The tables' columns on the dialog built from template 1: titles, default and stored widths,
// the extended styles, and the widths read back for the settings record.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dialog.h"
#include "ui/tables.h"

namespace {

using support::ClientWidth;
using support::ColumnTitles;
using support::ColumnWidths;

// Template 1 with a procedure that does nothing, so only SetupColumns touches the tables.
struct BareDialog {
    // The dialog starts with its tables free of columns, so each test decides which tables get
    // them and with which stored widths.
    support::TestDialog dialog{support::TestDialog::noColumns};
    wchar_t titles[64] = {};
    // One resource string supplies the titles for both tables; the values table, set up with a
    // count of 2, takes the first two of the four.
    BareDialog() { LoadStringW(GetModuleHandleW(nullptr), IDS_COLUMNS, titles, 64); }
    HWND window() const { return dialog.window(); }
    HWND Table(int id) const { return dialog.Item(id); }
};

TEST(Tables, FirstRunColumnsShareTheTableWidth) {
    BareDialog dialog;
    // An ASSERT, since with a null window every message below would go nowhere and the later
    // failures would say little.
    ASSERT_NE(dialog.window(), nullptr);
    // All zeros stands for a record with no stored widths. The values table reads only the first
    // two entries.
    const uint8_t none[4] = {};
    HWND params = dialog.Table(IDC_PARAMS), values = dialog.Table(IDC_VALUES);
    SetupColumns(params, dialog.titles, none, 4);
    SetupColumns(values, dialog.titles, none, 2);

    EXPECT_EQ(ColumnTitles(params), (std::vector<std::wstring>{L"Name", L"Wert", L"Minimum", L"Maximum"}));
    EXPECT_EQ(ColumnTitles(values), (std::vector<std::wstring>{L"Name", L"Wert"}));
    // Integer division drops the remainder: a client width of 203 gives four columns of 50,
    // leaving 3 pixels uncovered.
    int quarter = ClientWidth(params) / 4, half = ClientWidth(values) / 2;
    // With a client width under 4 the quarter would be 0, and the width comparison could pass
    // without showing anything.
    ASSERT_GT(quarter, 0);
    EXPECT_EQ(ColumnWidths(params), (std::vector<int>{quarter, quarter, quarter, quarter}));
    EXPECT_EQ(ColumnWidths(values), (std::vector<int>{half, half}));

    for (HWND table : {params, values}) {
        DWORD styles = (DWORD)SendMessageW(table, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0);
        // Masked to the two styles of interest, so additional extended styles do not fail the
        // test.
        EXPECT_EQ(styles & (LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES),
                  DWORD(LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES));
    }
}

TEST(Tables, StoredWidthsAreUsedAndZeroMeansTheDefault) {
    BareDialog dialog;
    // 1 and 255 are the ends of the range a stored width can have. The 0 between them must give a
    // quarter of the whole client width, not a share of what the other columns leave.
    const uint8_t params[4] = {40, 0, 255, 1};
    const uint8_t values[2] = {0, 90};
    SetupColumns(dialog.Table(IDC_PARAMS), dialog.titles, params, 4);
    SetupColumns(dialog.Table(IDC_VALUES), dialog.titles, values, 2);
    int quarter = ClientWidth(dialog.Table(IDC_PARAMS)) / 4, half = ClientWidth(dialog.Table(IDC_VALUES)) / 2;
    EXPECT_EQ(ColumnWidths(dialog.Table(IDC_PARAMS)), (std::vector<int>{40, quarter, 255, 1}));
    EXPECT_EQ(ColumnWidths(dialog.Table(IDC_VALUES)), (std::vector<int>{half, 90}));
}

// A width is kept in one byte: up to 255 as it is, wider as 255; 0 reads back as the default.
TEST(Tables, CapturedWidthsAboveAByteAreKeptAs255AndComeBack) {
    struct WidthCase {
        const char* what;
        int set;
        int stored;
    };
    // The cases sit on both sides of the byte limit. Plain truncation would turn 300 into 44, and
    // 256 into 0, which would come back as the default width.
    const WidthCase cases[] = {
        {"40 stays 40", 40, 40},
        {"255 stays 255", 255, 255},
        {"256 is kept as 255", 256, 255},
        {"300 is kept as 255", 300, 255},
    };
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Zeroed for each case, so the first dialog starts at default widths and nothing carries
        // over from the case before.
        uint8_t params[4] = {}, values[2] = {};
        {
            // The inner scope ends this dialog before the next is built; only the two byte arrays
            // link them.
            BareDialog first;
            SetupColumns(first.Table(IDC_PARAMS), first.titles, params, 4);
            SetupColumns(first.Table(IDC_VALUES), first.titles, values, 2);
            SendMessageW(first.Table(IDC_PARAMS), LVM_SETCOLUMNWIDTH, 1, MAKELPARAM(c.set, 0));
            SendMessageW(first.Table(IDC_VALUES), LVM_SETCOLUMNWIDTH, 0, MAKELPARAM(c.set, 0));
            CaptureColumnWidths(first.Table(IDC_PARAMS), params, 4);
            CaptureColumnWidths(first.Table(IDC_VALUES), values, 2);
            EXPECT_EQ(params[1], c.stored);
            EXPECT_EQ(values[0], c.stored);
        }
        BareDialog next;
        SetupColumns(next.Table(IDC_PARAMS), next.titles, params, 4);
        SetupColumns(next.Table(IDC_VALUES), next.titles, values, 2);
        EXPECT_EQ(ColumnWidths(next.Table(IDC_PARAMS))[1], c.stored);
        EXPECT_EQ(ColumnWidths(next.Table(IDC_VALUES))[0], c.stored);
    }
}

// A column the user narrowed to nothing is stored as 0, which comes back at the default width.
TEST(Tables, CapturedZeroWidthComesBackAtTheDefault) {
    uint8_t params[4] = {}, values[2] = {};
    {
        BareDialog first;
        SetupColumns(first.Table(IDC_PARAMS), first.titles, params, 4);
        SetupColumns(first.Table(IDC_VALUES), first.titles, values, 2);
        SendMessageW(first.Table(IDC_PARAMS), LVM_SETCOLUMNWIDTH, 2, MAKELPARAM(0, 0));
        CaptureColumnWidths(first.Table(IDC_PARAMS), params, 4);
        // If the capture stored anything but 0, the default width checked below would no longer be
        // what is tested.
        ASSERT_EQ(params[2], 0);
    }
    BareDialog next;
    SetupColumns(next.Table(IDC_PARAMS), next.titles, params, 4);
    int quarter = ClientWidth(next.Table(IDC_PARAMS)) / 4;
    EXPECT_EQ(ColumnWidths(next.Table(IDC_PARAMS))[2], quarter);
}

TEST(Tables, CaptureNeverWritesMoreWidthsThanTheFieldHolds) {
    BareDialog dialog;
    const uint8_t none[4] = {};
    SetupColumns(dialog.Table(IDC_PARAMS), dialog.titles, none, 4);
    // 0xEE is a filler that shows which bytes were written.
    uint8_t field[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // The table has four columns but the count is 2, so only the first two bytes may change.
    CaptureColumnWidths(dialog.Table(IDC_PARAMS), field, 2);
    EXPECT_NE(field[0], 0xEE);
    EXPECT_EQ(field[2], 0xEE);
    EXPECT_EQ(field[3], 0xEE);

    // A table without columns (or without a header) leaves the field alone.
    uint8_t untouched[2] = {0xEE, 0xEE};
    // SetupColumns was not called for the values table in this test, so it has no columns to read.
    CaptureColumnWidths(dialog.Table(IDC_VALUES), untouched, 2);
    EXPECT_EQ(untouched[0], 0xEE);
    EXPECT_EQ(untouched[1], 0xEE);
}

} // namespace
