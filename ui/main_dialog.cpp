// The program's one dialog (template 1): its entry point, its procedure and its three big
// moments, start-up, port change and closing. UI thread only.
//   ProgramEntry: the executable's entry point; runs the dialog and exits with its result.
//   MainDialogProc: the dialog procedure, a dispatcher to the functions below and to the
//   layout and editing handlers.
#include "main_dialog.h"
#include "cell_edit.h"
#include "layout.h"
#include "port_list.h"
#include "tables.h"
#include "../link/control.h"
#include "../store/settings.h"

// Posted when the dialog manager has undone the stored show state (see WatchRestore).
static const UINT reapplyPlacementMessage = WM_APP + 1;
static const UINT_PTR watchTimer = 1;
static const UINT watchMilliseconds = 1000;

// The placement applied at start-up. Once Wine's dialog box runs it shows the program's first
// window with SW_SHOWNORMAL, which restores a dialog that WM_INITDIALOG maximized or minimized;
// Windows leaves it alone. Until the watch timer ends, a restore that nobody asked for is
// answered by applying the placement once more, so a dialog closed maximized opens maximized.
static WINDOWPLACEMENT startPlacement;
static bool watchingRestore;

void StartUp(HWND window) {
    dialogWindow = window;
    startPlacement = WINDOWPLACEMENT{};
    watchingRestore = false;
    RecordLayout(&layout);
    if (LoadFromRegistry(&settings, nullptr)) {
        WINDOWPLACEMENT placement = {};
        placement.length = sizeof placement;
        if (GetWindowPlacement(window, &placement)) {
            SettingsToRect(&settings, &placement.rcNormalPosition);
            placement.showCmd = (UINT)(int)settings.showCmd;
            SetWindowPlacement(window, &placement);
            startPlacement = placement;
        }
        // A dialog that comes up minimized has no client area yet: RestoreSplitter keeps the
        // position for the first restore.
        if (startPlacement.showCmd != SW_MINIMIZE) RestoreSplitter(settings.splitter);
        if (startPlacement.showCmd != SW_SHOWNORMAL && startPlacement.length != 0 &&
            SetTimer(window, watchTimer, watchMilliseconds, nullptr))
            watchingRestore = true;
    }
    wchar_t titles[64] = {};
    LoadStringW(GetModuleHandleW(nullptr), IDS_COLUMNS, titles, 64);
    SetupColumns(GetDlgItem(window, IDC_PARAMS), titles, settings.paramWidths, 4);
    SetupColumns(GetDlgItem(window, IDC_VALUES), titles, settings.valueWidths, 2);
    ThrottleValueRepaints(GetDlgItem(window, IDC_VALUES));
    FillPortList(GetDlgItem(window, IDC_PORTS));
    ConnectionStart(&worker);
}

void ChangePort() {
    HWND box = GetDlgItem(dialogWindow, IDC_PORTS);
    LRESULT entry = SendMessageW(box, CB_GETCURSEL, 0, 0);
    if (entry < 0) return;
    settings.port = (uint8_t)SendMessageW(box, CB_GETITEMDATA, entry, 0);
    ConnectionStop(&worker);
    ConnectionStart(&worker);
}

static void EndRestoreWatch(HWND window) {
    KillTimer(window, watchTimer);
    watchingRestore = false;
}

void CloseDialog() {
    // Stopped first, so that the labels reach the registry before the record.
    ConnectionStop(&worker);
    WINDOWPLACEMENT placement = {};
    placement.length = sizeof placement;
    if (GetWindowPlacement(dialogWindow, &placement)) {
        PlacementToSettings(&settings, &placement.rcNormalPosition);
        settings.showCmd = (int8_t)placement.showCmd;
    }
    if (placement.showCmd != SW_MINIMIZE) settings.splitter = (int16_t)SplitterPos();
    CaptureColumnWidths(GetDlgItem(dialogWindow, IDC_PARAMS), settings.paramWidths, 4);
    CaptureColumnWidths(GetDlgItem(dialogWindow, IDC_VALUES), settings.valueWidths, 2);
    SaveToRegistry(&settings, nullptr);
    EndRestoreWatch(dialogWindow);
    EndDialog(dialogWindow, 0);
}

// After the layout has taken a resize: a restore that the dialog manager made on its own.
static void WatchRestore(HWND window, WPARAM kind) {
    if (watchingRestore && kind == SIZE_RESTORED) {
        watchingRestore = false;
        KillTimer(window, watchTimer);
        PostMessageW(window, reapplyPlacementMessage, 0, 0);
    }
}

static void ReapplyPlacement(HWND window) {
    WINDOWPLACEMENT now = {};
    now.length = sizeof now;
    if (GetWindowPlacement(window, &now) && now.showCmd != startPlacement.showCmd)
        SetWindowPlacement(window, &startPlacement);
}

static INT_PTR OnNotify(HWND window, const NMHDR* header) {
    switch (header->code) {
    case LVN_ENDLABELEDITW: return AcceptLabel(window);
    case LVN_ITEMACTIVATE: return OnItemActivate((const NMITEMACTIVATE*)header);
    }
    return FALSE;
}

INT_PTR CALLBACK MainDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: StartUp(window); return TRUE;
    case WM_COMMAND:
        if (wParam == IDCANCEL) CloseDialog();
        if (wParam == MAKEWPARAM(IDC_PORTS, CBN_SELCHANGE)) ChangePort();
        return FALSE;
    case WM_NOTIFY: return OnNotify(window, (const NMHDR*)lParam);
    case WM_SIZE:
        OnSize(wParam, lParam);
        WatchRestore(window, wParam);
        return FALSE;
    case WM_GETMINMAXINFO: return OnGetMinMaxInfo(lParam);
    case WM_LBUTTONDOWN: return OnLButtonDown(lParam);
    case WM_MOUSEMOVE: return OnMouseMove(lParam);
    case WM_LBUTTONUP: return OnLButtonUp();
    case WM_TIMER:
        if (wParam == watchTimer) EndRestoreWatch(window);
        if (wParam == frameTimer) RepaintValues(window);
        return FALSE;
    }
    if (message == reapplyPlacementMessage) ReapplyPlacement(window);
    return FALSE;
}

extern "C" void ProgramEntry() {
    INT_PTR result =
        DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, MainDialogProc, 0);
    ExitProcess((UINT)result);
}
