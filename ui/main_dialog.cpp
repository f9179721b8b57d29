// The program's one dialog (template 1): its entry point, its procedure and its three big
// moments, start-up, port change and closing. UI thread only.
//   ProgramEntry: the executable's entry point; runs the dialog and exits with its result.
//   MainDialogProc: the dialog procedure, a dispatcher to the functions below and to the
//   layout and editing handlers.
#include "main_dialog.h"
#include "cell_edit.h"
#include "device_view.h"
#include "layout.h"
#include "messages.h"
#include "name_tip.h"
#include "port_list.h"
#include "tables.h"
#include "../link/control.h"
#include "../store/settings.h"

static const UINT_PTR watchTimer = 1;
// Looks whether a worker that outlived its stop has ended, for the restart left pending.
static const UINT_PTR restartTimer = 2;
static const UINT restartLookMilliseconds = 100;

// The placement applied at start-up. Once Wine's dialog box runs it shows the program's first
// window with SW_SHOWNORMAL, which restores a dialog that WM_INITDIALOG maximized or minimized;
// Windows leaves it alone. Until the watch timer ends, a restore that nobody asked for is
// answered by applying the placement once more, so a dialog closed maximized opens maximized.
static WINDOWPLACEMENT startPlacement;
static bool watchingRestore;
// Set once closing has begun. An ended session closes the dialog from inside a port change's
// wait for the worker (sent messages are delivered there), and the change must not start a new
// connection afterwards.
static bool closing;
// A read asked for with F5 and not yet begun: more F5 meanwhile add nothing.
static bool rereadPending;
// The connection that told it waits for its port (0: none).
static DWORD waitingConnection;
// A restart whose stop found the worker still running after its limit: carried out, with this
// greeting, once the worker has ended; further restarts meanwhile add nothing.
static bool restartPending;
static uint8_t pendingGreeting;

// The show states GetWindowPlacement reports, the only ones the program stores. Any other value
// comes from elsewhere (a damaged record, another tool) and opens the dialog normal: a hidden
// state would leave the program running without a window, holding its port.
static UINT StoredShowState(int8_t stored) {
    if (stored == SW_SHOWMINIMIZED || stored == SW_SHOWMAXIMIZED) return UINT(stored);
    return SW_SHOWNORMAL;
}

// The stored normal rectangle, unless it is empty or inverted: then the start-up one stays. The
// system keeps the rest sound: SetWindowPlacement moves a rectangle that lies off every screen
// onto one, and the minimum track size (WM_GETMINMAXINFO) holds a smaller one at start-up size.
static bool StoredRect(RECT* rect) {
    SettingsToRect(&settings, rect);
    return rect->right > rect->left && rect->bottom > rect->top;
}

// The caption's and the taskbar's icon, each at the size the system draws it. LoadImageW without
// LR_SHARED gives icons of their own, released when the dialog goes (ReleaseIcons).
static void SetIcons(HWND window) {
    const int sizes[2][3] = {{ICON_BIG, SM_CXICON, SM_CYICON}, {ICON_SMALL, SM_CXSMICON, SM_CYSMICON}};
    for (const int* size : sizes) {
        HANDLE icon = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_QUARN), IMAGE_ICON,
                                 GetSystemMetrics(size[1]), GetSystemMetrics(size[2]), 0);
        if (icon) SendMessageW(window, WM_SETICON, size[0], (LPARAM)icon);
    }
}

static void ReleaseIcons(HWND window) {
    const WPARAM kinds[2] = {ICON_BIG, ICON_SMALL};
    for (WPARAM kind : kinds) {
        HICON icon = (HICON)SendMessageW(window, WM_SETICON, kind, 0);
        if (icon) DestroyIcon(icon);
    }
}

void StartUp(HWND window) {
    dialogWindow = window;
    SetIcons(window);
    startPlacement = WINDOWPLACEMENT{};
    watchingRestore = false;
    closing = false;
    rereadPending = restartPending = false;
    waitingConnection = 0;
    RecordLayout(&layout);
    if (LoadFromRegistry(&settings, nullptr)) {
        WINDOWPLACEMENT placement = {};
        placement.length = sizeof placement;
        if (GetWindowPlacement(window, &placement)) {
            RECT stored;
            if (StoredRect(&stored)) placement.rcNormalPosition = stored;
            placement.showCmd = StoredShowState(settings.showCmd);
            SetWindowPlacement(window, &placement);
            startPlacement = placement;
        }
        // A dialog that comes up minimized has no client area yet: RestoreSplitter keeps the
        // position for the first restore.
        RestoreSplitter(settings.splitter);
        if (startPlacement.showCmd != SW_SHOWNORMAL && startPlacement.length != 0 &&
            SetTimer(window, watchTimer, watchMilliseconds, nullptr))
            watchingRestore = true;
    }
    wchar_t titles[64] = {};
    LoadStringW(GetModuleHandleW(nullptr), IDS_COLUMNS, titles, 64);
    SetupColumns(GetDlgItem(window, IDC_PARAMS), titles, settings.paramWidths, 4);
    SetupColumns(GetDlgItem(window, IDC_VALUES), titles, settings.valueWidths, 2);
    FillPortList(GetDlgItem(window, IDC_PORTS));
    WatchPortBoxKeys(GetDlgItem(window, IDC_PORTS));
    WatchDeviceName(GetDlgItem(window, IDC_DEVICE));
    WatchTableKeys(GetDlgItem(window, IDC_PARAMS));
    WatchTableKeys(GetDlgItem(window, IDC_VALUES));
    worker.greeting = greetPicked;
    ConnectionStart(&worker);
}

static bool WaitingForPort();

void ChangePort() {
    HWND box = GetDlgItem(dialogWindow, IDC_PORTS);
    LRESULT entry = SendMessageW(box, CB_GETCURSEL, 0, 0);
    if (entry < 0) return;
    uint8_t port = (uint8_t)SendMessageW(box, CB_GETITEMDATA, entry, 0);
    if (port == settings.port && WaitingForPort()) return;
    settings.port = port;
    RestartConnection();
}

// The stop saves the labels under the shown name before the new connection reads them back. An
// open editor ends first, as a click elsewhere ends it: a label typed is kept and saved, a value
// typed is dropped, never written into the new connection's table. The stop waits for the worker
// as long as a close does; a second worker would share the connection's records with the first,
// so one that has not ended by then leaves the restart pending (RestartWhenEnded).
void RestartConnection(uint8_t greeting) {
    EndEditors(dialogWindow);
    pendingGreeting = greeting;
    if (restartPending) return;
    if (!ConnectionStopWithin(&worker, closeStopMilliseconds)) {
        restartPending = true;
        if (!SetTimer(dialogWindow, restartTimer, restartLookMilliseconds, nullptr)) restartPending = false;
        return;
    }
    if (closing) return;
    worker.greeting = greeting;
    ConnectionStart(&worker);
}

static void RestartWhenEnded() {
    if (restartPending && !ConnectionEnded(&worker)) return;
    KillTimer(dialogWindow, restartTimer);
    if (!restartPending) return;
    restartPending = false;
    if (closing) return;
    worker.greeting = pendingGreeting;
    ConnectionStart(&worker);
}

void AskReread(HWND dialog) {
    if (!rereadPending && PostMessageW(dialog, rereadMessage, 0, 0)) rereadPending = true;
}

static void OnReread() {
    rereadPending = false;
    if (!WaitingForPort()) RestartConnection();
}

// Only a notice of the connection now running counts, not one from a connection that a port
// change has replaced meanwhile.
static bool FromRunning(WPARAM number) {
    return !closing && !restartPending && worker.thread && number == worker.number;
}

// A connection that waits for its port goes on waiting when F5 or a choice asks for the same port
// again: it looks for the port a few times a second anyway, and the name and labels stay.
static bool WaitingForPort() {
    return FromRunning(waitingConnection);
}

// The port waited for is back: its device may still be powering up.
static void OnPortBack(WPARAM number) {
    if (FromRunning(number)) RestartConnection(greetReturned);
}

static void OnPortWait(WPARAM number) {
    if (FromRunning(number)) waitingConnection = DWORD(number);
}

// The waiting worker found the lost device's name on a new port (an adapter without a serial
// number in another socket): that port is taken, selected and read with the labels typed before.
static void OnNewPort(WPARAM number, LPARAM port) {
    if (!WaitingForPort() || number != waitingConnection || port < 0 || port > 255) return;
    settings.port = uint8_t(port);
    HWND box = GetDlgItem(dialogWindow, IDC_PORTS);
    for (LRESULT at = 0, count = SendMessageW(box, CB_GETCOUNT, 0, 0); at < count; ++at)
        if (SendMessageW(box, CB_GETITEMDATA, WPARAM(at), 0) == port) {
            SendMessageW(box, CB_SETCURSEL, WPARAM(at), 0);
            break;
        }
    RestartConnection(greetReturned);
}

// The port in use left the device list: its line is taken as lost, also when the driver does not
// report the removal on the line.
void PortRemoved() {
    if (!restartPending && !WaitingForPort()) ConnectionPortRemoved(&worker);
}

static void EndRestoreWatch(HWND window) {
    KillTimer(window, watchTimer);
    watchingRestore = false;
}

void CloseDialog(DWORD stopLimit) {
    closing = true;
    // A label being typed is ended as Enter ends it and stored with the rest; a value being typed
    // is dropped. Then stopped, so that the labels reach the registry before the record.
    EndEditors(dialogWindow);
    KillTimer(dialogWindow, restartTimer);
    ConnectionStopWithin(&worker, stopLimit);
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

// A size change that the user asks for (window menu, caption buttons and double-clicks, taskbar,
// keyboard) ends the watch, and cancels a reapply already on its way: only a restore that nobody
// asked for is answered. The low four bits of the command are the system's own.
static void OnSysCommand(HWND window, WPARAM command) {
    WPARAM kind = command & 0xFFF0;
    if (kind == SC_RESTORE || kind == SC_MAXIMIZE || kind == SC_MINIMIZE || kind == SC_SIZE) {
        EndRestoreWatch(window);
        startPlacement.length = 0;
    }
}

static void ReapplyPlacement(HWND window) {
    WINDOWPLACEMENT now = {};
    now.length = sizeof now;
    if (startPlacement.length != 0 && GetWindowPlacement(window, &now) &&
        now.showCmd != startPlacement.showCmd)
        SetWindowPlacement(window, &startPlacement);
}

// Logoff, shutdown or restart: the session may end, nothing is asked (a dialog procedure answers
// through DWLP_MSGRESULT).
static INT_PTR AllowEndSession(HWND window) {
    SetWindowLongPtrW(window, DWLP_MSGRESULT, TRUE);
    return TRUE;
}

// The process may be ended as soon as a session that really ends has been told so: everything a
// close stores is stored now, the labels first. The stop waits for the exchange under way and its
// one repeat, well under a second also with a silent device, and for a worker that does not come
// back (a driver that never completes a cancelled read) no longer than Windows allows. A
// cancelled end (FALSE) changes nothing.
static void OnEndSession(WPARAM ending) {
    if (ending) CloseDialog(closeStopMilliseconds);
}

static INT_PTR OnNotify(HWND window, const NMHDR* header) {
    switch (header->code) {
    case LVN_ENDLABELEDITW: return AcceptLabel(window);
    case LVN_ITEMACTIVATE: return OnItemActivate((const NMITEMACTIVATE*)header);
    case LVN_KEYDOWN: return OnTableKey(window, (const NMLVKEYDOWN*)header);
    case LVN_GETDISPINFOW: ValueText((NMLVDISPINFOW*)header); return TRUE;
    }
    return FALSE;
}

INT_PTR CALLBACK MainDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    RelayNameTip(window, message, wParam, lParam);
    switch (message) {
    case WM_INITDIALOG: StartUp(window); return TRUE;
    case WM_COMMAND:
        if (wParam == IDCANCEL) CloseDialog(closeStopMilliseconds);
        if (wParam == MAKEWPARAM(IDC_PORTS, CBN_SELCHANGE)) ChangePort();
        if (wParam == MAKEWPARAM(IDC_PORTS, CBN_CLOSEUP)) OnPortBoxClosed(window);
        return FALSE;
    case WM_DEVICECHANGE: OnDeviceChange(window, wParam, lParam); return FALSE;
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
        if (wParam == portRefillTimer) RefillWhenDue(window);
        if (wParam == restartTimer) RestartWhenEnded();
        return FALSE;
    case WM_SYSCOMMAND: OnSysCommand(window, wParam); return FALSE;
    case WM_QUERYENDSESSION: return AllowEndSession(window);
    case WM_ENDSESSION: OnEndSession(wParam); return FALSE;
    case WM_DESTROY: ReleaseIcons(window); return FALSE;
    }
    if (message == reapplyPlacementMessage) ReapplyPlacement(window);
    if (message == portRefillMessage) RefillWhenDue(window);
    if (message == portBackMessage) OnPortBack(wParam);
    if (message == portWaitMessage) OnPortWait(wParam);
    if (message == newPortMessage) OnNewPort(wParam, lParam);
    if (message == rereadMessage) OnReread();
    if (message == valuesMessage) TakeValues(lParam);
    return FALSE;
}

extern "C" void ProgramEntry() {
    INT_PTR result =
        DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, MainDialogProc, 0);
    ExitProcess((UINT)result);
}
