// What showing a live value costs the table: a value equal to what its cell shows sends no message,
// a changed one is in its cell before the request after the next one, and a stop that comes while
// the worker waits for a cell update takes the answer in flight but asks for no lost one again.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/connection.h"
#include "link/serial.h"
#include "sim/sim.h"
#include "store/settings.h"
#include "support/dialog.h"
#include "support/registry.h"
#include "worker.h"

namespace {

using support::ColumnTexts;
using Texts = std::vector<std::wstring>;

// Every value cell update the values table is sent, with the number of requests the device had
// logged when the UI thread carried it out. Written on the test's thread only.
struct Update {
    int row;
    std::wstring text;
    size_t logged;
};
std::vector<Update> updates;
const sim::Device* watchedDevice;
WNDPROC tableProc;
// The stop event to set while the update of this row is carried out (-1: none).
int stopAtRow = -1;
HANDLE stopEvent;

LRESULT CALLBACK WatchedTable(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const LVITEMW* item = reinterpret_cast<const LVITEMW*>(lParam);
    if (message == LVM_SETITEMW && item->iSubItem == 1) {
        updates.push_back({item->iItem, item->pszText, watchedDevice->Log().size()});
        if (item->iItem == stopAtRow) {
            SetEvent(stopEvent);
            stopAtRow = -1;
        }
    }
    return CallWindowProcW(tableProc, window, message, wParam, lParam);
}

class Display : public ::testing::Test {
  protected:
    void SetUp() override {
        support::ResetRegistry();
        std::memset(names, 0, sizeof(names));
        settings = Settings{};
        updates.clear();
        stopAtRow = -1;
        ASSERT_NE(dialog.window(), nullptr);
        tableProc = WNDPROC(SetWindowLongPtrW(dialog.Values(), GWLP_WNDPROC, LONG_PTR(WatchedTable)));
    }
    void TearDown() override {
        SetWindowLongPtrW(dialog.Values(), GWLP_WNDPROC, LONG_PTR(tableProc));
        support::ResetRegistry();
    }
    // Polls until the device has answered rounds whole rounds, then stops the connection.
    void PollRounds(sim::Device& device, const sim::Profile& profile, int rounds) {
        size_t wanted = sim::ProtocolRequests(profile, rounds).size();
        TestWorker worker;
        ASSERT_TRUE(support::PumpUntil([&] { return device.Log().size() >= wanted; }, 30000));
        EXPECT_EQ(worker.Stop(), int(connectionStopped));
    }
    support::TestDialog dialog;
};

// One one-byte and one two-byte parameter; values as given, constant 0x10 + row.
sim::Profile Shaped(int values8, int values16) {
    return sim::ShapedProfile("Disp", 1, 1, values8, values16);
}

TEST_F(Display, AValueEqualToItsCellSendsNoMessageUntilTheRowsAreRebuilt) {
    sim::Profile profile = Shaped(2, 1);
    sim::Device device(profile);
    watchedDevice = &device;
    ASSERT_TRUE(device.Start(L"COM21"));
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection ? "the next connection, rows rebuilt" : "the first connection");
        updates.clear();
        device.Reset();
        device.ClearLog();
        ASSERT_NO_FATAL_FAILURE(PollRounds(device, profile, 6));
        std::vector<int> rows;
        for (const Update& u : updates) rows.push_back(u.row);
        EXPECT_EQ(rows, (std::vector<int>{0, 1, 2})) << "one message per row, for its first value";
        EXPECT_EQ(ColumnTexts(dialog.Values(), 1), (Texts{L"16", L"17", L"18"}));
    }
    device.Stop();
}

TEST_F(Display, AChangedValueIsInItsCellBeforeTheRequestAfterTheNext) {
    sim::Profile profile = Shaped(2, 1);
    for (sim::Value& v : profile.values) v.motion = sim::Motion{sim::Motion::count, 250, 0, 0, 1, 1000};
    sim::Device device(profile);
    watchedDevice = &device;
    ASSERT_TRUE(device.Start(L"COM21"));
    ASSERT_NO_FATAL_FAILURE(PollRounds(device, profile, 8));

    // Every value the device gave, with the log index of its last request; the update that showed
    // it must have come while at most the next request had reached the device.
    std::vector<sim::LogEntry> log = device.Log();
    size_t first = sim::ProtocolRequests(profile, 0).size();
    int shown = 0;
    Texts last(3);
    for (size_t i = first; i < log.size(); ++i) {
        ASSERT_EQ(log[i].what, sim::LogEntry::answered) << "request " << i;
        int row = log[i].request - 0x2D;
        int value = log[i].answer;
        if (row >= profile.ValueCount8()) {
            if (i + 1 >= log.size()) break;
            value = value * 256 + log[++i].answer;
        }
        std::wstring text = std::to_wstring(value);
        bool found = false;
        for (const Update& u : updates)
            if (u.row == row && u.text == text) {
                found = true;
                EXPECT_LE(u.logged, i + 2) << "row " << row << " value " << value << " (request " << i << ")";
                break;
            }
        EXPECT_TRUE(found) << "row " << row << " value " << value << " was never shown";
        last[size_t(row)] = text;
        ++shown;
    }
    EXPECT_GE(shown, 8 * 3);
    EXPECT_EQ(ColumnTexts(dialog.Values(), 1), last) << "the table ends with the last answers";
}

TEST_F(Display, AStopDuringACellUpdateTakesTheAnswerInFlightButAsksForNoLostOneAgain) {
    struct Case {
        const char* what;
        int stopAtRow; // the update during which the stop comes
        int answered;  // polling requests the device answers (-1: all)
        Texts polled;  // the polling requests, in hex, the device received
        Texts cells;   // what the values table shows at the end
    };
    // Row 0 is a one-byte value (0x2D), row 1 a two-byte one (0x2E, then 0x64). Row 0's cell is
    // written while 0x2E travels, row 1's while the next round's 0x2D does.
    const Case cases[] = {
        {"one-byte answer in flight", 1, -1, {L"2D", L"2E", L"64", L"2D"}, {L"16", L"17"}},
        {"two-byte answer in flight gets its 0x64", 0, -1, {L"2D", L"2E", L"64"}, {L"16", L"17"}},
        {"lost one-byte answer", 1, 3, {L"2D", L"2E", L"64", L"2D"}, {L"?", L"17"}},
        {"lost first byte: no 0x64", 0, 1, {L"2D", L"2E"}, {L"16", L"?"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Profile profile = Shaped(1, 1);
        size_t before = sim::ProtocolRequests(profile, 0).size();
        sim::Device device(profile);
        watchedDevice = &device;
        if (c.answered >= 0) {
            sim::Faults faults;
            faults.silentAfter = int(before) + c.answered;
            device.SetFaults(faults);
        }
        ASSERT_TRUE(device.Start(L"COM21"));
        updates.clear();
        {
            TestWorker worker;
            stopEvent = worker.StopEvent();
            stopAtRow = c.stopAtRow;
            ASSERT_TRUE(worker.WaitForEnd(20000));
            // The port is still open: nothing of this connection may wait in its queue.
            BYTE byte = 0;
            OVERLAPPED overlapped = {};
            DWORD count = 0;
            if (!ReadFile(portHandle, &byte, 1, &count, &overlapped)) {
                ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
                if (WaitForSingleObject(portHandle, 300) != WAIT_OBJECT_0) CancelIo(portHandle);
                GetOverlappedResult(portHandle, &overlapped, &count, TRUE);
            }
            EXPECT_EQ(count, 0u) << "an answer was left in the queue";
            EXPECT_EQ(worker.Stop(), int(connectionStopped));
        }
        support::PumpFor(300); // nothing more may come
        std::vector<uint8_t> requests = device.Requests();
        Texts polled;
        for (size_t i = before; i < requests.size(); ++i) {
            wchar_t hex[8];
            swprintf(hex, 8, L"%02X", requests[i]);
            polled.push_back(hex);
        }
        EXPECT_EQ(polled, c.polled);
        EXPECT_EQ(ColumnTexts(dialog.Values(), 1), c.cells);
        device.Stop();
    }
}

} // namespace
