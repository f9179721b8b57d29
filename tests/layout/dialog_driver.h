// The dialog of template 1 for the layout and editing suites, and real input for it.
//
// OpenDialog builds the dialog modeless with a procedure that forwards the layout messages and
// the editing notifications exactly as the main dialog does, and pumps it with IsDialogMessage
// as the modal dialog manager would, so Enter and Esc take the dialog's own paths. Input goes
// through SendInput and SetCursorPos from a thread of its own (Drive), because sizing the
// frame runs a modal loop on the dialog's thread, which keeps pumping meanwhile.
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "store/records.h"
#include "ui/cell_edit.h"
#include "ui/layout.h"
#include "ui/tables.h"

namespace driver {

// What reached the dialog's own command handling.
struct Seen {
    int cancel = 0;
    int ok = 0;
};
inline Seen seen;

// A start-up like the main dialog's with a stored record: this placement applied after the
// geometry is recorded, then the stored splitter restored. Not used when length is 0.
inline WINDOWPLACEMENT startPlacement;
inline int startSplitter;

inline INT_PTR CALLBACK ForwardingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        dialogWindow = window;
        RecordLayout(&layout);
        if (startPlacement.length) {
            SetWindowPlacement(window, &startPlacement);
            RestoreSplitter(startSplitter);
        }
        wchar_t titles[64] = {};
        LoadStringW(GetModuleHandleW(nullptr), IDS_COLUMNS, titles, 64);
        const uint8_t none[4] = {};
        SetupColumns(GetDlgItem(window, IDC_PARAMS), titles, none, 4);
        SetupColumns(GetDlgItem(window, IDC_VALUES), titles, none, 2);
        return TRUE;
    }
    case WM_COMMAND:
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

inline void Pump(int ms) {
    DWORD until = GetTickCount() + DWORD(ms);
    do {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (dialogWindow && IsWindow(dialogWindow) && IsDialogMessageW(dialogWindow, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    } while (int(until - GetTickCount()) > 0);
}

// Runs input on a thread of its own and pumps the dialog until it is done, then a little more.
inline void Drive(const std::function<void()>& input) {
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        input();
        done = true;
    });
    while (!done) Pump(10);
    feeder.join();
    Pump(150);
}

// The pieces of input, for use inside Drive. Pauses let the dialog's thread see every step.
inline void Pause(int ms = 40) {
    Sleep(ms);
}
// Under Wine the pointer warp comes back from the X server later as a motion of its own, which can
// put the cursor back where it was after a newer SetCursorPos; so the position is set again until
// it holds for a while, and a click never lands where the previous step left the pointer.
inline void MoveTo(POINT screen) {
    for (int attempt = 0; attempt < 40; ++attempt) {
        SetCursorPos(screen.x, screen.y);
        int held = 0;
        for (; held < 6; ++held) {
            Sleep(15);
            POINT now = {};
            GetCursorPos(&now);
            if (now.x != screen.x || now.y != screen.y) break;
        }
        if (held == 6) break;
    }
    Pause();
}
inline void Button(DWORD flags) {
    INPUT in = {};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    SendInput(1, &in, sizeof in);
    Pause();
}
inline void Press() {
    Button(MOUSEEVENTF_LEFTDOWN);
}
inline void Release() {
    Button(MOUSEEVENTF_LEFTUP);
}
inline void Click(POINT screen) {
    MoveTo(screen);
    Press();
    Release();
}
inline void DoubleClick(POINT screen) {
    MoveTo(screen);
    INPUT in[4] = {};
    for (int i = 0; i < 4; ++i) {
        in[i].type = INPUT_MOUSE;
        in[i].mi.dwFlags = i % 2 ? MOUSEEVENTF_LEFTUP : MOUSEEVENTF_LEFTDOWN;
    }
    SendInput(4, in, sizeof in[0]);
    Pause(100);
}
inline void Key(WORD vk) {
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = vk;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof in[0]);
    Pause();
}
inline void Type(const char* keys) {
    for (const char* k = keys; *k; ++k) Key(WORD(*k >= 'a' && *k <= 'z' ? *k - 32 : *k));
}

// The dialog, shown and in front, so that real input reaches it.
inline HWND OpenDialog(DLGPROC proc = ForwardingProc) {
    seen = Seen{};
    layout = LayoutState{};
    dialogWindow = nullptr;
    HWND dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, proc, 0);
    if (!dialog) return nullptr;
    if (!startPlacement.length) ShowWindow(dialog, SW_SHOWNORMAL);
    SetForegroundWindow(dialog);
    Pump(200);
    return dialog;
}

inline void CloseDialog(HWND dialog) {
    if (dialog && IsWindow(dialog)) DestroyWindow(dialog);
    Pump(50);
    dialogWindow = nullptr;
}

inline POINT ToScreen(HWND window, int x, int y) {
    POINT p = {x, y};
    ClientToScreen(window, &p);
    return p;
}

inline RECT ClientRect(HWND window) {
    RECT r = {};
    GetClientRect(window, &r);
    return r;
}

// A child's rectangle in the dialog's client coordinates.
inline RECT ChildInDialog(HWND dialog, HWND child) {
    RECT r = {};
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// The dialog's seven controls in template order.
inline int Children(HWND dialog, HWND* out, int room) {
    int n = 0;
    for (HWND c = GetTopWindow(dialog); c && n < room; c = GetWindow(c, GW_HWNDNEXT)) out[n++] = c;
    return n;
}

inline void ResizeClient(HWND dialog, int width, int height) {
    RECT outer = {}, client = ClientRect(dialog);
    GetWindowRect(dialog, &outer);
    SetWindowPos(dialog, nullptr, 0, 0, outer.right - outer.left + width - client.right,
                 outer.bottom - outer.top + height - client.bottom,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    Pump(50);
}

// The program's own dialog procedure, run as ProgramEntry runs it: DialogBoxParamW on a thread
// of its own, which pumps the dialog while the test gives real input from the test's thread.
class RunningDialog {
  public:
    RunningDialog(DLGPROC proc) {
        dialogWindow = nullptr;
        thread_ = std::thread([this, proc] {
            result_ =
                DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, proc, 0);
            ended_ = true;
        });
        for (int i = 0; i < 1000 && !(dialogWindow && IsWindowVisible(dialogWindow)); ++i) Sleep(10);
        window_ = dialogWindow;
        Sleep(300);
    }
    ~RunningDialog() {
        if (!ended_ && window_) Close();
        if (thread_.joinable()) thread_.join();
        dialogWindow = nullptr;
    }
    HWND window() const { return window_; }
    void Close() { PostMessageW(window_, WM_COMMAND, IDCANCEL, 0); }
    // Waits for the dialog's end; true when it ended in time with 0.
    bool Ended(int timeoutMs = 20000) {
        for (int i = 0; i < timeoutMs / 10 && !ended_; ++i) Sleep(10);
        if (!ended_) return false;
        thread_.join();
        dialogWindow = nullptr;
        return result_ == 0;
    }
    DWORD ThreadId() const { return GetWindowThreadProcessId(window_, nullptr); }
    HWND Focus() const {
        GUITHREADINFO info = {};
        info.cbSize = sizeof info;
        return GetGUIThreadInfo(ThreadId(), &info) ? info.hwndFocus : nullptr;
    }

  private:
    std::thread thread_;
    std::atomic<bool> ended_{false};
    INT_PTR result_ = -2;
    HWND window_ = nullptr;
};

inline void DeleteProgramKey() {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\brv");
}

} // namespace driver
