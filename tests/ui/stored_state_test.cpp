// The stored record against every value it may hold: show states the program never writes and
// rectangles off every screen, inverted or empty, applied by the real dialog procedure run as the
// program runs it (DialogBoxParamW on a thread of the test) with the simulated controller on COM1;
// the watch for a restore that nobody asked for, against the user's own restore; and the end of
// the session (logoff, shutdown), cancelled or not. The end under Wine's own end of session is the
// e2e suite's (it ends every process of the prefix).
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "link/serial.h"
#include "sim/sim.h"
#include "support/dialog.h"
#include "support/geometry.h"
#include "support/read_hold.h"
#include "support/registry.h"
#include "support/running_dialog.h"
#include "support/text.h"
#include "support/wait.h"
#include "ui/main_dialog.h"

namespace {

using namespace std::chrono_literals;
using support::Placement;
using support::RectText;
using support::RunningDialog;
using support::StoredRecord;
using support::StoreRecord;
using support::TemplateRect;
using support::WaitUntil;
using support::WindowRect;

bool OnAScreen(const RECT& r) {
    return MonitorFromRect(&r, MONITOR_DEFAULTTONULL) != nullptr;
}

// Connected: the device's name is shown and both tables hold its rows.
bool Connected(const RunningDialog& dialog, const sim::Profile& profile) {
    std::wstring name = support::Widen(profile.name);
    return WaitUntil([&] {
        return dialog.ItemText(IDC_DEVICE) == name &&
               support::RowCount(dialog.Item(IDC_PARAMS)) == int(profile.params.size()) &&
               support::RowCount(dialog.Item(IDC_VALUES)) == int(profile.values.size());
    });
}

// The default device's labels as the end-of-session tests leave them: row 2 renamed "Vorschub".
void ExpectRenamedRowStored() {
    std::wstring name = support::Widen(sim::DefaultProfile().name);
    auto labels = support::ReadValue(name.c_str());
    ASSERT_TRUE(labels.has_value()) << "no labels stored under the device's name";
    EXPECT_EQ(labels->data,
              support::MultiString({L"1", L"Vorschub", L"3", L"4", L"5", L"6", L"1", L"2", L"3", L"4"}));
}

class StoredState : public ::testing::Test {
  protected:
    void SetUp() override {
        support::ResetRegistry();
        settings = Settings{};
        memset(names, 0, sizeof names);
        ASSERT_TRUE(device.Start(L"COM21"));
    }
    void TearDown() override { support::ResetRegistry(); }

    // One start from the stored record and a close: what it showed, and that it was sound.
    struct Shown {
        UINT showCmd;
        RECT normal;
    };
    Shown StartAndClose(const Settings& record) {
        support::ResetRegistry();
        StoreRecord(record);
        settings = Settings{};
        device.Reset();
        device.ClearLog();
        RunningDialog dialog;
        EXPECT_TRUE(dialog.Shown()) << "the dialog is visible";
        if (!dialog.Shown()) return Shown{};
        EXPECT_TRUE(Connected(dialog, sim::DefaultProfile())) << "the tables fill";
        EXPECT_TRUE(!device.Requests().empty() && device.Requests().front() == 0xD6) << "the handshake";
        // Past the dialog box's first idle moment and the program's watch for it.
        std::this_thread::sleep_for(1200ms);
        WINDOWPLACEMENT placement = Placement(dialog.window());
        Shown shown{placement.showCmd, placement.rcNormalPosition};
        EXPECT_TRUE(IsWindowVisible(dialog.window()));
        RECT start = TemplateRect();
        const RECT& normal = placement.rcNormalPosition;
        EXPECT_GE(normal.right - normal.left, start.right - start.left) << RectText(normal);
        EXPECT_GE(normal.bottom - normal.top, start.bottom - start.top) << RectText(normal);
        EXPECT_TRUE(OnAScreen(normal)) << RectText(normal);
        if (!IsIconic(dialog.window())) {
            RECT r = WindowRect(dialog.window());
            EXPECT_TRUE(OnAScreen(r)) << RectText(r);
            EXPECT_GE(r.right - r.left, start.right - start.left) << RectText(r);
            EXPECT_GE(r.bottom - r.top, start.bottom - start.top) << RectText(r);
        }
        dialog.Close();
        EXPECT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
        std::optional<Settings> stored = StoredRecord();
        EXPECT_TRUE(stored.has_value()) << "an 18-byte record";
        if (stored) {
            EXPECT_EQ(stored->showCmd, int8_t(placement.showCmd));
            EXPECT_EQ(stored->left, normal.left);
            EXPECT_EQ(stored->top, normal.top);
            EXPECT_EQ(stored->right, normal.right);
            EXPECT_EQ(stored->bottom, normal.bottom);
        }
        return shown;
    }

    sim::Device device;
};

// A record at a place on the screen, a little larger than the start-up size.
Settings RecordAt(int left, int top, int8_t showCmd) {
    RECT start = TemplateRect();
    Settings record = {};
    record.left = int16_t(left);
    record.top = int16_t(top);
    record.right = int16_t(left + start.right - start.left + 40);
    record.bottom = int16_t(top + start.bottom - start.top + 30);
    record.showCmd = showCmd;
    return record;
}

// Only the states GetWindowPlacement reports are applied; any other opens the dialog normal at
// the stored rectangle.
TEST_F(StoredState, ShowStatesTheProgramNeverWritesOpenNormal) {
    struct ShowCase {
        const char* what;
        int8_t stored;
        UINT shown;
    };
    const ShowCase cases[] = {
        {"0 (hidden)", 0, SW_SHOWNORMAL},
        {"-1", -1, SW_SHOWNORMAL},
        {"4 (shown without activation)", 4, SW_SHOWNORMAL},
        {"6 (minimize)", 6, SW_SHOWNORMAL},
        {"7 (minimized without activation)", 7, SW_SHOWNORMAL},
        {"10 (the default)", 10, SW_SHOWNORMAL},
        {"1 (normal), as written", SW_SHOWNORMAL, SW_SHOWNORMAL},
        {"2 (minimized), as written", SW_SHOWMINIMIZED, SW_SHOWMINIMIZED},
        {"3 (maximized), as written", SW_SHOWMAXIMIZED, SW_SHOWMAXIMIZED},
    };
    for (const ShowCase& c : cases) {
        SCOPED_TRACE(c.what);
        Settings record = RecordAt(70, 40, c.stored);
        Shown shown = StartAndClose(record);
        EXPECT_EQ(shown.showCmd, c.shown);
        EXPECT_EQ(shown.normal.left, record.left);
        EXPECT_EQ(shown.normal.top, record.top);
        EXPECT_EQ(shown.normal.right, record.right);
        EXPECT_EQ(shown.normal.bottom, record.bottom);
    }
}

// A rectangle off every screen keeps its size on the nearest screen; an inverted, empty or too
// small one opens no smaller than at start-up.
TEST_F(StoredState, RectanglesOffTheScreenOrEmptyOpenOnAScreen) {
    RECT start = TemplateRect();
    const int w = start.right - start.left, h = start.bottom - start.top;
    struct RectCase {
        const char* what;
        RECT stored;
        bool sizeKept; // else the start-up size
    };
    const RectCase cases[] = {
        {"far right and below", {20000, 20000, 20000 + w + 40, 20000 + h + 30}, true},
        {"far left and above", {-20000, -20000, -20000 + w + 40, -20000 + h + 30}, true},
        {"inverted", {300 + w, 200 + h, 300, 200}, false},
        {"empty", {100, 100, 100, 100}, false},
        {"all zero", {0, 0, 0, 0}, false},
        {"smaller than at start-up", {50, 60, 150, 120}, false},
    };
    for (const RectCase& c : cases) {
        SCOPED_TRACE(c.what);
        Settings record = {};
        record.left = int16_t(c.stored.left);
        record.top = int16_t(c.stored.top);
        record.right = int16_t(c.stored.right);
        record.bottom = int16_t(c.stored.bottom);
        record.showCmd = SW_SHOWNORMAL;
        Shown shown = StartAndClose(record);
        EXPECT_EQ(shown.showCmd, UINT(SW_SHOWNORMAL));
        int width = shown.normal.right - shown.normal.left, height = shown.normal.bottom - shown.normal.top;
        EXPECT_EQ(width, c.sizeKept ? w + 40 : w);
        EXPECT_EQ(height, c.sizeKept ? h + 30 : h);
    }
}

// Off the screen and maximized: maximized, with the normal rectangle behind it on a screen.
TEST_F(StoredState, MaximizedOffTheScreenHasItsNormalPlaceOnAScreen) {
    Settings record = RecordAt(25000, -25000, SW_SHOWMAXIMIZED);
    Shown shown = StartAndClose(record);
    EXPECT_EQ(shown.showCmd, UINT(SW_SHOWMAXIMIZED));
}

// The program's dialog run the way Windows' dialog box runs it: shown if WM_INITDIALOG left it
// hidden, and then never restored behind the program's back, which Wine's dialog box does to a
// dialog that WM_INITDIALOG maximized or minimized. first runs on the dialog's thread before its
// loop, so it comes before the watch's timer can end the watch.
class WindowsLikeDialog {
  public:
    explicit WindowsLikeDialog(std::function<void(HWND)> first) {
        dialogWindow = nullptr;
        thread_ = std::thread([this, first] {
            HWND window = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr,
                                             MainDialogProc, 0);
            if (window) {
                if (!IsWindowVisible(window)) ShowWindow(window, SW_SHOWNORMAL);
                first(window);
                window_ = window;
                // EndDialog hides a modeless dialog; the loop ends with the close.
                while (!closeAsked_ || IsWindowVisible(window)) {
                    MSG message;
                    if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
                        continue;
                    }
                    if (IsDialogMessageW(window, &message)) continue;
                    TranslateMessage(&message);
                    DispatchMessageW(&message);
                }
                DestroyWindow(window);
            }
            ended_ = true;
        });
        WaitUntil([this] { return window_.load() != nullptr || ended_; });
    }
    ~WindowsLikeDialog() {
        if (!ended_) Close();
        thread_.join();
        dialogWindow = nullptr;
    }
    HWND window() const { return window_; }
    void Close() {
        closeAsked_ = true;
        PostMessageW(window_, WM_COMMAND, IDCANCEL, 0);
    }
    bool Ended() const {
        return WaitUntil([this] { return ended_.load(); }, 15000);
    }

  private:
    std::thread thread_;
    std::atomic<HWND> window_{nullptr};
    std::atomic<bool> closeAsked_{false}, ended_{false};
};

// While the watch is armed (the first second after a start maximized or minimized), a restore the
// user asks for arrives as WM_SYSCOMMAND and is kept; a restore that nobody asked for is undone.
TEST_F(StoredState, TheUsersRestoreDuringTheWatchIsKept) {
    struct WatchCase {
        const char* what;
        int8_t stored;
        std::function<void(HWND)> first;
        UINT shown;
    };
    auto command = [](WPARAM which) { return [which](HWND w) { PostMessageW(w, WM_SYSCOMMAND, which, 0); }; };
    const WatchCase cases[] = {
        {"maximized, restored from the window menu", SW_SHOWMAXIMIZED, command(SC_RESTORE), SW_SHOWNORMAL},
        {"maximized, restored by a double-click on the caption", SW_SHOWMAXIMIZED,
         command(SC_RESTORE | HTCAPTION), SW_SHOWNORMAL},
        {"minimized, restored from the taskbar", SW_SHOWMINIMIZED, command(SC_RESTORE), SW_SHOWNORMAL},
        {"maximized, restored by nobody's asking", SW_SHOWMAXIMIZED,
         [](HWND w) { ShowWindow(w, SW_SHOWNORMAL); }, SW_SHOWMAXIMIZED},
        {"minimized, restored by nobody's asking", SW_SHOWMINIMIZED,
         [](HWND w) { ShowWindow(w, SW_SHOWNORMAL); }, SW_SHOWMINIMIZED},
    };
    for (const WatchCase& c : cases) {
        SCOPED_TRACE(c.what);
        support::ResetRegistry();
        StoreRecord(RecordAt(70, 40, c.stored));
        settings = Settings{};
        device.Reset();
        WindowsLikeDialog dialog(c.first);
        ASSERT_NE(dialog.window(), nullptr);
        // Past the watch's second.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(Placement(dialog.window()).showCmd, c.shown);
        dialog.Close();
        ASSERT_TRUE(dialog.Ended());
        std::optional<Settings> stored = StoredRecord();
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->showCmd, int8_t(c.shown)) << "stored as it was at closing";
    }
}

// The session may end (nothing is asked), and an end the system then cancels changes nothing:
// nothing is stored, the dialog goes on and polls.
TEST_F(StoredState, ACancelledEndOfSessionChangesNothing) {
    RunningDialog dialog;
    ASSERT_TRUE(Connected(dialog, sim::DefaultProfile()));
    support::SetLabel(dialog.Item(IDC_PARAMS), 1, L"Vorschub");
    SendMessageW(dialog.Item(IDC_PARAMS), LVM_SETCOLUMNWIDTH, 0, MAKELPARAM(97, 0));
    EXPECT_EQ(SendMessageW(dialog.window(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    SendMessageW(dialog.window(), WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);

    EXPECT_FALSE(dialog.Ended(300).has_value()) << "the dialog goes on";
    EXPECT_TRUE(support::ValueNames().empty()) << "nothing is stored";
    size_t heard = device.Log().size();
    EXPECT_TRUE(device.WaitForRequests(heard + 20, 5000)) << "the device is still polled";
    EXPECT_EQ(support::CellText(dialog.Item(IDC_PARAMS), 1, 0), L"Vorschub");

    dialog.Close();
    ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
    std::optional<Settings> stored = StoredRecord();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->paramWidths[0], 97);
}

// A session that ends while the worker waits for a silent device, or while it is stuck in a read
// that the driver never completes: the dialog ends with 0 having stored the labels and the record,
// well within the five seconds Windows allows before it offers to end the program.
TEST_F(StoredState, AnEndedSessionStoresWhatClosingStores) {
    support::ReadHold hold;
    ASSERT_TRUE(hold.Installed());
    struct Case {
        const char* what;
        bool stuck;
    };
    const Case cases[] = {{"a silent device", false}, {"a worker that does not come back", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::ResetRegistry();
        settings = Settings{};
        memset(names, 0, sizeof names);
        device.SetFaults(sim::Faults{});
        device.Reset();
        RunningDialog dialog;
        ASSERT_TRUE(Connected(dialog, sim::DefaultProfile()));
        support::SetLabel(dialog.Item(IDC_PARAMS), 1, L"Vorschub");
        SendMessageW(dialog.Item(IDC_PARAMS), LVM_SETCOLUMNWIDTH, 0, MAKELPARAM(97, 0));
        if (c.stuck) hold.Hold();
        sim::Faults silent;
        silent.silent = true;
        device.SetFaults(silent);
        HWND values = dialog.Item(IDC_VALUES);
        if (c.stuck) {
            ASSERT_TRUE(WaitUntil([&] { return hold.Held(); })) << "the worker is held";
        } else {
            ASSERT_TRUE(WaitUntil([&] {
                for (int row = 0; row < support::RowCount(values); ++row)
                    if (support::CellText(values, row, 1) != L"?") return false;
                return true;
            })) << "every live value fails";
        }
        HANDLE held = worker.thread;

        EXPECT_EQ(SendMessageW(dialog.window(), WM_QUERYENDSESSION, 0, 0), TRUE);
        auto begun = std::chrono::steady_clock::now();
        // A wait without a limit would never return: a ceiling turns it into a failure.
        DWORD_PTR answer = 0;
        EXPECT_NE(SendMessageTimeoutW(dialog.window(), WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 15000, &answer),
                  0);
        auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
        printf("WM_ENDSESSION with %s took %d ms\n", c.what, int(took.count()));
        EXPECT_LT(took.count(), 5000);
        ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));

        ASSERT_NO_FATAL_FAILURE(ExpectRenamedRowStored());
        std::optional<Settings> stored = StoredRecord();
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->paramWidths[0], 97);
        EXPECT_EQ(stored->showCmd, SW_SHOWNORMAL);

        // The process would be ended here; the test lets the worker go and tidies up after it.
        hold.Release();
        if (c.stuck) {
            ASSERT_EQ(worker.thread, held) << "the stuck worker is left alone";
            EXPECT_TRUE(support::EndLeftWorker(20000));
        }
    }
}

// A session that ends while a port change waits for the worker (the end's messages are delivered
// during that wait): the labels go under the old device's name, the record is stored with the new
// port, and no connection is started on it. The worker is held in a read, so that the change
// still waits when the end comes.
TEST_F(StoredState, ASessionEndingDuringAPortChangeStartsNoConnection) {
    support::ReadHold hold;
    ASSERT_TRUE(hold.Installed());
    sim::Device second(sim::SecondProfile());
    ASSERT_TRUE(second.Start(L"COM22"));
    RunningDialog dialog;
    ASSERT_TRUE(Connected(dialog, sim::DefaultProfile()));
    support::SetLabel(dialog.Item(IDC_PARAMS), 1, L"Vorschub");
    hold.Hold();
    sim::Faults silent;
    silent.silent = true;
    device.SetFaults(silent);
    ASSERT_TRUE(WaitUntil([&] { return hold.Held(); })) << "the worker is held";
    DWORD changing = worker.threadId;
    const DWORD connections = worker.number;
    ASSERT_TRUE(dialog.ChoosePort(L"COM2"));
    // The change stores the port just before it stops the connection.
    ASSERT_TRUE(WaitUntil([] { return settings.port == 1; }, 5000));
    ASSERT_EQ(worker.threadId, changing) << "the port change did not wait for the held worker";
    DWORD_PTR answer = 0;
    EXPECT_NE(SendMessageTimeoutW(dialog.window(), WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 15000, &answer), 0);
    hold.Release();
    ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));

    ASSERT_NO_FATAL_FAILURE(ExpectRenamedRowStored());
    std::optional<Settings> stored = StoredRecord();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->port, 1);
    // The worker's record after the end: no connection was started, none runs. The change's stop
    // waited for the held worker as long as a close does and left it, as the close did: the
    // released worker ends by itself (the program's end would take it).
    EXPECT_EQ(worker.number, connections) << "a connection was started after the dialog had closed";
    if (worker.thread) {
        EXPECT_TRUE(support::EndLeftWorker(10000)) << "a worker runs after the dialog had closed";
    }
    EXPECT_TRUE(second.Log().empty()) << "COM2's device was greeted";
}

} // namespace
