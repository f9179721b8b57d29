// In-place editing of the tables. UI thread only.
//   AcceptLabel: every label the list view's own editor completes is taken, an empty one too.
//   OnItemActivate, OpenValueEditor: an edit box over a parameter's "Wert" cell.
//   CellEditProc: the box's procedure; Enter commits, Esc and losing the focus drop the text.
//   EndEditors: ends an open label editor (its text kept) or value editor (its text dropped).
#include "cell_edit.h"

WNDPROC oldEditProc;

static const int cellUnits = 64;
static const int valueColumn = 1;

INT_PTR AcceptLabel(HWND dialog) {
    SetWindowLongPtrW(dialog, DWLP_MSGRESULT, TRUE);
    return TRUE;
}

INT_PTR OnItemActivate(const NMITEMACTIVATE* activation) {
    if (activation->hdr.idFrom == IDC_PARAMS && activation->iSubItem == valueColumn && activation->iItem >= 0)
        OpenValueEditor(activation->hdr.hwndFrom, activation->iItem);
    return FALSE;
}

void OpenValueEditor(HWND table, int row) {
    wchar_t text[cellUnits] = {};
    LVITEMW item = {};
    item.iSubItem = valueColumn;
    item.pszText = text;
    item.cchTextMax = cellUnits;
    SendMessageW(table, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));

    RECT cell = {};
    cell.top = valueColumn;
    cell.left = LVIR_BOUNDS;
    if (!SendMessageW(table, LVM_GETSUBITEMRECT, row, reinterpret_cast<LPARAM>(&cell))) return;

    HWND box = CreateWindowExW(0, L"EDIT", text, WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL,
                               cell.left, cell.top, cell.right - cell.left, cell.bottom - cell.top, table,
                               reinterpret_cast<HMENU>(1), GetModuleHandleW(nullptr), nullptr);
    if (!box) return;
    // The row the box belongs to: with several rows selected the first selected one may be
    // another row than the activated one.
    SetWindowLongPtrW(box, GWLP_USERDATA, row);
    oldEditProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(CellEditProc)));
    if (!oldEditProc) {
        DestroyWindow(box);
        return;
    }
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(table, WM_GETFONT, 0, 0));
    if (font) SendMessageW(box, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    SendMessageW(box, EM_SETSEL, 0, -1);
    SetFocus(box);
}

static void CommitValue(HWND box) {
    HWND table = GetParent(box);
    int row = (int)GetWindowLongPtrW(box, GWLP_USERDATA);
    wchar_t text[cellUnits] = {};
    GetWindowTextW(box, text, cellUnits);
    LVITEMW item = {};
    item.iSubItem = valueColumn;
    item.pszText = text;
    SendMessageW(table, LVM_SETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
    SetFocus(table);
}

LRESULT CALLBACK CellEditProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_KILLFOCUS: {
        // The edit control's own handling first: after DestroyWindow its state is gone.
        LRESULT result = CallWindowProcW(oldEditProc, box, message, wParam, lParam);
        DestroyWindow(box);
        return result;
    }
    case WM_GETDLGCODE:
        // Keeps the dialog from taking Enter and Esc as its own keys while the box has the focus.
        return CallWindowProcW(oldEditProc, box, message, wParam, lParam) | DLGC_WANTALLKEYS;
    case WM_KEYDOWN:
        if (wParam == VK_RETURN) {
            CommitValue(box);
            return 0;
        }
        if (wParam == VK_ESCAPE) {
            SetFocus(GetParent(box));
            return 0;
        }
        break;
    case WM_CHAR:
        if (wParam == 13 || wParam == 27) return 0;
        break;
    }
    return CallWindowProcW(oldEditProc, box, message, wParam, lParam);
}

// Both editors are children of their table and live only while they have the focus (each ends
// when it loses it); giving the focus to the table ends them as a click elsewhere would.
void EndEditors(HWND dialog) {
    HWND focus = GetFocus();
    const int tables[2] = {IDC_PARAMS, IDC_VALUES};
    for (int id : tables) {
        HWND table = GetDlgItem(dialog, id);
        if (focus && table && IsChild(table, focus)) SetFocus(table);
    }
}
