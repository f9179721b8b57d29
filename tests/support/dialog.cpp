#include "support/dialog.h"

#include <commctrl.h>

#include "store/records.h"

namespace support {

static INT_PTR CALLBACK QuietProc(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG;
}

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

TestDialog::TestDialog() {
    window_ =
        CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, QuietProc, 0);
    if (!window_) return;
    AddColumns(Parameters(), 4);
    AddColumns(Values(), 2);
    dialogWindow = window_;
}

TestDialog::~TestDialog() {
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

static void PumpWaiting() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const ULONGLONG until = GetTickCount64() + ULONGLONG(timeoutMs);
    for (;;) {
        PumpWaiting();
        if (done()) return true;
        if (GetTickCount64() >= until) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

void PumpFor(int ms) {
    PumpUntil([] { return false; }, ms);
    PumpWaiting();
}

int RowCount(HWND table) {
    return int(SendMessageW(table, LVM_GETITEMCOUNT, 0, 0));
}

std::wstring CellText(HWND table, int row, int column) {
    wchar_t text[512] = {};
    LVITEMW item = {};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 512;
    SendMessageW(table, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
    return text;
}

std::vector<std::wstring> ColumnTexts(HWND table, int column) {
    std::vector<std::wstring> texts;
    for (int row = 0, rows = RowCount(table); row < rows; ++row)
        texts.push_back(CellText(table, row, column));
    return texts;
}

void SetRows(HWND table, const std::vector<std::wstring>& labels) {
    SendMessageW(table, LVM_DELETEALLITEMS, 0, 0);
    for (size_t row = 0; row < labels.size(); ++row) {
        LVITEMW item = {};
        item.mask = LVIF_TEXT;
        item.iItem = int(row);
        item.pszText = const_cast<wchar_t*>(labels[row].c_str());
        SendMessageW(table, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    }
}

std::wstring DeviceName() {
    wchar_t text[128] = {};
    GetDlgItemTextW(dialogWindow, IDC_DEVICE, text, 128);
    return text;
}

} // namespace support
