#include "support/dialog.h"

#include <commctrl.h>

#include "store/records.h"
#include "ui/device_view.h"

namespace support {

INT_PTR CALLBACK QuietDialogProc(HWND, UINT message, WPARAM, LPARAM lParam) {
    // The worker's live values come as a message to the dialog, which keeps them for the values
    // table's text callback and invalidates their cells.
    if (message == valuesMessage) TakeValues(lParam);
    if (message == WM_NOTIFY && reinterpret_cast<const NMHDR*>(lParam)->code == LVN_GETDISPINFOW)
        ValueText(reinterpret_cast<NMLVDISPINFOW*>(lParam));
    return message == WM_INITDIALOG;
}

// The titles array has four entries, so count must not exceed 4. A count of 2 gives Name and Wert.
static void AddColumns(HWND table, int count) {
    const wchar_t* titles[] = {L"Name", L"Wert", L"Minimum", L"Maximum"};
    for (int i = 0; i < count; ++i) {
        LVCOLUMNW column = {};
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.cx = 60;
        column.pszText = const_cast<wchar_t*>(titles[i]);
        SendMessageW(table, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
    }
}

TestDialog::TestDialog(Columns columns) {
    window_ = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr,
                                 QuietDialogProc, 0);
    // On failure dialogWindow keeps its former value, and window() returns null.
    if (!window_) return;
    if (columns == titledColumns) {
        AddColumns(Parameters(), 4);
        AddColumns(Values(), 2);
    }
    // Set only after the columns exist, so code that finds the dialog through the global meets
    // complete tables.
    dialogWindow = window_;
}

TestDialog::~TestDialog() {
    // Cleared only if it still names this dialog, so a window that something else has put there
    // since is kept. It happens before DestroyWindow so that the global never names a destroyed
    // window.
    if (dialogWindow == window_) dialogWindow = nullptr;
    if (window_) DestroyWindow(window_);
    // Leaves no message of this dialog behind for the next test.
    PumpFor(0);
}

HWND TestDialog::Parameters() const {
    return GetDlgItem(window_, IDC_PARAMS);
}
HWND TestDialog::Values() const {
    return GetDlgItem(window_, IDC_VALUES);
}

int RowCount(HWND table) {
    return int(SendMessageW(table, LVM_GETITEMCOUNT, 0, 0));
}

std::wstring CellText(HWND table, int row, int column) {
    std::vector<wchar_t> text(4200, L'\0');
    LVITEMW item = {};
    item.iSubItem = column;
    item.pszText = text.data();
    item.cchTextMax = int(text.size());
    SendMessageW(table, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
    // Ends the text inside the buffer even if the control filled it to the last character; at most
    // 4199 characters come back.
    text.back() = 0;
    return text.data();
}

std::vector<std::wstring> ColumnTexts(HWND table, int column) {
    std::vector<std::wstring> texts;
    for (int row = 0, rows = RowCount(table); row < rows; ++row)
        texts.push_back(CellText(table, row, column));
    return texts;
}

void SetRows(HWND table, const std::vector<std::wstring>& labels) {
    SendMessageW(table, LVM_DELETEALLITEMS, 0, 0);
    for (const std::wstring& label : labels) AddRow(table, {label});
}

void AddRow(HWND table, const std::vector<std::wstring>& cells) {
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    // The row count is the index just past the last row: with 3 rows the new one is asked for at
    // index 3.
    item.iItem = RowCount(table);
    item.pszText = const_cast<wchar_t*>(cells.empty() ? L"" : cells[0].c_str());
    // The other cells go to the index the control returns, since a sorting list view may place the
    // row elsewhere than asked. An empty cells list still adds one row with an empty label.
    int row = int(SendMessageW(table, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    for (size_t column = 1; column < cells.size(); ++column)
        SetCellText(table, row, int(column), cells[column]);
}

void SetCellText(HWND table, int row, int column, const std::wstring& text) {
    LVITEMW item = {};
    item.iSubItem = column;
    item.pszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(table, LVM_SETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
}

void SetLabel(HWND table, int row, const std::wstring& label) {
    SetCellText(table, row, 0, label);
}

std::wstring WindowText(HWND window) {
    // Holds 255 characters and the terminator; longer text is cut. A null window leaves it empty.
    wchar_t text[256] = {};
    GetWindowTextW(window, text, 256);
    return text;
}

std::wstring DeviceName() {
    return WindowText(GetDlgItem(dialogWindow, IDC_DEVICE));
}

std::vector<int> ColumnWidths(HWND table) {
    std::vector<int> widths;
    // The number of columns comes from the header control, as the list view has no message for it.
    HWND header = reinterpret_cast<HWND>(SendMessageW(table, LVM_GETHEADER, 0, 0));
    int count = int(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) widths.push_back(int(SendMessageW(table, LVM_GETCOLUMNWIDTH, i, 0)));
    return widths;
}

std::vector<std::wstring> ColumnTitles(HWND table) {
    std::vector<std::wstring> titles;
    HWND header = reinterpret_cast<HWND>(SendMessageW(table, LVM_GETHEADER, 0, 0));
    int count = int(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        wchar_t text[64] = {};
        LVCOLUMNW column = {};
        column.mask = LVCF_TEXT;
        column.pszText = text;
        column.cchTextMax = 64;
        SendMessageW(table, LVM_GETCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
        titles.push_back(text);
    }
    return titles;
}

int ClientWidth(HWND window) {
    RECT r = {};
    GetClientRect(window, &r);
    return r.right - r.left;
}

} // namespace support
