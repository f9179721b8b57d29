// The port box: the serial ports present on the computer, the stored one selected.
//   FillPortList: empties the box and fills it; item data is the port number minus one.
//   OnDeviceChange, OnPortBoxClosed, RefillWhenDue: the box follows the adapters that come and
//   go while the dialog runs; the running connection is left alone.
// UI thread only.
#include "port_list.h"
#include "main_dialog.h"
#include "messages.h"
#include "../link/ports.h"
#include <dbt.h>

// One entry of the box for every port, the stored one selected.
static void AddPort(const wchar_t* name, int number, const wchar_t*, void* context) {
    HWND box = static_cast<HWND>(context);
    LRESULT entry = SendMessageW(box, CB_ADDSTRING, 0, (LPARAM)name);
    if (entry >= 0) {
        SendMessageW(box, CB_SETITEMDATA, entry, (LPARAM)(number - 1));
        if (number - 1 == settings.port) SendMessageW(box, CB_SETCURSEL, entry, 0);
    }
}

void FillPortList(HWND box) {
    SendMessageW(box, CB_RESETCONTENT, 0, 0);
    ListPorts(AddPort, box, false);
}

void ListedPorts(HWND box, bool* listed) {
    for (int port = 0; port < 256; ++port) listed[port] = false;
    for (LRESULT entry = 0, count = SendMessageW(box, CB_GETCOUNT, 0, 0); entry < count; ++entry) {
        LRESULT port = SendMessageW(box, CB_GETITEMDATA, WPARAM(entry), 0);
        if (port >= 0 && port < 256) listed[port] = true;
    }
}

// One plug sends a burst of notifications: the box is filled at most once per refillSpacing,
// and once more after the last of a burst, when the timer runs out.
static const DWORD refillSpacing = 300;
// A notification came that no refill has answered yet.
static bool refillPending;
static DWORD lastRefill;

static bool SameText(const wchar_t* a, const wchar_t* b) {
    for (; *a == *b; ++a, ++b)
        if (*a == 0) return true;
    return false;
}

static bool EntryText(HWND box, LRESULT entry, wchar_t* text) {
    LRESULT length = SendMessageW(box, CB_GETLBTEXTLEN, entry, 0);
    return length >= 0 && length < portNameUnits && SendMessageW(box, CB_GETLBTEXT, entry, (LPARAM)text) >= 0;
}

// The entry the user has selected is the port the running connection uses (every choice starts
// a connection on it); it stays selected while it is listed, by its name, since two names can
// share one item data (COM3, COM3x). Without a selection the stored port is selected as at
// start-up, which is the port the running connection tried.
// Returns whether the stored port was listed before and is not now: its adapter was removed.
static bool RefillPortBox(HWND box) {
    wchar_t inUse[portNameUnits] = {};
    LRESULT selected = SendMessageW(box, CB_GETCURSEL, 0, 0);
    bool keep = selected >= 0 && EntryText(box, selected, inUse);
    bool listed[256];
    ListedPorts(box, listed);
    const bool listedBefore = listed[settings.port];
    FillPortList(box);
    ListedPorts(box, listed);
    const bool removed = listedBefore && !listed[settings.port];
    if (!keep) return removed;
    LRESULT found = CB_ERR;
    wchar_t text[portNameUnits];
    for (LRESULT entry = 0, count = SendMessageW(box, CB_GETCOUNT, 0, 0); entry < count; ++entry)
        if (EntryText(box, entry, text) && SameText(text, inUse)) {
            found = entry;
            break;
        }
    // CB_SETCURSEL sends no CBN_SELCHANGE: the connection is not touched.
    SendMessageW(box, CB_SETCURSEL, (WPARAM)found, 0);
    return removed;
}

void RefillWhenDue(HWND dialog) {
    KillTimer(dialog, portRefillTimer);
    if (!refillPending) return;
    HWND box = GetDlgItem(dialog, IDC_PORTS);
    // Not under the user's hand: closing the list brings the refill back (OnPortBoxClosed).
    if (SendMessageW(box, CB_GETDROPPEDSTATE, 0, 0)) return;
    DWORD since = GetTickCount() - lastRefill;
    if (since < refillSpacing && SetTimer(dialog, portRefillTimer, refillSpacing - since, nullptr)) return;
    refillPending = false;
    lastRefill = GetTickCount();
    if (RefillPortBox(box)) PortRemoved();
}

// The system tells every top-level window that devices came or went (DBT_DEVNODES_CHANGED), and
// the ports class broadcasts a port's arrival and removal (DBT_DEVTYP_PORT); neither needs a
// registration.
void OnDeviceChange(HWND dialog, WPARAM event, LPARAM data) {
    bool portsChanged = event == DBT_DEVNODES_CHANGED;
    if ((event == DBT_DEVICEARRIVAL || event == DBT_DEVICEREMOVECOMPLETE) && data)
        portsChanged = ((const DEV_BROADCAST_HDR*)data)->dbch_devicetype == DBT_DEVTYP_PORT;
    if (!portsChanged) return;
    refillPending = true;
    // Answered at once: the refill's device and registry work comes after the broadcast.
    if (!PostMessageW(dialog, portRefillMessage, 0, 0))
        SetTimer(dialog, portRefillTimer, refillSpacing, nullptr);
}

// Posted rather than done here: the box may still send its CBN_SELCHANGE for the entry the user
// picked, and that choice has to see the entries it was made in.
void OnPortBoxClosed(HWND dialog) {
    if (refillPending) PostMessageW(dialog, portRefillMessage, 0, 0);
}

// The box's own procedure, under PortBoxProc.
static WNDPROC portBoxProc;

// Posted, so that the connection is restarted from the dialog's loop, not from inside the box's
// key handling. A key held down repeats; bit 30 says it was down already.
static LRESULT CALLBACK PortBoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_KEYDOWN && wParam == VK_F5 && GetKeyState(VK_CONTROL) >= 0 &&
        GetKeyState(VK_MENU) >= 0) {
        if (!(lParam & keyWasDown)) AskReread(GetParent(box));
        return 0;
    }
    return CallWindowProcW(portBoxProc, box, message, wParam, lParam);
}

void WatchPortBoxKeys(HWND box) {
    WNDPROC previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(PortBoxProc)));
    if (previous) portBoxProc = previous;
}
