/*
 * Builds the dialog on the calling thread and feeds it real input while that thread pumps its
 * messages. OpenPanesDialog creates the window and returns once its message queue has gone quiet;
 * during creation the procedure stores the handle in dialogWindow, which Drive pumps later. The
 * procedure hands sizing and splitter messages to the layout functions, which work on the shared
 * layout state, and counts the commands in seen. Because this state is global, one dialog at a
 * time can be open.
 */
#include "support/panes_dialog.h"

#include <commctrl.h>

#include <atomic>
#include <thread>

#include "store/records.h"
#include "support/dialog.h"
#include "ui/cell_edit.h"
#include "ui/layout.h"
#include "ui/tables.h"

namespace support {

Seen seen;

INT_PTR CALLBACK PanesDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        dialogWindow = window;
        RecordLayout(&layout);
        const PanesStart* start = reinterpret_cast<const PanesStart*>(lParam);
        if (start && start->placement.length) {
            SetWindowPlacement(window, &start->placement);
            RestoreSplitter(start->splitter);
        }
        wchar_t titles[64] = {};
        LoadStringW(GetModuleHandleW(nullptr), IDS_COLUMNS, titles, 64);
        const uint8_t none[4] = {};
        SetupColumns(GetDlgItem(window, IDC_PARAMS), titles, none, 4);
        SetupColumns(GetDlgItem(window, IDC_VALUES), titles, none, 2);
        return TRUE;
    }
    case WM_COMMAND:
        // The whole wParam is compared, so a command counts only with a zero notification code in
        // its high word, as a button click or IsDialogMessage sends it.
        if (wParam == IDCANCEL) ++seen.cancel;
        if (wParam == IDOK) ++seen.ok;
        return FALSE;
    case WM_NOTIFY: {
        const NMHDR* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->code == LVN_ENDLABELEDITW) return AcceptLabel(window);
        if (header->code == LVN_ITEMACTIVATE)
            return OnItemActivate(reinterpret_cast<const NMITEMACTIVATE*>(lParam));
        return FALSE;
    }
    case WM_SIZE: return OnSize(wParam, lParam);
    case WM_GETMINMAXINFO: return OnGetMinMaxInfo(lParam);
    case WM_LBUTTONDOWN: return OnLButtonDown(lParam);
    case WM_MOUSEMOVE: return OnMouseMove(lParam);
    case WM_LBUTTONUP: return OnLButtonUp();
    }
    return FALSE;
}

// Pumps the dialog until its thread has had no message for a while: what the input or the
// window manager set going has been handled. A ceiling only a hang reaches.
static void PumpUntilQuiet(HWND dialog) {
    const int quietMs = 100;
    double quietSince = NowMs();
    PumpUntil(
        [&] {
            // The high word tells which kinds of message are in the queue now. Finding one
            // restarts the clock: a message seen at 40 ms puts the earliest return at 140 ms.
            if (HIWORD(GetQueueStatus(QS_ALLINPUT)) != 0) quietSince = NowMs();
            return NowMs() - quietSince >= quietMs;
        },
        10000, dialog);
}

HWND OpenPanesDialog(const PanesStart& start) {
    // The reset has to come before CreateDialogParamW, because WM_INITDIALOG runs inside that call
    // and already fills layout and dialogWindow.
    seen = Seen{};
    layout = LayoutState{};
    dialogWindow = nullptr;
    HWND dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr,
                                     PanesDialogProc, reinterpret_cast<LPARAM>(&start));
    if (!dialog) return nullptr;
    if (!start.placement.length) ShowWindow(dialog, SW_SHOWNORMAL);
    SetForegroundWindow(dialog);
    // A stored placement can open the dialog minimized, and then it need not become the foreground
    // window, so being iconic is enough.
    PumpUntil(
        [&] { return IsWindowVisible(dialog) && (IsIconic(dialog) || GetForegroundWindow() == dialog); },
        10000, dialog);
    PumpUntilQuiet(dialog);
    return dialog;
}

void ClosePanesDialog(HWND dialog) {
    if (dialog && IsWindow(dialog)) DestroyWindow(dialog);
    PumpFor(50);
    dialogWindow = nullptr;
}

void Drive(const std::function<void()>& input) {
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        input();
        done = true;
    });
    // Pumping comes before the join: joining first would block the thread that has to handle the
    // input.
    PumpUntil([&] { return done.load(); }, 60000, dialogWindow);
    feeder.join();
    PumpUntilQuiet(dialogWindow);
}

RECT ChildInDialog(HWND dialog, HWND child) {
    RECT r = {};
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

int Children(HWND dialog, HWND* out, int room) {
    int n = 0;
    for (HWND c = GetTopWindow(dialog); c && n < room; c = GetWindow(c, GW_HWNDNEXT)) out[n++] = c;
    return n;
}

void ResizeClient(HWND dialog, int width, int height) {
    RECT outer = {}, client = ClientRect(dialog);
    GetWindowRect(dialog, &outer);
    // The client rectangle starts at 0,0, so outer size minus client size is the frame. With 416
    // outside, 400 inside and 500 wanted, the new outer width is 416 + 500 - 400 = 516.
    SetWindowPos(dialog, nullptr, 0, 0, outer.right - outer.left + width - client.right,
                 outer.bottom - outer.top + height - client.bottom,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    PumpFor(50, dialog);
}

} // namespace support
