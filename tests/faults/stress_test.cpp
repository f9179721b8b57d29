// Stress on the dialog's stop and start: port changes in a row as fast as the dialog takes
// them, and stops that meet the worker waiting for an answer or blocked in a table update.
// Everything goes through MainDialogProc. Every stop is timed and followed by the checks of
// CheckLastEnd; every scenario by those of FaultTest::Finish.
//
// The scenarios and what each must hold: the table in tests/faults/README.md.
#include <windows.h>
#include <commctrl.h>

#include "faults/scenario.h"
#include "support/dialog.h"
#include "support/import_hook.h"

namespace faults {
namespace {

sim::Faults Silent() {
    sim::Faults f;
    f.silent = true;
    return f;
}

struct ChangesCase {
    const char* what;
    bool com1Answers, com2Answers;
};

class PortChanges : public FaultTest, public ::testing::WithParamInterface<ChangesCase> {};

using support::SetLabel;

TEST_P(PortChanges, InARow) {
    const ChangesCase& c = GetParam();
    const int changes = LongRun() ? 1000 : 300;
    sim::Device& left =
        StartDevice(L"COM21", Shaped("Links", 2, 1, 2, 1), c.com1Answers ? sim::Faults{} : Silent());
    StartDevice(L"COM22", Shaped("Rechts", 1, 1, 3, 0), c.com2Answers ? sim::Faults{} : Silent());
    auto program = std::make_unique<WatchedDialog>();
    for (int i = 1; i <= changes; ++i) {
        // Now and then the user has renamed rows (one of them to nothing) before the next change.
        if (i % 7 == 0 && support::RowCount(program->Parameters()) >= 2) {
            SetLabel(program->Parameters(), 0, L"Umbenannt " + std::to_wstring(i));
            SetLabel(program->Parameters(), 1, L"");
        }
        NoteStop(c.what, program->ChangePort(i % 2));
        CheckLastEnd(*program, std::string(c.what) + ", change " + std::to_string(i));
        if (HasFailure()) break;
        // From no time at all to about one whole connection: the stops meet every phase.
        PumpFor((i * 7) % 41);
    }
    if (c.com1Answers) {
        // Back on COM1 for the last time: the connection still comes all the way up. A device
        // left in the middle of a two-byte item may ignore the next handshake (the program
        // then gives up, as it must); after a pause it is back in its power-on state.
        NoteStop(c.what, program->ChangePort(1));
        CheckLastEnd(*program, std::string(c.what) + ", last change");
        PumpFor(700);
        NoteStop(c.what, program->ChangePort(0));
        ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000)) << c.what;
        EXPECT_EQ(ColumnTexts(program->Values(), 1), ShapedLiveValues(2, 1)) << c.what;
        EXPECT_FALSE(left.Log().empty());
    }
    Finish(program, c.what);
}

INSTANTIATE_TEST_SUITE_P(Stress, PortChanges,
                         ::testing::Values(ChangesCase{"port changes, both answering", true, true},
                                           ChangesCase{"port changes, answering and silent", true, false},
                                           ChangesCase{"port changes, both silent", false, false}));

// ---- a stop that meets the worker waiting for an answer ----

struct WaitingCase {
    const char* what;
    sim::Faults faults; // applied once the connection polls
};

class StopWhileWaiting : public FaultTest, public ::testing::WithParamInterface<WaitingCase> {};

sim::Faults SlowAnswers() {
    sim::Faults f;
    f.lateMs = 150; // within the 200 ms the program waits
    return f;
}

TEST_P(StopWhileWaiting, EndsThatExchangeAndNothingMore) {
    const WaitingCase& c = GetParam();
    sim::Device& device = StartDevice(L"COM21", Shaped("Warten", 1, 0, 2, 0));
    auto program = std::make_unique<WatchedDialog>();
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000));
    device.SetFaults(c.faults);
    PumpFor(500);
    // Right after a request has arrived the worker is waiting for its answer.
    size_t seen = device.Log().size();
    ASSERT_TRUE(PumpUntil([&] { return device.Log().size() > seen; }, 2000));
    size_t atClose = device.Log().size();
    double ms = program->Close();
    NoteStop(c.what, ms);
    size_t afterClose = device.Log().size();
    PumpFor(600);
    // At most the repeat of the exchange under way, and nothing once the dialog has closed.
    EXPECT_LE(afterClose - atClose, size_t(1)) << c.what;
    EXPECT_EQ(device.Log().size(), afterClose) << c.what << ": requests after the stop";
    Finish(program, c.what);
}

INSTANTIATE_TEST_SUITE_P(Stress, StopWhileWaiting,
                         ::testing::Values(WaitingCase{"close while waiting for a slow answer",
                                                       SlowAnswers()},
                                           WaitingCase{"close while waiting for no answer", Silent()}));

// An answer that comes after both of its reads timed out, and after the stop, stays in the
// port's queue until the next connection opens the port and empties it: that connection's
// handshake reads the device's own answer, and it comes up at once, without a beep.
TEST_F(FaultTest, AnswersLeftInTheQueueByAStopAreDroppedBeforeTheNextHandshake) {
    // The device's clock starts in its Start, at or after this.
    const double deviceZero = support::NowMs();
    sim::Device& device = StartDevice(L"COM21", Shaped("Spaet", 1, 0, 2, 0));
    // Somewhere to go meanwhile that answers, so that every beep is one of COM1's handshakes.
    StartDevice(L"COM22", Shaped("Zwei", 1, 0, 1, 0));
    auto program = std::make_unique<WatchedDialog>();
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000));
    sim::Faults late;
    late.lateMs = 450; // after both attempts of the exchange
    device.SetFaults(late);
    size_t seen = device.Log().size();
    ASSERT_TRUE(PumpUntil([&] { return device.Log().size() > seen; }, 2000));
    NoteStop("stop before a late answer", program->ChangePort(1));
    const double stopped = support::NowMs() - deviceZero; // no earlier on the device's clock
    CheckLastEnd(*program, "stop before a late answer");
    device.SetFaults(sim::Faults{});
    auto leftInTheQueue = [&] {
        for (const sim::LogEntry& entry : device.Log())
            if (entry.what == sim::LogEntry::late && entry.answeredMs > stopped) return true;
        return false;
    };
    ASSERT_TRUE(PumpUntil(leftInTheQueue, 5000)) << "no late answer went out after the stop";
    // Without requests for that long the device takes the next handshake as a new connection's.
    PumpFor(sim::Faults{}.idleResetMs + 200);
    int beeps = Beeps();
    NoteStop("stop before a late answer", program->ChangePort(0));
    CheckLastEnd(*program, "stop before a late answer");
    EXPECT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000))
        << "COM1 did not come up after the queued answers";
    EXPECT_EQ(Beeps() - beeps, 0) << "a queued answer was read as the handshake's";
    Finish(program, "stop before a late answer");
}

// ---- a start whose stop event or worker thread cannot be created ----

DWORD uiThread = 0;
void* originalCall = nullptr;
int refused = 0;

HANDLE WINAPI NoEventForTheDialog(LPSECURITY_ATTRIBUTES a, BOOL manual, BOOL initial, LPCWSTR name) {
    if (GetCurrentThreadId() == uiThread) {
        ++refused;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return reinterpret_cast<decltype(&CreateEventW)>(originalCall)(a, manual, initial, name);
}

HANDLE WINAPI NoThreadForTheDialog(LPSECURITY_ATTRIBUTES a, SIZE_T stack, LPTHREAD_START_ROUTINE routine,
                                   LPVOID parameter, DWORD flags, LPDWORD id) {
    if (GetCurrentThreadId() == uiThread) {
        ++refused;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return reinterpret_cast<decltype(&CreateThread)>(originalCall)(a, stack, routine, parameter, flags, id);
}

struct StartFailureCase {
    const char* what;
    const char* function;
    void* replacement;
    bool thenClose; // close right after the failed start (else change the port again)
};

class StartFailure : public FaultTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailure, LeavesTheDialogWorking) {
    const StartFailureCase& c = GetParam();
    sim::Device& device = StartDevice(L"COM21", Shaped("Start", 1, 0, 2, 0));
    auto program = std::make_unique<WatchedDialog>();
    ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000));
    uiThread = GetCurrentThreadId();
    {
        support::ImportHook hook("kernel32.dll", c.function, c.replacement);
        ASSERT_TRUE(hook.Installed()) << c.function << " is not imported";
        originalCall = hook.Original();
        refused = 0;
        NoteStop(c.what, program->ChangePort(1));
        EXPECT_EQ(refused, 1) << c.what << ": the start did not ask for it";
    }
    CheckLastEnd(*program, c.what);
    size_t seen = device.Log().size();
    PumpFor(300);
    EXPECT_EQ(device.Log().size(), seen) << c.what << ": a worker runs although none could start";
    if (!c.thenClose) {
        NoteStop(c.what, program->ChangePort(0));
        EXPECT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000))
            << c.what << ": no connection afterwards";
        EXPECT_EQ(ColumnTexts(program->Values(), 1), ShapedLiveValues(2, 0));
    }
    Finish(program, c.what);
}

INSTANTIATE_TEST_SUITE_P(
    Stress, StartFailure,
    ::testing::Values(StartFailureCase{"no stop event, then a port change", "CreateEventW",
                                       (void*)NoEventForTheDialog, false},
                      StartFailureCase{"no stop event, then the close", "CreateEventW",
                                       (void*)NoEventForTheDialog, true},
                      StartFailureCase{"no worker thread, then a port change", "CreateThread",
                                       (void*)NoThreadForTheDialog, false},
                      StartFailureCase{"no worker thread, then the close", "CreateThread",
                                       (void*)NoThreadForTheDialog, true}));

// ---- a stop that meets the worker blocked in an update of the dialog ----

struct BlockedCase {
    const char* what;
    bool polling;    // blocked in a value cell update (else in the first update, the name)
    bool changePort; // stopped by a port change (else by closing)
};

class StopWhileBlocked : public FaultTest, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(StopWhileBlocked, DeliversTheUpdateAndEnds) {
    const BlockedCase& c = GetParam();
    // Values that change with every reading: an unchanged one would cost no update to wait for.
    sim::Profile profile = Shaped("Blockiert", 1, 0, 2, 0);
    for (sim::Value& v : profile.values) v.motion = sim::Motion{sim::Motion::count, 0, 0, 0, 1, 1000};
    sim::Device& device = StartDevice(L"COM21", profile);
    // Labels from an earlier run, which a stop before the tables are filled must keep.
    std::vector<BYTE> earlier = support::MultiString({L"Vorher"});
    support::WriteValue(L"Blockiert", REG_MULTI_SZ, earlier.data(), DWORD(earlier.size()));
    auto program = std::make_unique<WatchedDialog>();
    if (c.polling) {
        ASSERT_TRUE(PumpUntil([&] { return Polled(*program); }, 5000));
    }
    // The UI thread stops taking messages: the worker's next update waits for it, and what it
    // wrote before reaches the device.
    ASSERT_TRUE(support::WaitUntil(support::SentMessageWaiting)) << c.what << ": the worker was not blocked";
    ASSERT_TRUE(support::WaitUntilSteady([&] { return device.Log().size(); }, 200))
        << c.what << ": the requests go on";
    size_t before = device.Log().size();
    ASSERT_GT(before, size_t(0));
    double ms = c.changePort ? program->ChangePort(1) : program->Close();
    NoteStop(c.what, ms);
    CheckLastEnd(*program, c.what);
    size_t afterStop = device.Log().size();
    PumpFor(400);
    // The delivered update let the worker reach its stop check before any further request.
    EXPECT_EQ(device.Log().size(), afterStop) << c.what << ": COM1 was asked after the stop";
    EXPECT_EQ(afterStop, before) << c.what;
    Finish(program, c.what);
}

INSTANTIATE_TEST_SUITE_P(
    Stress, StopWhileBlocked,
    ::testing::Values(BlockedCase{"close while blocked in a value update", true, false},
                      BlockedCase{"port change while blocked in a value update", true, true},
                      BlockedCase{"close while blocked in the name update", false, false}));

} // namespace
} // namespace faults
