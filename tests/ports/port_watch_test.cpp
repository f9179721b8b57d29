// The port box of the program's running dialog follows the Ports-class devices that come and go,
// told by WM_DEVICECHANGE as the system tells every top-level window: new ports are listed, gone
// ones leave, the port in use stays selected while it is listed, and the connection polling the
// simulated controller is never restarted.
#include <windows.h>
#include <dbt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "portreg.h"
#include "sim/sim.h"
#include "tests/layout/dialog_driver.h"
#include "ui/main_dialog.h"

namespace {

using Ports = std::vector<std::wstring>;

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Counts the box's refills (each starts with CB_RESETCONTENT), on the dialog's thread.
std::atomic<int> refills{0};
WNDPROC boxProc;
LRESULT CALLBACK CountingBoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == CB_RESETCONTENT) ++refills;
    return CallWindowProcW(boxProc, box, message, wParam, lParam);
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

void RemoveEveryPort() {
    for (int round = 0; round < 50 && RemoveAllPorts() > 0; ++round) {
    }
}

class PortWatch : public ::testing::Test {
  protected:
    sim::Device device;
    void SetUp() override {
        driver::DeleteProgramKey();
        settings = Settings{};
        memset(names, 0, sizeof names);
        RemoveEveryPort();
        ASSERT_TRUE(RegisterPort(L"COM1"));
        ASSERT_TRUE(RegisterPort(L"COM2"));
        ASSERT_TRUE(device.Start(L"COM21"));
    }
    // Other suites expect the rig's COM1 and COM2 and nothing else.
    void TearDown() override {
        device.Stop();
        RemoveEveryPort();
        RegisterPort(L"COM1");
        RegisterPort(L"COM2");
        driver::DeleteProgramKey();
    }
    static HWND Box(HWND dialog) { return GetDlgItem(dialog, IDC_PORTS); }
    static Ports Entries(HWND dialog) {
        Ports entries;
        for (int i = 0, n = int(SendMessageW(Box(dialog), CB_GETCOUNT, 0, 0)); i < n; ++i) {
            wchar_t text[64] = {};
            SendMessageW(Box(dialog), CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
            entries.push_back(text);
        }
        return entries;
    }
    static std::wstring Selected(HWND dialog) {
        LRESULT entry = SendMessageW(Box(dialog), CB_GETCURSEL, 0, 0);
        if (entry < 0) return L"";
        wchar_t text[64] = {};
        SendMessageW(Box(dialog), CB_GETLBTEXT, entry, reinterpret_cast<LPARAM>(text));
        return text;
    }
    // The dialog polling the simulated controller on COM1, its box counted.
    void StartPolling(HWND dialog) {
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(WaitFor([&] { return device.CurrentPhase() == sim::Phase::polling; }, 20000));
        ASSERT_EQ(Entries(dialog).size(), ListPorts().size());
        ASSERT_EQ(Selected(dialog), L"COM1");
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
    // A refill that would still come has come by then.
    static void Settle() { Sleep(800); }
    size_t mark = 0;
    DWORD threadId = 0;
};

TEST_F(PortWatch, ANewPortIsListedOnceWithOneRefillPerBurstAndTheConnectionGoesOn) {
    driver::RunningDialog dialog(MainDialogProc);
    StartPolling(dialog.window());

    // Other devices' arrivals do not concern the box.
    DEV_BROADCAST_HDR volume = {sizeof volume, DBT_DEVTYP_VOLUME, 0};
    SendMessageW(dialog.window(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume));
    SendMessageW(dialog.window(), WM_DEVICECHANGE, DBT_CONFIGCHANGED, 0);
    Settle();
    EXPECT_EQ(refills, 0);

    ASSERT_TRUE(RegisterPort(L"COM5"));
    auto start = std::chrono::steady_clock::now();
    Burst(dialog.window(), DBT_DEVICEARRIVAL, L"COM5");
    int burstMs =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
    EXPECT_TRUE(WaitFor([&] { return Entries(dialog.window()) == Ports{L"COM1", L"COM2", L"COM5"}; }));
    EXPECT_TRUE(WaitFor([&] { return refills >= 2; })) << "once more after the last of the burst";
    Settle();
    EXPECT_EQ(Entries(dialog.window()), (Ports{L"COM1", L"COM2", L"COM5"})) << "listed once";
    // Seven notices: the first refill at once, one more after the last; one more per 300 ms
    // that the burst itself took on a slow machine.
    EXPECT_LE(refills, 2 + burstMs / 300) << "burst took " << burstMs << " ms";
    EXPECT_EQ(Selected(dialog.window()), L"COM1");
    EXPECT_EQ(settings.port, 0);
    ExpectPollingWentOn();
}

TEST_F(PortWatch, ThePortInUseGoneLeavesNoSelectionAndPollingGoesOn) {
    driver::RunningDialog dialog(MainDialogProc);
    StartPolling(dialog.window());

    ASSERT_TRUE(RemovePort(L"COM1"));
    Burst(dialog.window(), DBT_DEVICEREMOVECOMPLETE, L"COM1");
    EXPECT_TRUE(WaitFor([&] { return Entries(dialog.window()) == Ports{L"COM2"}; }));
    Settle();
    EXPECT_EQ(Selected(dialog.window()), L"") << "no entry selected";
    EXPECT_EQ(SendMessageW(Box(dialog.window()), CB_GETCURSEL, 0, 0), CB_ERR);
    ExpectPollingWentOn();

    // Plugged back, it is the port in use again.
    ASSERT_TRUE(RegisterPort(L"COM1"));
    Burst(dialog.window(), DBT_DEVICEARRIVAL, L"COM1");
    EXPECT_TRUE(WaitFor([&] { return Entries(dialog.window()).size() == 2; }));
    Settle();
    EXPECT_EQ(Selected(dialog.window()), L"COM1");
    ExpectPollingWentOn();
}

TEST_F(PortWatch, AnotherPortGoneLeavesTheBoxAndTheSelectionStays) {
    driver::RunningDialog dialog(MainDialogProc);
    StartPolling(dialog.window());

    ASSERT_TRUE(RemovePort(L"COM2"));
    Burst(dialog.window(), DBT_DEVICEREMOVECOMPLETE, L"COM2");
    EXPECT_TRUE(WaitFor([&] { return Entries(dialog.window()) == Ports{L"COM1"}; }));
    Settle();
    EXPECT_EQ(Entries(dialog.window()), (Ports{L"COM1"}));
    EXPECT_EQ(Selected(dialog.window()), L"COM1");
    ExpectPollingWentOn();
}

// The entry the user picked stays selected by its name, also where the start-up rule would
// select nothing: COM0's item data -1 never equals the index 255 it stores.
TEST_F(PortWatch, TheEntryTheUserPickedStaysSelected) {
    ASSERT_TRUE(RegisterPort(L"COM0"));
    driver::RunningDialog dialog(MainDialogProc);
    StartPolling(dialog.window());
    HWND box = Box(dialog.window());
    SendMessageW(box, CB_SETCURSEL, 2, 0);
    PostMessageW(dialog.window(), WM_COMMAND, MAKEWPARAM(IDC_PORTS, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(box));
    ASSERT_TRUE(WaitFor([] { return settings.port == 255; }));

    ASSERT_TRUE(RegisterPort(L"COM5"));
    Burst(dialog.window(), DBT_DEVICEARRIVAL, L"COM5");
    EXPECT_TRUE(WaitFor([&] { return Entries(dialog.window()).size() == 4; }));
    EXPECT_TRUE(WaitFor([&] { return refills >= 2; }));
    EXPECT_EQ(Selected(dialog.window()), L"COM0");
}

// The user's list is not changed under the pointer: the refill waits until the list closes.
TEST_F(PortWatch, AnOpenListIsRefilledOnlyWhenItCloses) {
    driver::RunningDialog dialog(MainDialogProc);
    StartPolling(dialog.window());
    HWND box = Box(dialog.window());
    SetForegroundWindow(dialog.window());
    RECT r = {};
    GetWindowRect(box, &r);
    driver::Click({(r.left + r.right) / 2, (r.top + r.bottom) / 2});
    ASSERT_TRUE(WaitFor([&] { return SendMessageW(box, CB_GETDROPPEDSTATE, 0, 0) != 0; }, 5000));

    ASSERT_TRUE(RegisterPort(L"COM5"));
    Burst(dialog.window(), DBT_DEVICEARRIVAL, L"COM5");
    Settle();
    EXPECT_EQ(refills, 0);
    EXPECT_EQ(Entries(dialog.window()), (Ports{L"COM1", L"COM2"}));

    driver::Key(VK_ESCAPE);
    EXPECT_TRUE(WaitFor([&] { return SendMessageW(box, CB_GETDROPPEDSTATE, 0, 0) == 0; }, 5000));
    EXPECT_TRUE(WaitFor([&] { return Entries(dialog.window()) == Ports{L"COM1", L"COM2", L"COM5"}; }));
    Settle();
    EXPECT_EQ(refills, 1);
    EXPECT_EQ(Selected(dialog.window()), L"COM1");
    EXPECT_TRUE(IsWindowVisible(dialog.window())) << "Esc closed only the list";
    ExpectPollingWentOn();
}

} // namespace
