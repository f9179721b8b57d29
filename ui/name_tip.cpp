// The whole device name in a tooltip when the name field is too narrow for it.
//   WatchDeviceName: at start-up; from then on the tooltip follows the field's text and place.
// UI thread only: the worker's SetDlgItemTextW reaches the field as a message sent to this
// thread.
#include "name_tip.h"

#include <commctrl.h>

HWND nameTip;
static WNDPROC oldNameProc;

// The field holds a name of at most 30 units.
static const int nameUnits = 64;

// The static field has no SS_NOTIFY, so it lets the mouse through to the dialog: the tool is the
// field's rectangle on the dialog, whose mouse messages the dialog relays (RelayNameTip). A tool
// with TTF_SUBCLASS would subclass the dialog, and under Wine every message to a window subclassed
// so costs trips to the server for the subclass's window property: a hand-over of values sends
// the dialog several.
static TOOLINFOW NameTool(HWND field) {
    TOOLINFOW tool = {};
    tool.cbSize = sizeof tool;
    tool.hwnd = GetParent(field);
    tool.uId = IDC_DEVICE;
    return tool;
}

// The program imports nothing from GDI, so the name is measured by the parameters table, which
// has the dialog's font as the field has. Another font cannot be measured: then the tooltip is
// offered for any name.
static bool NameFits(HWND field, const wchar_t* name) {
    HWND table = GetDlgItem(GetParent(field), IDC_PARAMS);
    RECT client = {};
    if (!table || !GetClientRect(field, &client)) return false;
    if (SendMessageW(table, WM_GETFONT, 0, 0) != SendMessageW(field, WM_GETFONT, 0, 0)) return false;
    int width = (int)SendMessageW(table, LVM_GETSTRINGWIDTHW, 0, (LPARAM)name);
    return width > 0 && width <= client.right;
}

static void UpdateNameTip(HWND field) {
    if (!nameTip) return;
    TOOLINFOW tool = NameTool(field);
    SendMessageW(nameTip, TTM_DELTOOLW, 0, (LPARAM)&tool);
    wchar_t name[nameUnits] = {};
    if (GetWindowTextW(field, name, nameUnits) <= 0 || NameFits(field, name)) return;
    tool.lpszText = name;
    if (!GetWindowRect(field, &tool.rect)) return;
    MapWindowPoints(nullptr, tool.hwnd, (POINT*)&tool.rect, 2);
    SendMessageW(nameTip, TTM_ADDTOOLW, 0, (LPARAM)&tool);
}

// The field's own handling first, then the tooltip follows its new text, font or place (the
// layout moves the field with the right pane).
static LRESULT CALLBACK NameFieldProc(HWND field, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = CallWindowProcW(oldNameProc, field, message, wParam, lParam);
    if (message == WM_SETTEXT || message == WM_SETFONT || message == WM_WINDOWPOSCHANGED)
        UpdateNameTip(field);
    return result;
}

void WatchDeviceName(HWND field) {
    // TTS_NOPREFIX: the units as the field shows them (SS_NOPREFIX), an & or a tab included.
    nameTip =
        CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, GetParent(field), nullptr,
                        GetModuleHandleW(nullptr), nullptr);
    if (!nameTip) return;
    // Every static has the class's procedure, so one saved procedure serves every dialog.
    WNDPROC previous = (WNDPROC)SetWindowLongPtrW(field, GWLP_WNDPROC, (LONG_PTR)NameFieldProc);
    if (!previous) return;
    if (previous != NameFieldProc) oldNameProc = previous;
    UpdateNameTip(field);
}

void RelayNameTip(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!nameTip || message < WM_MOUSEFIRST || message > WM_MOUSELAST) return;
    MSG relayed = {};
    relayed.hwnd = dialog;
    relayed.message = message;
    relayed.wParam = wParam;
    relayed.lParam = lParam;
    SendMessageW(nameTip, TTM_RELAYEVENT, 0, (LPARAM)&relayed);
}
