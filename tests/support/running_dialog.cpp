/*
 * Runs a modal dialog on a thread of its own while the test's thread drives and reads it through
 * window messages. The constructor returns once the window is visible or a wait has run out, and
 * Shown tells which. Input is mostly posted, so a call can return before the dialog has acted on
 * it, and the caller then waits for the effect. The dialog's thread hands back its result through
 * the atomic ended_, and the global dialogWindow is cleared after that thread has been joined.
 */
#include "support/running_dialog.h"

#include "support/dialog.h"
#include "support/ports.h"
#include "support/wait.h"

namespace support {

RunningDialog::RunningDialog(DLGPROC proc) {
    EmptyProgramEnds();
    dialogWindow = nullptr;
    thread_ = std::thread([this, proc] {
        result_ = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, proc, 0);
        // Set after result_, so whoever sees ended_ true also reads the finished result.
        ended_ = true;
    });
    // The procedure sets dialogWindow at the start of WM_INITDIALOG, and a message sent to the
    // dialog is handled only once WM_INITDIALOG has returned: start-up is over then (the window
    // may be visible earlier, when the start-up applies a stored placement).
    DWORD_PTR ignored = 0;
    shown_ = WaitUntil([] { return dialogWindow != nullptr; }) &&
             SendMessageTimeoutW(dialogWindow, WM_NULL, 0, 0, SMTO_NORMAL, 20000, &ignored) &&
             WaitUntil([] { return IsWindowVisible(dialogWindow) != FALSE; });
    window_ = dialogWindow;
}

RunningDialog::~RunningDialog() {
    if (!ended_ && window_) Close();
    if (thread_.joinable()) thread_.join();
    dialogWindow = nullptr;
}

void RunningDialog::Close() {
    PostMessageW(window_, WM_COMMAND, IDCANCEL, 0);
}

// A timeout leaves the thread running, so a test can check that the dialog stays open and call
// this again later.
std::optional<INT_PTR> RunningDialog::Ended(int timeoutMs) {
    if (!WaitUntil([this] { return ended_.load(); }, timeoutMs)) return std::nullopt;
    if (thread_.joinable()) thread_.join();
    dialogWindow = nullptr;
    return result_;
}

HWND RunningDialog::Focus() const {
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    // GetFocus would answer only for the calling thread, so the dialog's thread is asked by its
    // id.
    return GetGUIThreadInfo(GetWindowThreadProcessId(window_, nullptr), &info) ? info.hwndFocus : nullptr;
}

bool RunningDialog::ChoosePort(const std::wstring& name) {
    HWND box = Item(IDC_PORTS);
    LRESULT entry = SendMessageW(box, CB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(name.c_str()));
    if (entry < 0) return false;
    SendMessageW(box, CB_SETCURSEL, entry, 0);
    // CB_SETCURSEL sends no CBN_SELCHANGE, so the notice a user's choice would cause is posted by
    // hand.
    PostMessageW(window_, WM_COMMAND, MAKEWPARAM(IDC_PORTS, CBN_SELCHANGE), reinterpret_cast<LPARAM>(box));
    return true;
}

namespace {

// The dialog's own procedure under AnsweringProc, and the answers to its markers.
const UINT answerMarker = WM_APP + 0x60;
WNDPROC dialogProc;
std::atomic<long> answered{0};

LRESULT CALLBACK AnsweringProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == answerMarker) return answered = long(wParam), 0;
    return CallWindowProcW(dialogProc, window, message, wParam, lParam);
}

} // namespace

double RunningDialog::AnswerMs(int limitMs) {
    static long markers = 0;
    // Hooked once per window: a second hook would store AnsweringProc as dialogProc, and it would
    // then call itself without end.
    if (GetWindowLongPtrW(window_, GWLP_WNDPROC) != reinterpret_cast<LONG_PTR>(AnsweringProc)) {
        dialogProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(AnsweringProc)));
        if (!dialogProc) return -1;
    }
    // Numbers are not reused: if marker 3 timed out and is taken late, a wait for marker 4 still
    // goes on.
    const long marker = ++markers;
    const double posted = NowMs();
    if (!PostMessageW(window_, answerMarker, WPARAM(marker), 0)) return -1;
    if (!WaitUntil([&] { return answered.load() == marker; }, limitMs)) return -1;
    return NowMs() - posted;
}

bool RunningDialog::ShowsDevice(const std::wstring& name, int timeoutMs) const {
    return WaitUntil([&] { return ItemText(IDC_DEVICE) == name; }, timeoutMs);
}

std::wstring RunningDialog::ItemText(int id) const {
    return WindowText(Item(id));
}

std::vector<std::wstring> RunningDialog::PortEntries() const {
    std::vector<std::wstring> entries;
    HWND box = Item(IDC_PORTS);
    for (int i = 0, n = int(SendMessageW(box, CB_GETCOUNT, 0, 0)); i < n; ++i) {
        wchar_t text[64] = {};
        SendMessageW(box, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
        entries.push_back(text);
    }
    return entries;
}

std::wstring RunningDialog::SelectedPort() const {
    HWND box = Item(IDC_PORTS);
    LRESULT entry = SendMessageW(box, CB_GETCURSEL, 0, 0);
    // CB_ERR (-1) means that no entry is selected.
    if (entry < 0) return L"";
    wchar_t text[64] = {};
    SendMessageW(box, CB_GETLBTEXT, entry, reinterpret_cast<LPARAM>(text));
    return text;
}

} // namespace support
