// Device faults against the whole program: the real dialog, its worker and the simulator (or a
// scripted far end) on the other end of the COM1 <-> COM21 cable. Every scenario also gets the
// checks of FaultTest::Finish (stop time, stored labels, record, guards, handles and threads).
//
// The scenarios and what each must hold: the table in tests/faults/README.md.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "faults/guard.h"
#include "faults/scenario.h"
#include "support/dialog.h"
#include "support/far_end.h"
#include "store/records.h"

namespace faults {
namespace {

using Requests = std::vector<uint8_t>;

struct HandshakeCase {
    const char* what;
    sim::Faults faults;
    Requests requests; // everything the device receives
};

class HandshakeFaults : public FaultTest, public ::testing::WithParamInterface<HandshakeCase> {};

sim::Faults SilentFaults() {
    sim::Faults f;
    f.silent = true;
    return f;
}

sim::Faults WrongHandshake() {
    sim::Faults f;
    f.handshake = sim::Faults::wrong;
    return f;
}

TEST_P(HandshakeFaults, EndsTheConnectionWithOneBeep) {
    const HandshakeCase& c = GetParam();
    sim::Device& device = StartDevice(L"COM21", Shaped("Axis", 2, 1, 1, 1), c.faults);
    auto program = std::make_unique<WatchedDialog>();
    ASSERT_TRUE(PumpUntilRequests(device, c.requests.size(), 3000)) << c.what;
    // Long enough for a further request (a repeat comes after 200 ms) to show up.
    PumpFor(800);
    EXPECT_EQ(device.Requests(), c.requests) << c.what;
    EXPECT_EQ(Beeps() - beepsBefore_, 1) << c.what;
    EXPECT_EQ(support::RowCount(program->Parameters()), 0);
    EXPECT_EQ(support::RowCount(program->Values()), 0);
    Finish(program, c.what);
    EXPECT_EQ(support::ValueNames(), std::vector<std::wstring>{L"config"})
        << c.what << ": labels were stored";
}

INSTANTIATE_TEST_SUITE_P(Device, HandshakeFaults,
                         ::testing::Values(HandshakeCase{"silent device", SilentFaults(), {0xD6, 0xD6}},
                                           HandshakeCase{
                                               "wrong handshake answer", WrongHandshake(), {0xD6}}));

// ---- answers dropped or late ----

TEST_F(FaultTest, EveryThirdAnswerDroppedStillFillsEveryCell) {
    sim::Faults f;
    f.dropEvery = 3;
    sim::Device& device = StartDevice(L"COM21", Shaped("Drop", 3, 2, 2, 1), f);
    auto program = std::make_unique<WatchedDialog>();
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 20000)) << "never reached polling";
    // Two more rounds, so that every value cell was written after a dropped answer too.
    size_t seen = device.Log().size();
    ASSERT_TRUE(PumpUntilRequests(device, seen + 12, 10000));
    EXPECT_EQ(ColumnTexts(program->Parameters(), 2), ShapedMinimums(3, 2));
    EXPECT_EQ(ColumnTexts(program->Parameters(), 3), ShapedMaximums(3, 2));
    EXPECT_EQ(ColumnTexts(program->Parameters(), 1), ShapedParamValues(3, 2));
    EXPECT_EQ(ColumnTexts(program->Values(), 1), ShapedLiveValues(2, 1));
    int dropped = 0;
    for (const auto& entry : device.Log()) dropped += entry.what == sim::LogEntry::dropped;
    EXPECT_GT(dropped, 10);
    Finish(program, "every third answer dropped");
}

TEST_F(FaultTest, OneLateAnswerShiftsEveryLaterAnswerByOneRequest) {
    sim::Device& device = StartDevice(L"COM21", Shaped("Shift", 1, 0, 4, 0));
    auto program = std::make_unique<WatchedDialog>();
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000));
    ASSERT_EQ(ColumnTexts(program->Values(), 1), ShapedLiveValues(4, 0));
    sim::Faults late;
    late.lateMs = 260; // after the 200 ms the program waits for an answer
    late.lateEvery = 2;
    device.SetFaults(late);
    size_t lateAt = 0;
    ASSERT_TRUE(PumpUntil(
        [&] {
            auto log = device.Log();
            for (size_t i = 0; i < log.size(); ++i)
                if (log[i].what == sim::LogEntry::late) return lateAt = i, true;
            return false;
        },
        3000));
    // Only this one answer is late: the next late one would come 260 ms after it at the earliest.
    device.SetFaults(sim::Faults{});
    size_t after = device.Log().size();
    ASSERT_TRUE(PumpUntilRequests(device, after + 12, 5000));
    std::vector<sim::LogEntry> log = device.Log();
    EXPECT_EQ(log[lateAt + 1].request, log[lateAt].request)
        << "the request whose answer was late is repeated";
    // From then on each answer is the one to the request before: row r shows row r-1's value.
    std::vector<std::wstring> shifted;
    for (int r = 0; r < 4; ++r) shifted.push_back(std::to_wstring(0x10 + (r + 3) % 4));
    // The cells follow within a frame or two of the answers.
    EXPECT_TRUE(PumpUntil([&] { return ColumnTexts(program->Values(), 1) == shifted; }, 2000))
        << "the values show " << testing::PrintToString(ColumnTexts(program->Values(), 1));
    Finish(program, "one late answer");
}

TEST_F(FaultTest, LateAnswersForThousandsOfRequests) {
    const size_t requests = LongRun() ? 30000 : 3000;
    sim::Device& device = StartDevice(L"COM21", Shaped("Late", 2, 1, 3, 1));
    auto program = std::make_unique<WatchedDialog>();
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000));
    sim::Faults late;
    late.lateMs = 260;
    late.lateEvery = 400;
    device.SetFaults(late);
    ASSERT_TRUE(PumpUntilRequests(device, requests, int(requests) * 20)) << "polling stalled";
    // Shifted answers land in other rows, but every byte shown is one the device sent: 0x10 to
    // 0x12 for the one-byte values, 0x00 and 0x13 for the two-byte one (0x0013).
    auto fromDevice = [](int byte) { return byte == 0 || (byte >= 0x10 && byte <= 0x13); };
    for (const auto& text : ColumnTexts(program->Values(), 1)) {
        if (text == L"?") continue;
        int value = _wtoi(text.c_str());
        EXPECT_TRUE(value < 256 ? fromDevice(value) : fromDevice(value >> 8) && fromDevice(value & 0xFF))
            << "a value the device never sent: " << Narrow(text);
    }
    int lateCount = 0;
    for (const auto& entry : device.Log()) lateCount += entry.what == sim::LogEntry::late;
    EXPECT_GE(lateCount, 3);
    Finish(program, "late answers for thousands of requests");
}

// ---- falling silent ----

// The device "Phases" (2 one-byte and 1 two-byte parameters, 2 and 1 values) answers up to a
// point of its sequence and then nothing. What the tables show follows from the failure codes:
// a failed count is 253 (the low byte of -3), a failed name unit U+FFFD, a failed cell "?".
struct SilenceCase {
    const char* what;
    sim::Phase phase; // silent from the request after the first one of this phase
    int extra;        // requests of the phase still answered after that first one
    std::wstring name;
    int paramRows, valueRows;
    std::vector<std::wstring> minimums, maximums, paramValues; // empty: not checked
    bool valuesFail;                                           // the value cells end up "?"
};

std::vector<SilenceCase> SilenceCases() {
    std::wstring lost(6, wchar_t(0xFFFD));
    return {
        {"silent after the handshake", sim::Phase::powerOn, 0, L"", 250, 250, {}, {}, {}, false},
        {"silent in the name", sim::Phase::name, 0, lost, 250, 250, {}, {}, {}, false},
        {"silent in the counts", sim::Phase::counts, 0, L"Phases", 255, 250, {}, {}, {}, false},
        {"silent in the limits",
         sim::Phase::limits,
         0,
         L"Phases",
         3,
         3,
         {L"0", L"?", L"?"},
         {L"?", L"?", L"?"},
         {L"?", L"?", L"?"},
         true},
        {"silent in the parameter values",
         sim::Phase::paramValues,
         0,
         L"Phases",
         3,
         3,
         ShapedMinimums(2, 1),
         ShapedMaximums(2, 1),
         {L"2", L"?", L"?"},
         true},
        {"silent in polling, after one round", sim::Phase::polling, 3, L"Phases", 3, 3, ShapedMinimums(2, 1),
         ShapedMaximums(2, 1), ShapedParamValues(2, 1), true},
    };
}

class Silence : public FaultTest, public ::testing::WithParamInterface<SilenceCase> {};

bool AllFailed(HWND table) {
    std::vector<std::wstring> cells = ColumnTexts(table, 1);
    if (cells.empty()) return false;
    for (const auto& text : cells)
        if (text != L"?") return false;
    return true;
}

TEST_P(Silence, FromAPhaseOn) {
    const SilenceCase& c = GetParam();
    sim::Profile profile = Shaped("Phases", 2, 1, 2, 1);
    // Where each phase begins in a clean connection.
    size_t first = 0;
    {
        sim::Device clean(profile);
        ASSERT_TRUE(clean.Start(L"COM21"));
        {
            WatchedDialog program;
            ASSERT_TRUE(PumpUntil([&] { return Polled(program); }, 5000));
        }
        auto log = clean.Log();
        while (first < log.size() && log[first].phase != c.phase) ++first;
        ASSERT_LT(first, log.size()) << c.what;
        support::ResetRegistry();
    }
    sim::Faults f;
    f.silentAfter = int(first) + 1 + c.extra;
    sim::Device& device = StartDevice(L"COM21", profile, f);
    auto program = std::make_unique<WatchedDialog>();
    ASSERT_TRUE(PumpUntil(
        [&] {
            return support::RowCount(program->Parameters()) == c.paramRows &&
                   support::RowCount(program->Values()) == c.valueRows &&
                   (!c.valuesFail || AllFailed(program->Values()));
        },
        10000))
        << c.what << ": rows " << support::RowCount(program->Parameters()) << " and "
        << support::RowCount(program->Values());
    EXPECT_EQ(support::DeviceName(), c.name) << c.what;
    EXPECT_EQ(ColumnTexts(program->Parameters(), 0), Numbered(c.paramRows)) << c.what;
    EXPECT_EQ(ColumnTexts(program->Values(), 0), Numbered(c.valueRows)) << c.what;
    if (!c.minimums.empty()) {
        EXPECT_EQ(ColumnTexts(program->Parameters(), 2), c.minimums) << c.what;
        EXPECT_EQ(ColumnTexts(program->Parameters(), 3), c.maximums) << c.what;
        EXPECT_EQ(ColumnTexts(program->Parameters(), 1), c.paramValues) << c.what;
    }
    // The program goes on asking, each request twice.
    size_t seen = device.Log().size();
    EXPECT_TRUE(PumpUntilRequests(device, seen + 2, 2000)) << c.what << ": the requests stopped";
    Finish(program, c.what);
}

INSTANTIATE_TEST_SUITE_P(Device, Silence, ::testing::ValuesIn(SilenceCases()));

// ---- garbage ----

// A far end that answers the handshake right and everything after it with seeded random bytes.
struct Garbage {
    std::vector<uint8_t> answers;
    explicit Garbage(uint32_t seed) {
        std::mt19937 random(seed);
        answers.push_back(0xDA);
        for (int i = 0; i < 40000; ++i) answers.push_back(uint8_t(random()));
    }
    support::FarEnd::Script Script() const {
        const std::vector<uint8_t>* bytes = &answers;
        return [bytes](uint8_t, size_t index) {
            return support::FarAnswer{(*bytes)[index % bytes->size()], 0};
        };
    }
};

// What the program must make of a stream of answers that each come at once.
struct GarbageReading {
    std::wstring name;
    int paramRows = 0, valueRows = 0;
    size_t firstPoll = 0; // index of the first polling request
};

GarbageReading Read(const std::vector<uint8_t>& a) {
    GarbageReading r;
    size_t at = 2; // 0xD6, then 0x02 whose answer is not used
    int length = a[at++];
    if (length >= 2 && length <= 30) {
        r.name = support::ShownName(std::string(a.begin() + long(at), a.begin() + long(at) + length));
        at += size_t(length);
    }
    int p8 = a[at], p16 = a[at + 1], v8 = a[at + 2], v16 = a[at + 3];
    at += 5;
    at += 2 * p8 + 4 * p16;
    r.paramRows = (p8 + p16) & 0xFF;
    r.valueRows = (v8 + v16) & 0xFF;
    for (int row = 0; row < r.paramRows; ++row) at += row < p8 ? 1 : 2;
    r.firstPoll = at;
    return r;
}

TEST_F(FaultTest, GarbageAnswersFromManySeeds) {
    const uint32_t seeds = LongRun() ? 1000 : 30;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        support::ResetRegistry();
        const std::string what = "garbage seed " + std::to_string(seed);
        Garbage garbage(seed);
        GarbageReading expected = Read(garbage.answers);
        if (seed > 1) Baseline();
        auto farEnd = std::make_unique<support::FarEnd>(garbage.Script());
        support::FarEnd& device = *farEnd;
        ASSERT_TRUE(device.Opened());
        auto program = std::make_unique<WatchedDialog>();
        size_t until = expected.firstPoll + (expected.valueRows ? 1 : 0);
        ASSERT_TRUE(PumpUntil([&] { return device.Log().size() >= until; }, 30000))
            << what << ": " << device.Log().size() << " requests, polling begins at " << expected.firstPoll;
        if (expected.valueRows) {
            EXPECT_EQ(device.Requests()[expected.firstPoll], 0x2D) << what;
        }
        EXPECT_EQ(support::DeviceName(), expected.name) << what;
        EXPECT_EQ(ColumnTexts(program->Parameters(), 0), Numbered(expected.paramRows)) << what;
        EXPECT_EQ(ColumnTexts(program->Values(), 0), Numbered(expected.valueRows)) << what;
        Finish(program, "garbage answers", [&] { farEnd.reset(); });
        if (HasFailure()) break;
    }
}

// ---- the cable and the port ----

TEST_F(FaultTest, CablePulledMidPollAndPutBack) {
    sim::Device& device = StartDevice(L"COM21", Shaped("Cable", 1, 1, 2, 1));
    auto program = std::make_unique<WatchedDialog>();
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000));
    device.Unplug(300);
    // Away and then back in its power-on state: it answers no polling request.
    EXPECT_TRUE(PumpUntil([&] { return AllFailed(program->Values()); }, 5000))
        << "the values never turned \"?\" after the cable was pulled";
    NoteStop("cable pulled mid-poll", program->ChangePort(1));
    CheckLastEnd(*program, "cable pulled mid-poll");
    NoteStop("cable pulled mid-poll", program->ChangePort(0));
    CheckLastEnd(*program, "cable pulled mid-poll");
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program) && !AllFailed(program->Values()); }, 5000))
        << "no working connection after the cable was put back";
    EXPECT_EQ(ColumnTexts(program->Values(), 1), ShapedLiveValues(2, 1));
    Finish(program, "cable pulled mid-poll");
}

TEST_F(FaultTest, AbsentPortSendsNothing) {
    sim::Device& device = StartDevice(L"COM21", Shaped("Absent", 1, 0, 1, 0));
    Settings record = {};
    record.port = 8; // COM9: nothing behind it
    support::WriteValue(L"config", REG_BINARY, &record, sizeof record);
    auto program = std::make_unique<WatchedDialog>();
    PumpFor(600);
    EXPECT_EQ(Beeps() - beepsBefore_, 0);
    EXPECT_EQ(support::RowCount(program->Parameters()), 0);
    EXPECT_EQ(support::DeviceName(), L"");
    EXPECT_TRUE(device.Log().empty());
    NoteStop("port absent", program->ChangePort(0));
    CheckLastEnd(*program, "port absent");
    EXPECT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000)) << "COM1 does not connect after COM9";
    Finish(program, "port absent");
}

// Windows refuses a second open of a COM port. Wine (as of this rig) does not: both handles
// then read the same line, and whatever the other reader takes is missing for the program. The
// holder here reads all the time, as a terminal program would.
TEST_F(FaultTest, PortHeldByAnotherProgram) {
    sim::Device& device = StartDevice(L"COM21", Shaped("Held", 1, 0, 1, 0));
    HANDLE held =
        CreateFileW(L"\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS briefly = {MAXDWORD, MAXDWORD, 20, 0, 0};
    SetCommTimeouts(held, &briefly);
    std::atomic<bool> release{false};
    std::atomic<int> stolen{0};
    std::thread holder([&] {
        while (!release) {
            BYTE byte;
            DWORD got = 0;
            if (ReadFile(held, &byte, 1, &got, nullptr) && got == 1) ++stolen;
        }
    });
    auto program = std::make_unique<WatchedDialog>();
    PumpFor(1500);
    bool opened = !device.Log().empty();
    if (!opened) {
        // The open was refused, as Windows does: nothing shown, no beep.
        EXPECT_EQ(Beeps() - beepsBefore_, 0);
        EXPECT_EQ(support::RowCount(program->Parameters()), 0);
    }
    printf("port held: the program's open %s; the other reader took %d answers\n",
           opened ? "succeeded (no exclusive access)" : "was refused", int(stolen));
    NoteStop("port held", program->ChangePort(1));
    CheckLastEnd(*program, "port held");
    release = true;
    holder.join();
    CloseHandle(held);
    PumpFor(100);
    // Answers meant for the program may wait in the queue; a fresh device and queue for the
    // connection once the port is free.
    device.Reset();
    HANDLE drain =
        CreateFileW(L"\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(drain, INVALID_HANDLE_VALUE);
    PurgeComm(drain, PURGE_RXCLEAR);
    CloseHandle(drain);
    NoteStop("port held", program->ChangePort(0));
    CheckLastEnd(*program, "port held");
    EXPECT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000)) << "COM1 does not connect once free";
    EXPECT_EQ(ColumnTexts(program->Values(), 1), ShapedLiveValues(1, 0));
    Finish(program, "port held");
}

} // namespace
} // namespace faults
