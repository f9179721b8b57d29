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
    support::TestDialog dialog{support::TestDialog::noColumns};
    wchar_t titles[64] = {};
    BareDialog() { LoadStringW(GetModuleHandleW(nullptr), IDS_COLUMNS, titles, 64); }
    HWND window() const { return dialog.window(); }
    HWND Table(int id) const { return dialog.Item(id); }
};

TEST(Tables, FirstRunColumnsShareTheTableWidth) {
    BareDialog dialog;
    ASSERT_NE(dialog.window(), nullptr);
    const uint8_t none[4] = {};
    HWND params = dialog.Table(IDC_PARAMS), values = dialog.Table(IDC_VALUES);
    SetupColumns(params, dialog.titles, none, 4);
    SetupColumns(values, dialog.titles, none, 2);

    EXPECT_EQ(ColumnTitles(params), (std::vector<std::wstring>{L"Name", L"Wert", L"Minimum", L"Maximum"}));
    EXPECT_EQ(ColumnTitles(values), (std::vector<std::wstring>{L"Name", L"Wert"}));
    int quarter = ClientWidth(params) / 4, half = ClientWidth(values) / 2;
    ASSERT_GT(quarter, 0);
    EXPECT_EQ(ColumnWidths(params), (std::vector<int>{quarter, quarter, quarter, quarter}));
    EXPECT_EQ(ColumnWidths(values), (std::vector<int>{half, half}));

    for (HWND table : {params, values}) {
        DWORD styles = (DWORD)SendMessageW(table, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0);
        EXPECT_EQ(styles & (LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES),
                  DWORD(LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES));
    }
}

TEST(Tables, StoredWidthsAreUsedAndZeroMeansTheDefault) {
    BareDialog dialog;
    const uint8_t params[4] = {40, 0, 255, 1};
    const uint8_t values[2] = {0, 90};
    SetupColumns(dialog.Table(IDC_PARAMS), dialog.titles, params, 4);
    SetupColumns(dialog.Table(IDC_VALUES), dialog.titles, values, 2);
    int quarter = ClientWidth(dialog.Table(IDC_PARAMS)) / 4, half = ClientWidth(dialog.Table(IDC_VALUES)) / 2;
    EXPECT_EQ(ColumnWidths(dialog.Table(IDC_PARAMS)), (std::vector<int>{40, quarter, 255, 1}));
    EXPECT_EQ(ColumnWidths(dialog.Table(IDC_VALUES)), (std::vector<int>{half, 90}));
}

// A width keeps its low 8 bits: 300 is stored as 44, 256 as 0, which reads back as the default.
TEST(Tables, CapturedWidthsKeepTheirLow8BitsAndComeBack) {
    uint8_t params[4] = {}, values[2] = {};
    {
        BareDialog first;
        SetupColumns(first.Table(IDC_PARAMS), first.titles, params, 4);
        SetupColumns(first.Table(IDC_VALUES), first.titles, values, 2);
        const int set[4] = {40, 300, 256, 255};
        for (int i = 0; i < 4; ++i)
            SendMessageW(first.Table(IDC_PARAMS), LVM_SETCOLUMNWIDTH, i, MAKELPARAM(set[i], 0));
        SendMessageW(first.Table(IDC_VALUES), LVM_SETCOLUMNWIDTH, 1, MAKELPARAM(77, 0));
        CaptureColumnWidths(first.Table(IDC_PARAMS), params, 4);
        CaptureColumnWidths(first.Table(IDC_VALUES), values, 2);
        EXPECT_EQ(std::vector<int>(params, params + 4), (std::vector<int>{40, 44, 0, 255}));
        EXPECT_EQ(values[1], 77);
    }
    BareDialog next;
    SetupColumns(next.Table(IDC_PARAMS), next.titles, params, 4);
    SetupColumns(next.Table(IDC_VALUES), next.titles, values, 2);
    int quarter = ClientWidth(next.Table(IDC_PARAMS)) / 4;
    EXPECT_EQ(ColumnWidths(next.Table(IDC_PARAMS)), (std::vector<int>{40, 44, quarter, 255}));
    EXPECT_EQ(ColumnWidths(next.Table(IDC_VALUES))[1], 77);
}

TEST(Tables, CaptureNeverWritesMoreWidthsThanTheFieldHolds) {
    BareDialog dialog;
    const uint8_t none[4] = {};
    SetupColumns(dialog.Table(IDC_PARAMS), dialog.titles, none, 4);
    uint8_t field[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    CaptureColumnWidths(dialog.Table(IDC_PARAMS), field, 2);
    EXPECT_NE(field[0], 0xEE);
    EXPECT_EQ(field[2], 0xEE);
    EXPECT_EQ(field[3], 0xEE);

    // A table without columns (or without a header) leaves the field alone.
    uint8_t untouched[2] = {0xEE, 0xEE};
    CaptureColumnWidths(dialog.Table(IDC_VALUES), untouched, 2);
    EXPECT_EQ(untouched[0], 0xEE);
    EXPECT_EQ(untouched[1], 0xEE);
}

} // namespace
