// Connection control: the worker's start and stop, the labels gathered and saved under the
// device's name at every stop, the displays cleared, and nothing left behind after many cycles.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "link/connection.h"
#include "link/control.h"
#include "link/serial.h"
#include "sim/sim.h"
#include "store/settings.h"
#include "support/counters.h"
#include "support/dialog.h"
#include "support/beeps.h"
#include "support/import_hook.h"
#include "support/ports.h"
#include "support/registry.h"

namespace {

using support::ColumnTexts;
using Texts = std::vector<std::wstring>;

using support::NowMs;
using support::SetLabel;
using support::StoredLabels;

// Two parameters and two values, one of each one-byte and one of each two-byte.
sim::Profile FourRowProfile(const std::string& name) {
    return sim::ShapedProfile(name, 1, 1, 1, 1);
}

// Every request of one connection to a four-row device up to its first polled value.
const int requestsBeforePolling = int(sim::ProtocolRequests(FourRowProfile("A1"), 0).size());

class Control : public support::FreshProgramState {
  protected:
    void SetUp() override {
        FreshProgramState::SetUp();
        support::EmptyProgramEnds();
        worker = WorkerControl{};
        ASSERT_NE(dialog.window(), nullptr);
    }
    void TearDown() override {
        ConnectionStop(&worker);
        FreshProgramState::TearDown();
    }
    // Pumps until the device has answered its way into polling and the tables show it.
    bool WaitForPolling(const sim::Device& device, int timeoutMs = 20000) {
        return support::PumpUntil(
            [&] {
                Texts shown = ColumnTexts(dialog.Values(), 1);
                return device.CurrentPhase() == sim::Phase::polling && !shown.empty() &&
                       std::find(shown.begin(), shown.end(), L"") == shown.end();
            },
            timeoutMs);
    }
    bool DisplaysCleared() {
        return support::DeviceName().empty() && support::RowCount(dialog.Parameters()) == 0 &&
               support::RowCount(dialog.Values()) == 0;
    }
    support::TestDialog dialog;
};

TEST(CollectNames, KeepsWholeLabelsInsideTheRoomAndEndsTheListWhenOneDoesNotFit) {
    support::TestDialog dialog;
    ASSERT_NE(dialog.window(), nullptr);
    struct Case {
        const char* what;
        Texts rows;
        int room;
        std::wstring written; // what lies at the start of the room afterwards
        int returned;         // the position returned, -1: the end of the room
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"labels one after the other", {L"Hub", L"Tempo"}, 20, L"Hub\0Tempo\0"s, 10},
        {"an empty label becomes its row's letter", {L"a", L"b", L"c", L""}, 20, L"a\0b\0c\0D\0"s, 8},
        {"room for the last label and its terminator", {L"abc", L"de"}, 8, L"abc\0de\0"s, 7},
        {"a label that may have been cut ends the list", {L"abc", L"de", L"f"}, 7, L"abc\0\0"s, -1},
        {"no label after a cut one, even a short one", {L"abc", L"defgh", L"i"}, 8, L"abc\0\0"s, -1},
        {"a letter fits in the last two units", {L"abc", L""}, 6, L"abc\0B\0"s, -1},
        {"a letter that does not fit ends the list", {L"abc", L""}, 5, L"abc\0\0"s, -1},
        {"no room at all", {L"abc"}, 0, L""s, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::SetRows(dialog.Parameters(), c.rows);
        std::vector<wchar_t> buffer(size_t(c.room) + 8, L'#');
        wchar_t* end = buffer.data() + c.room;
        wchar_t* pos = CollectNames(dialog.Parameters(), buffer.data(), end);
        EXPECT_EQ(pos, c.returned < 0 ? end : buffer.data() + c.returned);
        EXPECT_EQ(std::wstring(buffer.data(), c.written.size()), c.written);
        for (size_t i = size_t(c.room); i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], L'#') << "past the room: " << i;
    }
    // The values table counts its letters from A again.
    support::SetRows(dialog.Values(), {L"", L"x", L""});
    wchar_t buffer[16];
    wchar_t* pos = CollectNames(dialog.Values(), buffer, buffer + 16);
    EXPECT_EQ(std::wstring(buffer, size_t(pos - buffer)), std::wstring(L"A\0x\0C\0", 6));
}

// An empty label is stored as the unit 65 + its row, also past the 26th row where the letters
// end: the list never holds an empty string before its end, and every label reads back into
// its own row.
TEST(CollectNames, EmptyLabelsPastTheTwentySixthRowTakeTheUnitsAfterZ) {
    support::TestDialog dialog;
    ASSERT_NE(dialog.window(), nullptr);
    Texts rows(40, L"r");
    for (int row : {0, 25, 26, 39}) rows[size_t(row)] = L"";
    support::SetRows(dialog.Parameters(), rows);
    wchar_t buffer[512];
    wchar_t* pos = CollectNames(dialog.Parameters(), buffer, buffer + 511);
    *pos = 0;
    Texts expected = rows;
    expected[0] = L"A", expected[25] = L"Z", expected[26] = L"[", expected[39] = L"h";
    EXPECT_EQ(support::LabelsOf(buffer, size_t(pos - buffer) + 1), expected);
    FillRows(parameterTable, 40, buffer);
    EXPECT_EQ(ColumnTexts(dialog.Parameters(), 0), expected);
}

TEST_F(Control, EndOfConnectionSavesTheTablesLabelsUnderTheShownName) {
    SetDlgItemTextW(dialog.window(), IDC_DEVICE, L"A1");
    support::SetRows(dialog.Parameters(), {L"Hub", L"Tempo", L"Last", L""});
    support::SetRows(dialog.Values(), {L"Weg", L""});
    rowsFilled = true;
    portHandle = CreateEventW(nullptr, TRUE, FALSE, nullptr); // stands in for the port: it is closed
    ConnectionEnd();
    EXPECT_EQ(portHandle, nullptr);
    EXPECT_EQ(StoredLabels(L"A1"), (Texts{L"Hub", L"Tempo", L"Last", L"D", L"Weg", L"B"}));
    EXPECT_EQ(support::ReadValue(L"A1")->type, DWORD(REG_MULTI_SZ));
    EXPECT_TRUE(DisplaysCleared());

    // No name shown: nothing saved, the displays are cleared all the same.
    support::ResetRegistry();
    support::SetRows(dialog.Parameters(), {L"Hub"});
    rowsFilled = true;
    ConnectionEnd();
    EXPECT_FALSE(support::ReadValue(L"A1"));
    EXPECT_TRUE(support::ValueNames().empty());
    EXPECT_TRUE(DisplaysCleared());
}

TEST_F(Control, FullBufferKeepsWholeLabelsAndTheyReadBackTheSame) {
    // 200 labels of 30 units do not fit in 4096 units: 132 whole ones do.
    Texts labels;
    for (int i = 0; i < 200; ++i)
        labels.push_back(std::wstring(27, L'a' + i % 26) + std::to_wstring(100 + i));
    SetDlgItemTextW(dialog.window(), IDC_DEVICE, L"Full");
    support::SetRows(dialog.Parameters(), labels);
    support::SetRows(dialog.Values(), {L"v1", L"v2"});
    rowsFilled = true;
    ConnectionEnd();
    auto stored = support::ReadValue(L"Full");
    ASSERT_TRUE(stored);
    EXPECT_LE(stored->data.size(), 8192u);
    ASSERT_GE(stored->data.size(), 4u);
    EXPECT_EQ(stored->data[stored->data.size() - 1], 0);
    EXPECT_EQ(stored->data[stored->data.size() - 2], 0);
    EXPECT_EQ(stored->data[stored->data.size() - 3], 0);
    EXPECT_EQ(stored->data[stored->data.size() - 4], 0) << "ends with the empty string";
    const Texts kept = *StoredLabels(L"Full");
    EXPECT_EQ(kept, Texts(labels.begin(), labels.begin() + 132))
        << "whole labels, in order, none of the values";

    // Read back: the kept labels on their rows, the rest numbered.
    std::memset(names, 0, sizeof(names));
    LoadFromRegistry(&settings, L"Full");
    const wchar_t* pos = FillRows(parameterTable, 200, names);
    FillRows(valueTable, 2, pos);
    Texts shown = ColumnTexts(dialog.Parameters(), 0);
    ASSERT_EQ(shown.size(), 200u);
    for (int row = 0; row < 200; ++row)
        EXPECT_EQ(shown[row], row < 132 ? labels[row] : std::to_wstring(row + 1));
    EXPECT_EQ(ColumnTexts(dialog.Values(), 0), (Texts{L"1", L"2"}));
}

TEST_F(Control, StopSavesTheLabelsClosesThePortAndClearsTheDisplays) {
    sim::Device device(FourRowProfile("A1"));
    ASSERT_TRUE(device.Start(L"COM21"));
    ASSERT_TRUE(ConnectionStart(&worker));
    ASSERT_TRUE(WaitForPolling(device));
    EXPECT_EQ(support::DeviceName(), L"A1");
    EXPECT_EQ(ColumnTexts(dialog.Parameters(), 0), (Texts{L"1", L"2"}));
    SetLabel(dialog.Parameters(), 1, L"Tempo");
    SetLabel(dialog.Values(), 0, L"");
    ASSERT_NE(portHandle, nullptr);
    HANDLE port = portHandle;

    EXPECT_TRUE(ConnectionStop(&worker));
    EXPECT_EQ(worker.thread, nullptr);
    EXPECT_EQ(worker.stopEvent, nullptr);
    EXPECT_EQ(portHandle, nullptr);
    DWORD flags;
    EXPECT_FALSE(GetHandleInformation(port, &flags)) << "the port handle is closed";
    EXPECT_TRUE(DisplaysCleared());
    EXPECT_EQ(StoredLabels(L"A1"), (Texts{L"1", L"Tempo", L"A", L"2"}));
    // The port is free again: the next connection to it opens it.
    size_t before = device.Log().size();
    device.Reset();
    ASSERT_TRUE(ConnectionStart(&worker));
    ASSERT_TRUE(support::PumpUntil([&] { return support::RowCount(dialog.Values()) == 2; }, 10000));
    EXPECT_EQ(support::DeviceName(), L"A1");
    EXPECT_GT(device.Log().size(), before);
    EXPECT_EQ(ColumnTexts(dialog.Parameters(), 0), (Texts{L"1", L"Tempo"}));
    EXPECT_EQ(ColumnTexts(dialog.Values(), 0), (Texts{L"A", L"2"}));
}

TEST_F(Control, StopTakesEffectWithinOneExchange) {
    // The device falls silent once polling has begun: every exchange then takes its full time.
    sim::Device device(FourRowProfile("A1"));
    sim::Faults faults;
    faults.silentAfter = requestsBeforePolling + 2;
    device.SetFaults(faults);
    ASSERT_TRUE(device.Start(L"COM21"));
    ASSERT_TRUE(ConnectionStart(&worker));
    ASSERT_TRUE(
        support::PumpUntil([&] { return device.Log().size() > size_t(faults.silentAfter) + 3; }, 20000));
    double start = NowMs();
    EXPECT_TRUE(ConnectionStop(&worker));
    double took = NowMs() - start;
    EXPECT_LE(took, 1500) << "an exchange takes at most about 600 ms";
    size_t after = device.Log().size();
    support::PumpFor(500);
    EXPECT_EQ(device.Log().size(), after) << "no request after the stop";
}

TEST_F(Control, StopWhileTheWorkerIsBlockedInATableUpdateCompletes) {
    // Values that change with every reading: an unchanged one would cost no update to wait for.
    sim::Profile profile = FourRowProfile("A1");
    for (sim::Value& v : profile.values) v.motion = sim::Motion{sim::Motion::count, 0, 0, 0, 1, 1000};
    sim::Device device(profile);
    ASSERT_TRUE(device.Start(L"COM21"));
    ASSERT_TRUE(ConnectionStart(&worker));
    ASSERT_TRUE(WaitForPolling(device));
    // Not pumping: the worker's next cell update waits for this thread, so the requests stop.
    ASSERT_TRUE(support::WaitUntil(support::SentMessageWaiting)) << "the worker never waited for an update";
    ASSERT_TRUE(support::WaitUntilSteady([&] { return device.Log().size(); }, 200)) << "the requests go on";
    size_t blocked = device.Log().size();
    double start = NowMs();
    EXPECT_TRUE(ConnectionStop(&worker));
    EXPECT_LE(NowMs() - start, 3000);
    EXPECT_LE(device.Log().size(), blocked + 2) << "at most the one value it was writing";
    EXPECT_TRUE(DisplaysCleared());
    EXPECT_TRUE(StoredLabels(L"A1"));
}

TEST_F(Control, SwitchingPortsSavesTheLabelsBeforeTheNextConnectionStarts) {
    sim::Device a1(FourRowProfile("A1"));
    sim::Device b2(sim::ShapedProfile("B2", 2, 0, 1, 0));
    sim::Device unnamed(sim::ShapedProfile("x", 1, 0, 0, 0)); // length 1: no name
    ASSERT_TRUE(a1.Start(L"COM21"));
    ASSERT_TRUE(b2.Start(L"COM22"));
    ASSERT_TRUE(ConnectionStart(&worker));
    ASSERT_TRUE(WaitForPolling(a1));
    SetLabel(dialog.Parameters(), 0, L"Hub");
    SetLabel(dialog.Parameters(), 1, L"Tempo");
    SetLabel(dialog.Values(), 0, L"Weg");

    // The dialog's port change: store the index, stop, start.
    settings.port = 1;
    ASSERT_TRUE(ConnectionStop(&worker));
    EXPECT_EQ(StoredLabels(L"A1"), (Texts{L"Hub", L"Tempo", L"Weg", L"2"})) << "saved before the next start";
    ASSERT_TRUE(ConnectionStart(&worker));
    ASSERT_TRUE(support::PumpUntil([&] { return b2.Log().size() > 20; }, 20000));
    EXPECT_EQ(support::DeviceName(), L"B2");
    // B2 has no labels of its own: it shows those A1 left.
    EXPECT_EQ(ColumnTexts(dialog.Parameters(), 0), (Texts{L"Hub", L"Tempo"}));
    EXPECT_EQ(ColumnTexts(dialog.Values(), 0), (Texts{L"Weg"}));
    SetLabel(dialog.Values(), 0, L"Last");
    ASSERT_TRUE(ConnectionStop(&worker));
    EXPECT_EQ(StoredLabels(L"B2"), (Texts{L"Hub", L"Tempo", L"Last"}));
    EXPECT_EQ(StoredLabels(L"A1"), (Texts{L"Hub", L"Tempo", L"Weg", L"2"})) << "A1 untouched";

    // A device that shows no name gets them too, and saves nothing.
    b2.Stop();
    ASSERT_TRUE(unnamed.Start(L"COM22"));
    ASSERT_TRUE(ConnectionStart(&worker));
    ASSERT_TRUE(support::PumpUntil([&] { return support::RowCount(dialog.Parameters()) == 1; }, 20000));
    support::PumpFor(100);
    EXPECT_EQ(support::DeviceName(), L"");
    EXPECT_EQ(ColumnTexts(dialog.Parameters(), 0), (Texts{L"Hub"}));
    SetLabel(dialog.Parameters(), 0, L"Changed");
    ASSERT_TRUE(ConnectionStop(&worker));
    EXPECT_EQ(support::ValueNames().size(), 2u) << "only A1 and B2";
    EXPECT_EQ(StoredLabels(L"B2"), (Texts{L"Hub", L"Tempo", L"Last"}));
}

// The handshake not answered rightly: the worker ends with handshakeFailed after the request
// alone (a wrong answer) or the request and its repeat (no answer), beeps once, shows nothing,
// closes the port as it ends (nothing holds it for the user's next try), and the stop saves nothing
// (not even the key is made).
TEST_F(Control, FailedHandshakeBeepsShowsNothingAndSavesNothing) {
    struct Case {
        const char* what;
        sim::Faults::Handshake handshake;
        std::vector<uint8_t> requests;
    };
    const Case cases[] = {
        {"a wrong answer", sim::Faults::wrong, {0xD6}},
        {"no answer: asked twice", sim::Faults::none, {0xD6, 0xD6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Device device(FourRowProfile("A1"));
        sim::Faults faults;
        faults.handshake = c.handshake;
        device.SetFaults(faults);
        ASSERT_TRUE(device.Start(L"COM21"));
        support::BeepCounter beeps;
        ASSERT_TRUE(beeps.Installed());
        ASSERT_TRUE(ConnectionStart(&worker));
        ASSERT_TRUE(
            support::PumpUntil([&] { return WaitForSingleObject(worker.thread, 0) == WAIT_OBJECT_0; }));
        DWORD code = 0;
        GetExitCodeThread(worker.thread, &code);
        EXPECT_EQ(code, DWORD(handshakeFailed));
        EXPECT_EQ(beeps.Count(), 1);
        EXPECT_EQ(beeps.LastType(), UINT(MB_ICONWARNING));
        EXPECT_EQ(portHandle, nullptr) << "the port still held after the worker ended";
        EXPECT_TRUE(DisplaysCleared());
        ASSERT_TRUE(ConnectionStop(&worker));
        EXPECT_EQ(portHandle, nullptr);
        EXPECT_EQ(device.Requests(), c.requests);
        EXPECT_FALSE(support::DefaultText(L"Software\\brv")) << "no key was even created";
        EXPECT_EQ(beeps.Count(), 1);
        device.Stop();
    }
}

// Empties the cables' queues when it goes: what a test left there is no business of the next.
struct DrainedAtTheEnd {
    ~DrainedAtTheEnd() { support::EmptyCableQueues(); }
};

// An answer that comes after the stop waits in the port's queue; the next connection drops it when
// it opens the port, so that its handshake reads the device's own answer and the connection comes
// up with every answer in its place.
TEST_F(Control, AnAnswerQueuedByAStopIsDroppedBeforeTheNextHandshake) {
    // Declared first so that it goes last, after the device has stopped answering.
    DrainedAtTheEnd drained;
    const sim::Profile profile = FourRowProfile("A1");
    sim::Device device(profile);
    ASSERT_TRUE(device.Start(L"COM21"));
    // Every answer the device owes has gone out, and no request is on its way.
    auto allAnswered = [&] {
        if (!support::WaitUntilSteady([&] { return device.Log().size(); }, 200)) return false;
        return support::WaitUntil([&] {
            for (const sim::LogEntry& entry : device.Log())
                if (entry.answer >= 0 && entry.answeredMs == 0) return false;
            return true;
        });
    };
    ASSERT_TRUE(ConnectionStart(&worker));
    ASSERT_TRUE(WaitForPolling(device));
    sim::Faults late;
    late.lateMs = 450; // after both attempts of the exchange
    late.lateTimes = 1;
    device.SetFaults(late);
    auto lateAnswer = [&] {
        for (const sim::LogEntry& entry : device.Log())
            if (entry.what == sim::LogEntry::late) return entry.answer;
        return -1;
    };
    ASSERT_TRUE(support::PumpUntil([&] { return lateAnswer() >= 0; }));
    ASSERT_TRUE(ConnectionStop(&worker)) << "stopped while the worker waits for the late answer";
    ASSERT_TRUE(allAnswered());
    ASSERT_NE(lateAnswer(), 0xDA);

    support::BeepCounter beeps;
    ASSERT_TRUE(beeps.Installed());
    const size_t before = device.Log().size();
    const std::vector<uint8_t> setup = sim::ProtocolRequests(profile, 0);
    ASSERT_TRUE(ConnectionStart(&worker));
    ASSERT_TRUE(support::PumpUntil([&] { return device.Log().size() >= before + setup.size() + 4; }));
    EXPECT_EQ(WaitForSingleObject(worker.thread, 0), DWORD(WAIT_TIMEOUT)) << "the connection ended";
    EXPECT_EQ(beeps.Count(), 0);
    std::vector<sim::LogEntry> log = device.Log();
    EXPECT_EQ(log[before].request, 0xD6);
    EXPECT_EQ(log[before].answer, 0xDA);
    std::vector<uint8_t> heard;
    for (size_t i = before; i < before + setup.size(); ++i) heard.push_back(log[i].request);
    EXPECT_EQ(heard, setup) << "the set-up was asked for once, in order: every answer in its place";
    ASSERT_TRUE(ConnectionStop(&worker));
    ASSERT_TRUE(allAnswered());
}

TEST_F(Control, StopBeforeTheTablesWereFilledKeepsTheStoredLabels) {
    struct Case {
        const char* what;
        int answered; // requests the device answers before it falls silent
        Texts stored; // under A1 afterwards
    };
    // Handshake, 0x02, the length and two units: 5; then the four counts. A silent count is
    // asked for twice and taken as 253.
    Texts filled = {L"Hub", L"Tempo", L"Weg"};
    for (int row = 2; row <= 254; ++row) filled.push_back(std::to_wstring(row));
    const Case cases[] = {
        {"stopped while the counts are asked for", 5, {L"Hub", L"Tempo", L"Weg"}},
        {"stopped with the parameters filled but not the values", 7, {L"Hub", L"Tempo", L"Weg"}},
        {"stopped in the last count: both tables are filled and saved", 8, filled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::ResetRegistry();
        support::SetNames({L"Hub", L"Tempo", L"Weg"});
        ASSERT_TRUE(SaveToRegistry(&settings, L"A1"));
        std::memset(names, 0, sizeof(names));
        sim::Device device(FourRowProfile("A1"));
        sim::Faults faults;
        faults.silentAfter = c.answered;
        device.SetFaults(faults);
        ASSERT_TRUE(device.Start(L"COM21"));
        ASSERT_TRUE(ConnectionStart(&worker));
        ASSERT_TRUE(support::PumpUntil([&] { return device.Log().size() > size_t(c.answered); }));
        support::PumpUntil([&] { return support::DeviceName() == L"A1"; });
        EXPECT_EQ(support::DeviceName(), L"A1");
        ASSERT_TRUE(ConnectionStop(&worker));
        EXPECT_EQ(StoredLabels(L"A1"), c.stored);
        EXPECT_TRUE(DisplaysCleared());
    }
}

TEST_F(Control, StoppingWithoutAWorkerReturnsAtOnce) {
    support::SetRows(dialog.Parameters(), {L"kept"});
    double start = NowMs();
    EXPECT_TRUE(ConnectionStop(&worker));
    EXPECT_TRUE(ConnectionStop(&worker));
    EXPECT_LE(NowMs() - start, 100);
    EXPECT_EQ(support::RowCount(dialog.Parameters()), 1) << "no connection, nothing to clear";
}

HANDLE WINAPI NoEvent(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
HANDLE WINAPI NoThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

TEST_F(Control, StartThatCannotCreateItsEventOrThreadLeavesNothing) {
    struct Case {
        const char* what;
        const char* function;
        void* replacement;
    };
    const Case cases[] = {
        {"no stop event", "CreateEventW", reinterpret_cast<void*>(&NoEvent)},
        {"no worker thread", "CreateThread", reinterpret_cast<void*>(&NoThread)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        long handles = support::HandleCount(), threads = support::ThreadCount();
        bool started;
        {
            support::ImportHook hook("kernel32.dll", c.function, c.replacement);
            ASSERT_TRUE(hook.Installed());
            started = ConnectionStart(&worker);
        }
        EXPECT_FALSE(started);
        EXPECT_EQ(worker.thread, nullptr);
        EXPECT_EQ(worker.stopEvent, nullptr);
        EXPECT_EQ(support::HandleCount(), handles);
        EXPECT_EQ(support::ThreadCount(), threads);
        double start = NowMs();
        EXPECT_TRUE(ConnectionStop(&worker));
        EXPECT_LE(NowMs() - start, 100);
        EXPECT_EQ(portHandle, nullptr);
    }
}

TEST_F(Control, HundredStartStopCyclesLeaveNoHandleOrThread) {
    auto cycles = [&](int count) {
        // The simulator is counted out: it lives only inside this scope (its locks take their
        // events from the system when first contended, and keep them while it lives).
        sim::Device device(FourRowProfile("A1"));
        ASSERT_TRUE(device.Start(L"COM21"));
        for (int i = 0; i < count; ++i) {
            size_t before = device.Log().size();
            device.Reset();
            ASSERT_TRUE(ConnectionStart(&worker));
            // Stops land anywhere from the handshake to the polling.
            size_t wanted = before + size_t(i % (requestsBeforePolling + 8));
            ASSERT_TRUE(support::PumpUntil([&] { return device.Log().size() >= wanted; }, 5000))
                << "connection " << i << " stopped sending before request " << wanted - before;
            ASSERT_TRUE(ConnectionStop(&worker));
        }
        // And one that runs into polling.
        device.Reset();
        ASSERT_TRUE(ConnectionStart(&worker));
        ASSERT_TRUE(WaitForPolling(device)) << "the last connection did not reach polling";
        ASSERT_TRUE(ConnectionStop(&worker));
    };
    ASSERT_NO_FATAL_FAILURE(cycles(1)); // whatever the first connection makes the system set up once
    const long handles = support::HandleCount(), threads = support::ThreadCount();
    ASSERT_GT(handles, 0);
    ASSERT_GT(threads, 0);
    ASSERT_NO_FATAL_FAILURE(cycles(100));
    EXPECT_EQ(support::HandleCount(), handles);
    EXPECT_EQ(support::ThreadCount(), threads);
}

} // namespace
