// The port box of the program's running dialog follows the Ports-class devices that come and go,
// told by WM_DEVICECHANGE as the system tells every top-level window: new ports are listed, gone
// ones leave, the port in use stays selected while it is listed, and the connection polling the
// simulated controller is never restarted unless its own port leaves the list.
#include <windows.h>
#include <dbt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "portreg.h"
#include "sim/sim.h"
#include "link/serial.h"
#include "support/dialog.h"
#include "support/import_hook.h"
#include "support/input.h"
#include "support/ports.h"
#include "support/registry.h"
#include "support/running_dialog.h"
#include "support/wait.h"
#include "ui/main_dialog.h"
#include "ui/port_list.h"

namespace {

using Ports = std::vector<std::wstring>;
using support::RunningDialog;
using support::WaitUntil;

// Counts the box's refills (each starts with CB_RESETCONTENT), on the dialog's thread, and the
// test's markers posted behind what the dialog's thread has queued (see Settle).
std::atomic<int> refills{0}, markers{0};
const UINT markerMessage = WM_APP + 0x51;
WNDPROC boxProc;
LRESULT CALLBACK CountingBoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == markerMessage) return ++markers, 0;
    if (message == CB_RESETCONTENT) ++refills;
    return CallWindowProcW(boxProc, box, message, wParam, lParam);
}

// Whether the dialog's refill timer runs, that is whether a refill waits for its spacing: the
// program kills the timer before each refill and sets it when a refill has to wait.
std::atomic<bool> refillDue{false};
decltype(&SetTimer) realSetTimer;
decltype(&KillTimer) realKillTimer;
UINT_PTR WINAPI WatchedSetTimer(HWND window, UINT_PTR id, UINT ms, TIMERPROC proc) {
    UINT_PTR set = realSetTimer(window, id, ms, proc);
    if (id == portRefillTimer && set) refillDue = true;
    return set;
}
BOOL WINAPI WatchedKillTimer(HWND window, UINT_PTR id) {
    if (id == portRefillTimer) refillDue = false;
    return realKillTimer(window, id);
}

// What the system sends for one plug or unplug of a port's adapter: device-node changes around
// the ports class's own broadcast of the port.
void Burst(HWND dialog, WPARAM event, const wchar_t* port) {
    struct {
        DEV_BROADCAST_PORT_W header;
        wchar_t room[16];
    } broadcast = {};
    broadcast.header.dbcp_size = sizeof broadcast;
    broadcast.header.dbcp_devicetype = DBT_DEVTYP_PORT;
    wcscpy(broadcast.header.dbcp_name, port);
    for (int i = 0; i < 3; ++i) SendMessageW(dialog, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    SendMessageW(dialog, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&broadcast));
    for (int i = 0; i < 3; ++i) SendMessageW(dialog, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
}

class PortWatch : public ::testing::Test {
  protected:
    sim::Device device;
    support::ImportHook setTimer{"user32.dll", "SetTimer", reinterpret_cast<void*>(WatchedSetTimer)};
    support::ImportHook killTimer{"user32.dll", "KillTimer", reinterpret_cast<void*>(WatchedKillTimer)};
    void SetUp() override {
        ASSERT_TRUE(setTimer.Installed() && killTimer.Installed());
        realSetTimer = reinterpret_cast<decltype(&SetTimer)>(setTimer.Original());
        realKillTimer = reinterpret_cast<decltype(&KillTimer)>(killTimer.Original());
        refillDue = false;
        support::ResetProgramState();
        ASSERT_TRUE(support::RestoreRigPorts());
        // What an earlier suite's connection left in COM1's queue would answer the handshake.
        support::EmptyCableQueues();
        ASSERT_TRUE(device.Start(L"COM21"));
    }
    // Other suites expect the rig's COM1 and COM2 and nothing else.
    void TearDown() override {
        device.Stop();
        EXPECT_TRUE(support::RestoreRigPorts());
        support::ResetProgramState();
    }
    static HWND Box(const RunningDialog& dialog) { return dialog.Item(IDC_PORTS); }
    // The dialog polling the simulated controller on COM1, its box counted.
    void StartPolling(const RunningDialog& dialog) {
        ASSERT_TRUE(dialog.Shown());
        ASSERT_TRUE(WaitUntil([&] { return device.CurrentPhase() == sim::Phase::polling; }));
        ASSERT_EQ(dialog.PortEntries().size(), ListPorts().size());
        ASSERT_EQ(dialog.SelectedPort(), L"COM1");
        refills = 0;
        boxProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(Box(dialog), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(CountingBoxProc)));
        ASSERT_NE(boxProc, nullptr);
        mark = device.Log().size();
        threadId = worker.threadId;
    }
    // Since StartPolling: the same worker went on polling, at least 20 more requests, and the
    // device saw no new handshake.
    void ExpectPollingWentOn() {
        EXPECT_TRUE(device.WaitForRequests(device.Log().size() + 20, 10000));
        EXPECT_EQ(worker.threadId, threadId) << "the connection was not restarted";
        std::vector<sim::LogEntry> log = device.Log();
        for (size_t i = mark; i < log.size(); ++i) {
            EXPECT_NE(log[i].request, 0xD6) << "request " << i << ": " << sim::FormatLogEntry(log[i]);
            EXPECT_EQ(log[i].phase, sim::Phase::polling) << sim::FormatLogEntry(log[i]);
        }
    }
    // Once every refill the notices sent so far set going is made: the refills they posted
    // are handled (a marker posted after them has come through the thread's queue), no refill
    // waits on the timer, and the one the timer made is finished (the timer is killed before its
    // refill, so a second marker is needed).
    static void Settle(const RunningDialog& dialog) {
        auto through = [&] {
            const int before = markers;
            return PostMessageW(Box(dialog), markerMessage, 0, 0) &&
                   WaitUntil([&] { return markers > before; });
        };
        EXPECT_TRUE(through()) << "the dialog's queue did not come through";
        EXPECT_TRUE(WaitUntil([] { return !refillDue; })) << "a refill stayed due";
        EXPECT_TRUE(through()) << "the dialog's queue did not come through";
    }
    size_t mark = 0;
    DWORD threadId = 0;
};

TEST_F(PortWatch, ANewPortIsListedOnceWithOneRefillPerBurstAndTheConnectionGoesOn) {
    RunningDialog dialog(MainDialogProc);
    ASSERT_NO_FATAL_FAILURE(StartPolling(dialog));

    // Other devices' arrivals do not concern the box.
    DEV_BROADCAST_HDR volume = {sizeof volume, DBT_DEVTYP_VOLUME, 0};
    SendMessageW(dialog.window(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume));
    SendMessageW(dialog.window(), WM_DEVICECHANGE, DBT_CONFIGCHANGED, 0);
    Settle(dialog);
    EXPECT_EQ(refills, 0);

    ASSERT_TRUE(RegisterPort(L"COM5"));
    auto start = std::chrono::steady_clock::now();
    Burst(dialog.window(), DBT_DEVICEARRIVAL, L"COM5");
    int burstMs =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
    // The notices are answered before their refills, so on a busy machine the first refill may
    // come after the last notice and be the only one.
    const int duringBurst = refills;
    EXPECT_TRUE(WaitUntil([&] { return dialog.PortEntries() == Ports{L"COM1", L"COM2", L"COM5"}; }));
    EXPECT_TRUE(WaitUntil([&] { return refills > duringBurst; })) << "once more after the last of the burst";
    Settle(dialog);
    EXPECT_EQ(dialog.PortEntries(), (Ports{L"COM1", L"COM2", L"COM5"})) << "listed once";
    // Seven notices: the first refill at once, one more after the last; one more per 300 ms
    // that the burst itself took on a slow machine.
    EXPECT_LE(refills, 2 + burstMs / 300) << "burst took " << burstMs << " ms";
    EXPECT_EQ(dialog.SelectedPort(), L"COM1");
    EXPECT_EQ(settings.port, 0);
    ExpectPollingWentOn();

    // A notice is answered at once: the refill comes after it, from the dialog's own loop.
    refills = 0;
    SendMessageW(dialog.window(), WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    EXPECT_EQ(refills, 0) << "refilled inside the notice";
    EXPECT_TRUE(WaitUntil([&] { return refills == 1; }));
}

// The port in use gone from the list ends its connection as a lost line, also while the line
// itself still answers (a driver that does not report the removal on it): the values show "?",
// the handle is closed and nothing more is sent, the name stays; plugged back, the device is read
// anew by itself.
TEST_F(PortWatch, ThePortInUseGoneEndsItsConnectionUntilItIsBack) {
    RunningDialog dialog(MainDialogProc);
    ASSERT_NO_FATAL_FAILURE(StartPolling(dialog));
    const std::wstring name = dialog.ItemText(IDC_DEVICE);
    ASSERT_FALSE(name.empty());
    HWND values = dialog.Item(IDC_VALUES);

    ASSERT_TRUE(RemovePort(L"COM1"));
    const double removed = support::NowMs();
    Burst(dialog.window(), DBT_DEVICEREMOVECOMPLETE, L"COM1");
    EXPECT_TRUE(WaitUntil([&] { return dialog.PortEntries() == Ports{L"COM2"}; }));
    Settle(dialog);
    EXPECT_EQ(dialog.SelectedPort(), L"") << "no entry selected";
    EXPECT_TRUE(WaitUntil([&] {
        Ports shown = support::ColumnTexts(values, 1);
        return !shown.empty() && std::all_of(shown.begin(), shown.end(), [](auto& t) { return t == L"?"; });
    })) << "the values never turned \"?\"";
    EXPECT_TRUE(WaitUntil([] { return portHandle == nullptr; }))
        << "the handle of the removed port stays open";
    const size_t quiet = device.Log().size();
    EXPECT_NE(worker.threadId, 0u);
    EXPECT_EQ(dialog.ItemText(IDC_DEVICE), name) << "the name stays";

    // Plugged back: greeted and polled anew.
    ASSERT_TRUE(RegisterPort(L"COM1"));
    Burst(dialog.window(), DBT_DEVICEARRIVAL, L"COM1");
    auto greetedAnew = [&] {
        std::vector<sim::LogEntry> log = device.Log();
        for (size_t i = quiet; i < log.size(); ++i)
            if (log[i].request == 0xD6) return device.CurrentPhase() == sim::Phase::polling;
        return false;
    };
    EXPECT_TRUE(WaitUntil(greetedAnew, 15000)) << "not read anew after the port came back";
    printf("removed to polling anew: %.0f ms\n", support::NowMs() - removed);
    EXPECT_EQ(dialog.SelectedPort(), L"COM1");
}

TEST_F(PortWatch, AnotherPortGoneLeavesTheBoxAndTheSelectionStays) {
    RunningDialog dialog(MainDialogProc);
    ASSERT_NO_FATAL_FAILURE(StartPolling(dialog));

    ASSERT_TRUE(RemovePort(L"COM2"));
    Burst(dialog.window(), DBT_DEVICEREMOVECOMPLETE, L"COM2");
    EXPECT_TRUE(WaitUntil([&] { return dialog.PortEntries() == Ports{L"COM1"}; }));
    Settle(dialog);
    EXPECT_EQ(dialog.PortEntries(), (Ports{L"COM1"}));
    EXPECT_EQ(dialog.SelectedPort(), L"COM1");
    ExpectPollingWentOn();
}

// The entry the user picked stays selected by its name, also where the start-up rule would
// select nothing: COM0's item data -1 never equals the index 255 it stores.
TEST_F(PortWatch, TheEntryTheUserPickedStaysSelected) {
    ASSERT_TRUE(RegisterPort(L"COM0"));
    RunningDialog dialog(MainDialogProc);
    ASSERT_NO_FATAL_FAILURE(StartPolling(dialog));
    ASSERT_TRUE(dialog.ChoosePort(L"COM0"));
    ASSERT_TRUE(WaitUntil([] { return settings.port == 255; }));

    ASSERT_TRUE(RegisterPort(L"COM5"));
    Burst(dialog.window(), DBT_DEVICEARRIVAL, L"COM5");
    const int duringBurst = refills;
    EXPECT_TRUE(WaitUntil([&] { return dialog.PortEntries().size() == 4; }));
    EXPECT_TRUE(WaitUntil([&] { return refills > duringBurst; })) << "once more after the last of the burst";
    Settle(dialog);
    EXPECT_EQ(dialog.SelectedPort(), L"COM0");
}

// The user's list is not changed under the pointer: the refill waits until the list closes.
TEST_F(PortWatch, AnOpenListIsRefilledOnlyWhenItCloses) {
    RunningDialog dialog(MainDialogProc);
    ASSERT_NO_FATAL_FAILURE(StartPolling(dialog));
    HWND box = Box(dialog);
    SetForegroundWindow(dialog.window());
    RECT r = {};
    GetWindowRect(box, &r);
    support::Click({(r.left + r.right) / 2, (r.top + r.bottom) / 2});
    ASSERT_TRUE(WaitUntil([&] { return SendMessageW(box, CB_GETDROPPEDSTATE, 0, 0) != 0; }, 5000));

    ASSERT_TRUE(RegisterPort(L"COM5"));
    Burst(dialog.window(), DBT_DEVICEARRIVAL, L"COM5");
    Settle(dialog);
    EXPECT_EQ(refills, 0);
    EXPECT_EQ(dialog.PortEntries(), (Ports{L"COM1", L"COM2"}));

    support::Key(VK_ESCAPE);
    EXPECT_TRUE(WaitUntil([&] { return SendMessageW(box, CB_GETDROPPEDSTATE, 0, 0) == 0; }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return dialog.PortEntries() == Ports{L"COM1", L"COM2", L"COM5"}; }));
    Settle(dialog);
    EXPECT_EQ(refills, 1);
    EXPECT_EQ(dialog.SelectedPort(), L"COM1");
    EXPECT_TRUE(IsWindowVisible(dialog.window())) << "Esc closed only the list";
    ExpectPollingWentOn();
}

} // namespace
