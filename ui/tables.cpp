// The two report-style tables: their columns at start-up and their widths at closing.
//   SetupColumns: count columns titled from NUL-separated titles, stored or default widths.
//   CaptureColumnWidths: the current widths, low 8 bits each, at most room of them.
//   ThrottleValueRepaints, RepaintValues: the values table's repaints, one frame apart.
// UI thread only.
#include "tables.h"
#include <commctrl.h>

// The values table's own procedure, under ValuesTableProc.
static WNDPROC valuesTableProc;
// Rows whose new text the screen does not show yet (first > last: none), and whether the frame
// timer runs. UI thread only: the worker's cell updates are carried out on it.
static int owedFirst = 1;
static int owedLast = 0;
static bool frameRunning;

void SetupColumns(HWND table, const wchar_t* titles, const uint8_t* widths, int count) {
    RECT client = {};
    if (!GetClientRect(table, &client) || count <= 0) return;
    int defaultWidth = (client.right - client.left) / count;
    const wchar_t* title = titles;
    for (int i = 0; i < count; ++i) {
        LVCOLUMNW column = {};
        column.mask = LVCF_WIDTH | LVCF_TEXT;
        column.cx = widths[i] != 0 ? widths[i] : defaultWidth;
        column.pszText = const_cast<wchar_t*>(title);
        SendMessageW(table, LVM_INSERTCOLUMNW, i, (LPARAM)&column);
        while (*title) ++title;
        ++title;
    }
    SendMessageW(table, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
}

void CaptureColumnWidths(HWND table, uint8_t* widths, int room) {
    HWND header = (HWND)SendMessageW(table, LVM_GETHEADER, 0, 0);
    if (!header) return;
    // HDM_GETITEMCOUNT gives -1 on failure; never write past the field the caller gave.
    int count = (int)SendMessageW(header, HDM_GETITEMCOUNT, 0, 0);
    if (count > room) count = room;
    for (int i = 0; i < count; ++i) widths[i] = (uint8_t)SendMessageW(table, LVM_GETCOLUMNWIDTH, i, 0);
}

// The row across the table's whole width: what the list view invalidates for a cell reaches past
// the row's bounds (by the grid line, under Wine).
static bool RowStrip(HWND table, int row, RECT* strip) {
    RECT client = {};
    strip->left = LVIR_BOUNDS;
    if (!GetClientRect(table, &client) ||
        !SendMessageW(table, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(strip)))
        return false;
    strip->left = client.left;
    strip->right = client.right;
    return true;
}

// A live value changes its cell up to a few thousand times a second; repainting the row for each
// would cost more than reading it. The text is set at once (readers of the cell see it), but the
// row's repaint that the list view asks for is taken back and owed to the next frame.
static LRESULT CALLBACK ValuesTableProc(HWND table, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = CallWindowProcW(valuesTableProc, table, message, wParam, lParam);
    const LVITEMW* item = reinterpret_cast<const LVITEMW*>(lParam);
    if (message != LVM_SETITEMW || !result || !item || item->iSubItem != 1) return result;
    // The text is set: a worker that sent it goes on while the repaint is put off.
    if (InSendMessage()) ReplyMessage(result);
    if (!frameRunning) frameRunning = SetTimer(GetParent(table), frameTimer, frameMilliseconds, nullptr) != 0;
    // Without the timer the row is left to the list view's own repaint.
    if (!frameRunning) return result;
    RECT row = {};
    if (!RowStrip(table, item->iItem, &row)) return result;
    ValidateRect(table, &row);
    if (owedFirst > owedLast) {
        owedFirst = item->iItem;
        owedLast = item->iItem;
    } else if (item->iItem < owedFirst) {
        owedFirst = item->iItem;
    } else if (item->iItem > owedLast) {
        owedLast = item->iItem;
    }
    return result;
}

void ThrottleValueRepaints(HWND table) {
    owedFirst = 1;
    owedLast = 0;
    frameRunning = false;
    WNDPROC previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(table, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ValuesTableProc)));
    if (previous) valuesTableProc = previous;
}

// The rows are looked up now, not when they changed: a scroll meanwhile has moved them.
void RepaintValues(HWND dialog) {
    HWND table = GetDlgItem(dialog, IDC_VALUES);
    if (owedFirst > owedLast || !table) {
        KillTimer(dialog, frameTimer);
        frameRunning = false;
        return;
    }
    RECT first = {}, last = {};
    if (RowStrip(table, owedFirst, &first) && RowStrip(table, owedLast, &last)) {
        RECT rows;
        UnionRect(&rows, &first, &last);
        InvalidateRect(table, &rows, TRUE);
    } else {
        // The rows are gone (the table was emptied): whatever it shows now is drawn anew.
        InvalidateRect(table, nullptr, TRUE);
    }
    owedFirst = 1;
    owedLast = 0;
}
