// The two report-style tables: their columns at start-up and their widths at closing.
//   SetupColumns: count columns titled from NUL-separated titles, stored or default widths.
//   CaptureColumnWidths: the current widths, at most 255 each, at most room of them.
// UI thread only.
#include "tables.h"
#include <commctrl.h>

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
    for (int i = 0; i < count; ++i) {
        // One byte each: a wider column is kept as wide as a byte allows, where its low 8 bits
        // would give a narrow column or, at 256, the default width.
        LRESULT width = SendMessageW(table, LVM_GETCOLUMNWIDTH, i, 0);
        widths[i] = uint8_t(width > 255 ? 255 : width < 0 ? 0 : width);
    }
}
