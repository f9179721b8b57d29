// What showing a live value costs the table: a value equal to what its cell shows is not written
// again, a changed one is in its cell a few frames after its answer (the newest of a row's values
// handed over together, the last ones at a stop), and a stop that comes while the worker waits for
// a hand-over takes the answer in flight but asks for no lost one again.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "link/connection.h"
#include "link/serial.h"
#include "sim/sim.h"
#include "store/settings.h"
#include "support/dialog.h"
#include "support/registry.h"
#include "ui/device_view.h"
#include "worker.h"

namespace {

using support::ColumnTexts;
using Texts = std::vector<std::wstring>;

// Every value cell a hand-over changed, with the number of requests the device had logged when
// the UI thread carried it out: the column's texts (as the table's text callback gives them) after
// each hand-over, against those before it. Written on the test's thread only.
struct Update {
    int row;
    std::wstring text;
    size_t logged;
    double ms; // support::NowMs
};
std::vector<Update> updates;
Texts shownTexts;
int idleHandOvers; // hand-overs that changed no cell
const sim::Device* watchedDevice;
// The stop event to set once a hand-over has changed this row (-1: none).
int stopAtRow = -1;
HANDLE stopEvent;

int paints;
int handOvers;
WNDPROC tableProc, dialogProc;

LRESULT CALLBACK WatchedTable(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) ++paints;
    return CallWindowProcW(tableProc, window, message, wParam, lParam);
}

LRESULT CALLBACK WatchedDialog(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = CallWindowProcW(dialogProc, window, message, wParam, lParam);
    if (message != valuesMessage) return result;
    ++handOvers;
    Texts now = ColumnTexts(GetDlgItem(window, IDC_VALUES), 1);
    bool changed = false;
    for (size_t row = 0; row < now.size(); ++row) {
        if (now[row] == (row < shownTexts.size() ? shownTexts[row] : std::wstring())) continue;
        changed = true;
        updates.push_back(
            {int(row), now[row], watchedDevice ? watchedDevice->Log().size() : 0, support::NowMs()});
        if (int(row) == stopAtRow) {
            SetEvent(stopEvent);
            stopAtRow = -1;
        }
    }
    if (!changed) ++idleHandOvers;
    shownTexts = now;
    return result;
}

class Display : public ::testing::Test {
  protected:
    void SetUp() override {
        support::ResetRegistry();
        std::memset(names, 0, sizeof(names));
        settings = Settings{};
        updates.clear();
        shownTexts.clear();
        idleHandOvers = 0;
        watchedDevice = nullptr;
        stopAtRow = -1;
        ASSERT_NE(dialog.window(), nullptr);
        tableProc = WNDPROC(SetWindowLongPtrW(dialog.Values(), GWLP_WNDPROC, LONG_PTR(WatchedTable)));
        dialogProc = WNDPROC(SetWindowLongPtrW(dialog.window(), GWLP_WNDPROC, LONG_PTR(WatchedDialog)));
    }
    void TearDown() override {
        SetWindowLongPtrW(dialog.window(), GWLP_WNDPROC, LONG_PTR(dialogProc));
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

TEST_F(Display, AValueEqualToItsCellIsNotHandedOverUntilTheRowsAreRebuilt) {
    sim::Profile profile = Shaped(2, 1);
    sim::Device device(profile);
    watchedDevice = &device;
    ASSERT_TRUE(device.Start(L"COM21"));
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection ? "the next connection, rows rebuilt" : "the first connection");
        updates.clear();
        shownTexts.clear();
        idleHandOvers = 0;
        device.Reset();
        device.ClearLog();
        ASSERT_NO_FATAL_FAILURE(PollRounds(device, profile, 6));
        std::vector<int> rows;
        for (const Update& u : updates) rows.push_back(u.row);
        EXPECT_EQ(rows, (std::vector<int>{0, 1, 2})) << "each row shown once, with its first value";
        EXPECT_EQ(idleHandOvers, 0) << "hand-overs of values equal to their cells";
        EXPECT_EQ(ColumnTexts(dialog.Values(), 1), (Texts{L"16", L"17", L"18"}));
    }
    device.Stop();
}

// The values column shows what the dialog keeps for it: a value, "?" for a failed one, and
// nothing for a row of a table built anew until its first value comes, whatever the rows before
// showed.
TEST_F(Display, RowsBuiltAnewShowNoValueUntilTheirFirst) {
    const int results[] = {5, -3, 65535};
    for (int connection = 0; connection < 2; ++connection) {
        ClearRows(valueTable);
        for (int row = 0; row < 3; ++row) ShowRow(valueTable, row, L"v");
        EXPECT_EQ(ColumnTexts(dialog.Values(), 1), (Texts{L"", L"", L""})) << "connection " << connection;
        ShowValues(0, results, 3);
        FlushValues();
        EXPECT_EQ(ColumnTexts(dialog.Values(), 1), (Texts{L"5", L"?", L"65535"}))
            << "connection " << connection;
    }
}

// A value as the polling log gave it: its row, the log index of its last answer, its cell's text.
struct Answered {
    int row;
    size_t last;
    std::wstring text;
};

// The polling requests from log index first on, read in the order the rows are polled (a row's
// request byte alone cannot tell: 0x2D + 55 is also the next-byte request, and the rows from 211
// on wrap around to 0x00).
std::vector<Answered> PolledValues(const std::vector<sim::LogEntry>& log, size_t first, int count8,
                                   int total) {
    std::vector<Answered> values;
    int row = 0;
    for (size_t i = first; i < log.size(); ++i, row = (row + 1) % total) {
        if (row < count8) {
            values.push_back({row, i, std::to_wstring(log[i].answer)});
        } else if (i + 1 < log.size()) {
            values.push_back({row, i + 1, std::to_wstring(log[i].answer * 256 + log[i + 1].answer)});
            ++i;
        }
    }
    return values;
}

// The row's text as the answers up to log index last (inclusive) gave it; empty before its first.
std::wstring AnsweredBy(const std::vector<Answered>& values, size_t last, int row) {
    std::wstring text;
    for (const Answered& v : values)
        if (v.row == row && v.last <= last) text = v.text;
    return text;
}

TEST_F(Display, EveryChangedValueReachesItsCellWithinAFewFramesAndTheTableEndsWithTheLastAnswers) {
    struct Case {
        const char* what;
        int values8, values16;
        bool lineTiming; // a round of the 255 values takes over a second
        int rounds;
    };
    const Case cases[] = {
        {"three values, instant device", 2, 1, false, 40},
        {"255 values at 4800 baud", 200, 55, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Profile profile = Shaped(c.values8, c.values16);
        for (sim::Value& v : profile.values) v.motion = sim::Motion{sim::Motion::count, 250, 0, 0, 1, 1000};
        sim::Device device(profile);
        sim::Faults faults;
        faults.lineTiming = c.lineTiming;
        device.SetFaults(faults);
        watchedDevice = &device;
        updates.clear();
        shownTexts.clear();
        double started = support::NowMs();
        ASSERT_TRUE(device.Start(L"COM21"));
        ASSERT_NO_FATAL_FAILURE(PollRounds(device, profile, c.rounds));

        std::vector<sim::LogEntry> log = device.Log();
        size_t first = sim::ProtocolRequests(profile, 0).size();
        ASSERT_GT(log.size(), first);
        for (size_t i = first; i < log.size(); ++i)
            ASSERT_EQ(log[i].what, sim::LogEntry::answered) << "request " << i;
        int total = c.values8 + c.values16;
        std::vector<Answered> values = PolledValues(log, first, c.values8, total);
        // A hand-over is written while the worker's next request travels: it holds each row's
        // value as the answers before that request gave it, whether that request has reached the
        // device's log yet or not.
        for (const Update& u : updates) {
            ASSERT_GE(u.logged, first + 1) << "row " << u.row;
            std::wstring now = AnsweredBy(values, u.logged - 1, u.row);
            std::wstring before = AnsweredBy(values, u.logged - 2, u.row);
            EXPECT_TRUE(u.text == now || u.text == before)
                << "row " << u.row << " written as " << u.text << " with " << u.logged << " requests logged";
        }
        // Every answer is followed by an update of its row (its own value or a newer one) soon
        // after: a few frames, far less than a round of the large table.
        double worstMs = 0;
        for (const Answered& v : values) {
            const Update* next = nullptr;
            for (const Update& u : updates)
                if (u.row == v.row && u.logged > v.last) {
                    next = &u;
                    break;
                }
            ASSERT_NE(next, nullptr) << "row " << v.row << " answered at request " << v.last
                                     << " never shown";
            worstMs = std::max(worstMs, next->ms - (started + log[v.last].answeredMs));
        }
        EXPECT_LT(worstMs, 600) << "a changed value waited for its cell";
        Texts last;
        for (int row = 0; row < total; ++row) last.push_back(AnsweredBy(values, log.size() - 1, row));
        EXPECT_EQ(ColumnTexts(dialog.Values(), 1), last) << "the table ends with the last answers";
        device.Stop();
    }
}

TEST_F(Display, AStopDuringAHandOverTakesTheAnswerInFlightButAsksForNoLostOneAgain) {
    struct Case {
        const char* what;
        int values8, values16;
        int answered; // polling requests the device answers (-1: all)
        Texts polled; // the polling requests, in hex, the device received
        Texts cells;  // what the values table shows at the end
    };
    // The first hand-over holds row 0's value and is written while the request for row 1 travels;
    // the stop comes during it. Row 1's value is handed over as the connection ends.
    const Case cases[] = {
        {"one-byte answer in flight", 2, 0, -1, {L"2D", L"2E"}, {L"16", L"17"}},
        {"two-byte answer in flight gets its 0x64", 1, 1, -1, {L"2D", L"2E", L"64"}, {L"16", L"17"}},
        {"after a two-byte value", 0, 2, -1, {L"2D", L"64", L"2E", L"64"}, {L"16", L"17"}},
        {"lost one-byte answer", 2, 0, 1, {L"2D", L"2E"}, {L"16", L"?"}},
        {"lost first byte: no 0x64", 1, 1, 1, {L"2D", L"2E"}, {L"16", L"?"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Profile profile = Shaped(c.values8, c.values16);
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
        shownTexts.clear();
        {
            TestWorker worker;
            stopEvent = worker.StopEvent();
            stopAtRow = 0;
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

TEST_F(Display, HandOversFollowTheFrameRateNotTheValuesRead) {
    sim::Profile profile = Shaped(2, 1);
    for (sim::Value& v : profile.values) v.motion = sim::Motion{sim::Motion::count, 250, 0, 0, 1, 1000};
    sim::Device device(profile);
    watchedDevice = &device;
    ASSERT_TRUE(device.Start(L"COM21"));
    ShowWindow(dialog.window(), SW_SHOW);
    UpdateWindow(dialog.window());
    size_t first = sim::ProtocolRequests(profile, 0).size();
    double begun = 0;
    size_t read = 0;
    // One a frame at most: each begins a frame after the previous one began, besides the one on
    // its way as the window opens and the last values at the stop. A busy machine may stretch the
    // window but not add hand-overs.
    auto ceiling = [&](double ms) { return int((ms - begun) / 16.0) + 4; };
    double readUntil = 0;
    {
        TestWorker worker;
        ASSERT_TRUE(support::PumpUntil([&] { return device.Log().size() > first; }));
        handOvers = 0;
        paints = 0;
        begun = support::NowMs();
        size_t start = device.Log().size();
        // A hand-over a value would make three of every round's four requests (the round's last
        // value waits for the next round): the window lasts until that would cross the ceiling
        // by a fifth, however slowly a busy machine reads.
        support::PumpUntil(
            [&] {
                read = device.Log().size() - start;
                readUntil = support::NowMs();
                return readUntil - begun >= 1500 && read * 3 >= size_t(ceiling(readUntil)) * 4 * 6 / 5;
            },
            60000);
        EXPECT_EQ(worker.Stop(), int(connectionStopped));
    }
    double frames = (support::NowMs() - begun) / 16.0;
    int during = handOvers;
    EXPECT_LE(during, ceiling(support::NowMs())) << read << " requests in " << int(frames) << " frames";
    printf("%d hand-overs, %zu requests in %d frames\n", during, read, int(frames));
    EXPECT_GE(read * 3, size_t(ceiling(readUntil)) * 4 * 6 / 5)
        << "only " << read << " requests in " << int((readUntil - begun) / 16.0)
        << " frames within a minute: too few to tell hand-overs a frame from hand-overs a value";
    // Every value changes with each reading: the cells are handed over again and again, not once.
    EXPECT_GE(during, int(frames / 10)) << "hand-overs in " << int(frames) << " frames";
    EXPECT_GE(paints, 1) << "the table never repainted";
    EXPECT_LE(paints, during + 10) << "the table repaints once per hand-over at most";
    // The last values reach the screen: nothing is left unpainted.
    ASSERT_TRUE(support::PumpUntil(
        [&] {
            RECT pending = {};
            return !GetUpdateRect(dialog.Values(), &pending, FALSE);
        },
        5000));
    device.Stop();
}

// A slow exchange holds no value back: with every fifth answer dropped, the worker waits 200 ms for
// the missing one and asks again, and the values answered just before reach their cells within
// about a frame all the same. The requests are those of a device that drops answers: each
// dropped one asked again, nothing else.
TEST_F(Display, AChangedValueReachesItsCellWithinAboutAFrameAlsoWhileAnAnswerIsMissing) {
    sim::Profile profile = sim::ShapedProfile("Disp", 1, 0, 3, 0);
    for (sim::Value& v : profile.values) v.motion = sim::Motion{sim::Motion::count, 0, 0, 0, 1, 1000};
    sim::Device device(profile);
    const size_t first = sim::ProtocolRequests(profile, 0).size();
    watchedDevice = &device;
    const double started = support::NowMs();
    ASSERT_TRUE(device.Start(L"COM21"));
    {
        TestWorker worker;
        ASSERT_TRUE(support::PumpUntil([&] { return device.Log().size() >= first; }));
        sim::Faults dropping;
        dropping.dropEvery = 5;
        device.SetFaults(dropping);
        ASSERT_TRUE(support::PumpUntil([&] { return device.Log().size() >= first + 150; }, 60000));
        EXPECT_EQ(worker.Stop(), int(connectionStopped));
    }
    std::vector<sim::LogEntry> log = device.Log();
    std::vector<double> waits, beforeDrop; // beforeDrop: the values answered just before a dropped one
    int dropped = 0;
    for (size_t i = first; i < log.size(); ++i) {
        if (log[i].what == sim::LogEntry::dropped) {
            ++dropped;
            if (i + 1 == log.size()) break;
            EXPECT_EQ(log[i + 1].request, log[i].request) << "a dropped answer is asked for again";
            continue;
        }
        ASSERT_EQ(log[i].what, sim::LogEntry::answered) << "request " << i;
        int row = log[i].request - 0x2D;
        ASSERT_TRUE(row >= 0 && row < 3) << "request " << i << " is no value row";
        for (const Update& u : updates)
            if (u.row == row && u.logged > i) {
                waits.push_back(u.ms - (started + log[i].answeredMs));
                if (i + 1 < log.size() && log[i + 1].what == sim::LogEntry::dropped)
                    beforeDrop.push_back(waits.back());
                break;
            }
    }
    ASSERT_GT(dropped, 10);
    ASSERT_GT(waits.size(), 100u);
    ASSERT_GT(beforeDrop.size(), 10u);
    waits.pop_back(); // the last answers are handed over at the stop
    // Held back until after the missing answer's 200 ms, each value answered just before it would
    // wait 200 ms or more; a stall of a busy machine delays a few values, not most of them.
    auto median = [](std::vector<double> w) {
        std::sort(w.begin(), w.end());
        return w[w.size() / 2];
    };
    size_t late =
        size_t(std::count_if(beforeDrop.begin(), beforeDrop.end(), [](double w) { return w >= 100; }));
    const double mean = std::accumulate(waits.begin(), waits.end(), 0.0) / double(waits.size());
    printf("answer to cell: %.1f ms median, %.1f ms mean, %.1f ms worst, %.1f ms median before a dropped "
           "answer (%zu of %zu at 100 ms or more), %zu values, %d answers dropped\n",
           median(waits), mean, *std::max_element(waits.begin(), waits.end()), median(beforeDrop), late,
           beforeDrop.size(), waits.size(), dropped);
    EXPECT_LT(median(waits), 50) << "values wait for the slow exchange";
    EXPECT_LE(late, beforeDrop.size() / 4) << "values answered before a missing answer waited for it";
    device.Stop();
}

} // namespace
