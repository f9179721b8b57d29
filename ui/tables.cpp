// The two report-style tables: their columns at start-up and their widths at closing.
//   SetupColumns: count columns titled from NUL-separated titles, stored or default widths.
//   CaptureColumnWidths: the current widths, at most 255 each, at most room of them.
//   OnTableKey: Ctrl+C copies the selected rows as text, Ctrl+A selects every row, F5 reads the
//   device anew.
// UI thread only.
#include "tables.h"
#include "main_dialog.h"
#include "port_list.h"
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

// What a list view shows of a cell: 259 characters and the terminator.
static const int copyCellUnits = 260;

// Appends text to out at *length while it stays within room units; counts it in any case, so
// that a first pass without out measures what the second one writes. A cell's tab or line break
// would shift the columns and rows of the copy: it becomes a blank.
static void Append(wchar_t* out, int room, int* length, const wchar_t* text, int units, bool cell) {
    for (int i = 0; i < units; ++i, ++*length) {
        if (!out || *length >= room) continue;
        wchar_t unit = text[i];
        out[*length] = cell && (unit == L'\t' || unit == L'\r' || unit == L'\n') ? L' ' : unit;
    }
}

// The control may hand back a pointer to its own copy of the text instead of filling the buffer.
static void AppendCell(wchar_t* out, int room, int* length, HWND table, int row, int column) {
    wchar_t buffer[copyCellUnits] = {};
    const wchar_t* text = buffer;
    int units = 0;
    if (row < 0) {
        LVCOLUMNW title = {};
        title.mask = LVCF_TEXT;
        title.pszText = buffer;
        title.cchTextMax = copyCellUnits;
        if (SendMessageW(table, LVM_GETCOLUMNW, column, (LPARAM)&title) && title.pszText)
            text = title.pszText;
        while (units < copyCellUnits - 1 && text[units]) ++units;
    } else {
        LVITEMW item = {};
        item.iSubItem = column;
        item.pszText = buffer;
        item.cchTextMax = copyCellUnits;
        units = (int)SendMessageW(table, LVM_GETITEMTEXTW, row, (LPARAM)&item);
        if (item.pszText) text = item.pszText;
        if (units < 0 || units >= copyCellUnits) units = 0;
    }
    Append(out, room, length, text, units, true);
}

// One line of the copy: the column titles (row -1) or a row's cells, separated by tabs, ended by
// CR LF.
static void AppendLine(wchar_t* out, int room, int* length, HWND table, int row, int columns) {
    for (int column = 0; column < columns; ++column) {
        if (column > 0) Append(out, room, length, L"\t", 1, false);
        AppendCell(out, room, length, table, row, column);
    }
    Append(out, room, length, L"\r\n", 2, false);
}

// The titles, then every selected row. Returns the length in units; writes at most room of them
// when out is given.
static int WriteSelectedRows(HWND table, int columns, wchar_t* out, int room) {
    int length = 0;
    AppendLine(out, room, &length, table, -1, columns);
    for (int row = (int)SendMessageW(table, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_SELECTED); row >= 0;
         row = (int)SendMessageW(table, LVM_GETNEXTITEM, (WPARAM)row, LVNI_SELECTED))
        AppendLine(out, room, &length, table, row, columns);
    return length;
}

// The text goes into the movable global block that the clipboard takes over; both passes read
// the table before any clipboard call, so no update from the worker comes between them.
static void CopySelectedRows(HWND dialog, HWND table) {
    if (SendMessageW(table, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_SELECTED) < 0) return;
    HWND header = (HWND)SendMessageW(table, LVM_GETHEADER, 0, 0);
    int columns = header ? (int)SendMessageW(header, HDM_GETITEMCOUNT, 0, 0) : 0;
    if (columns <= 0) return;
    int length = WriteSelectedRows(table, columns, nullptr, 0);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (SIZE_T)(length + 1) * sizeof(wchar_t));
    if (!block) return;
    wchar_t* text = (wchar_t*)GlobalLock(block);
    if (!text) {
        GlobalFree(block);
        return;
    }
    int written = WriteSelectedRows(table, columns, text, length);
    text[written < length ? written : length] = 0;
    GlobalUnlock(block);
    if (!OpenClipboard(dialog)) {
        GlobalFree(block);
        return;
    }
    // Once SetClipboardData has taken the block it belongs to the system.
    if (!EmptyClipboard() || !SetClipboardData(CF_UNICODETEXT, block)) GlobalFree(block);
    CloseClipboard();
}

static void SelectAllRows(HWND table) {
    LVITEMW item = {};
    item.stateMask = LVIS_SELECTED;
    item.state = LVIS_SELECTED;
    SendMessageW(table, LVM_SETITEMSTATE, (WPARAM)-1, (LPARAM)&item);
}

// LVN_KEYDOWN comes only while the table itself has the focus: with a label or value editor
// open, the editor gets the keys and Ctrl+C and Ctrl+A are its own.
INT_PTR OnTableKey(HWND dialog, const NMLVKEYDOWN* key) {
    if (key->hdr.idFrom != IDC_PARAMS && key->hdr.idFrom != IDC_VALUES) return FALSE;
    if (GetKeyState(VK_MENU) < 0) return FALSE;
    // Posted: the new connection empties this very table, which is still in its key handling.
    if (key->wVKey == VK_F5 && GetKeyState(VK_CONTROL) >= 0) AskReread(dialog);
    if (GetKeyState(VK_CONTROL) >= 0) return FALSE;
    if (key->wVKey == 'C') CopySelectedRows(dialog, key->hdr.hwndFrom);
    if (key->wVKey == 'A') SelectAllRows(key->hdr.hwndFrom);
    return FALSE;
}

// Every list view has the class's procedure, so one saved procedure serves both tables of every
// dialog. Replaced with SetWindowLongPtrW rather than SetWindowSubclass: under Wine each message to
// a window subclassed that way costs trips to the server for the subclass's window property, and
// the values table gets several with every hand-over of values.
static WNDPROC tableProc;

// LVN_KEYDOWN carries no repeat flag: the repeats of F5 held down end here, before the table makes
// one of them.
static LRESULT CALLBACK TableKeysProc(HWND table, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_KEYDOWN && wParam == VK_F5 && (lParam & keyWasDown)) return 0;
    return CallWindowProcW(tableProc, table, message, wParam, lParam);
}

void WatchTableKeys(HWND table) {
    // Should it fail, AskReread still lets only one read wait at a time.
    WNDPROC previous = (WNDPROC)SetWindowLongPtrW(table, GWLP_WNDPROC, (LONG_PTR)TableKeysProc);
    if (previous && previous != TableKeysProc) tableProc = previous;
}
