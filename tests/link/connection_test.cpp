// The device connection: the table writers on list views of a dialog built from template 1, and
// whole connections against the simulated controller on COM21, checked request by request from
// its log and cell by cell in the tables.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link/connection.h"
#include "ui/device_view.h"
#include "link/serial.h"
#include "sim/sim.h"
#include "store/settings.h"
#include "support/dialog.h"
#include "support/import_hook.h"
#include "support/ports.h"
#include "support/registry.h"
#include "worker.h"

namespace {

using support::CellText;
using support::ColumnTexts;
using Texts = std::vector<std::wstring>;

using support::SetNames;

Texts Numbers(int from, int to) {
    Texts texts;
    for (int i = from; i <= to; ++i) texts.push_back(std::to_wstring(i));
    return texts;
}

class TableWriters : public support::FreshProgramState {
  protected:
    void SetUp() override {
        FreshProgramState::SetUp();
        support::EmptyProgramEnds();
        ASSERT_NE(dialog.window(), nullptr);
    }
    support::TestDialog dialog;
};

TEST_F(TableWriters, StoredLabelsFillTheParametersThenTheValuesThenRowsAreNumbered) {
    struct Case {
        const char* what;
        Texts stored;
        int params, values;
        Texts paramLabels, valueLabels;
    };
    const Case cases[] = {
        {"Hub, Tempo and Last on 2 and 2 rows",
         {L"Hub", L"Tempo", L"Last"},
         2,
         2,
         {L"Hub", L"Tempo"},
         {L"Last", L"2"}},
        {"no labels: both tables numbered from 1", {}, 3, 2, {L"1", L"2", L"3"}, {L"1", L"2"}},
        {"more labels than rows: the rest unused", {L"a", L"b", L"c", L"d"}, 1, 2, {L"a"}, {L"b", L"c"}},
        {"labels run out inside the parameters", {L"a"}, 3, 1, {L"a", L"2", L"3"}, {L"1"}},
        {"no rows at all", {L"a"}, 0, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetNames(c.stored);
        support::SetRows(dialog.Values(), {L"old", L"rows", L"go"});
        const wchar_t* pos = FillRows(parameterTable, c.params, names);
        FillRows(valueTable, c.values, pos);
        EXPECT_EQ(ColumnTexts(dialog.Parameters(), 0), c.paramLabels);
        EXPECT_EQ(ColumnTexts(dialog.Values(), 0), c.valueLabels);
    }
}

TEST_F(TableWriters, LabelsAreNeverReadPastTheBuffer) {
    // The buffer holds 'x' labels of 9 units each and then, at its very end, a label without
    // terminator: it is no label, the rows from there on are numbered.
    for (int i = 0; i < namesUnits; ++i) names[i] = (i % 10 == 9) ? 0 : L'x';
    const int whole = namesUnits / 10; // 409 terminated labels, then 6 units without terminator
    const wchar_t* pos = FillRows(parameterTable, 255, names);
    pos = FillRows(valueTable, 255, pos);
    EXPECT_EQ(pos, names + namesUnits);
    const Texts params = ColumnTexts(dialog.Parameters(), 0);
    const Texts values = ColumnTexts(dialog.Values(), 0);
    ASSERT_EQ(params.size(), 255u);
    ASSERT_EQ(values.size(), 255u);
    for (int row = 0; row < 255; ++row) EXPECT_EQ(params[row], std::wstring(9, L'x')) << row;
    for (int row = 0; row < whole - 255; ++row) EXPECT_EQ(values[row], std::wstring(9, L'x')) << row;
    for (int row = whole - 255; row < 255; ++row) EXPECT_EQ(values[row], std::to_wstring(row + 1)) << row;
}

TEST_F(TableWriters, CellsShowUnsignedDecimalOrAQuestionMark) {
    support::SetRows(dialog.Parameters(), {L"a", L"b"});
    struct Case {
        int column, row, value;
        const wchar_t* shown;
    };
    const Case cases[] = {
        {1, 0, 0, L"0"},  {2, 1, 255, L"255"}, {3, 0, 65535, L"65535"}, {1, 1, -1, L"?"},
        {2, 0, -3, L"?"}, {3, 1, -4, L"?"},    {1, 0, 258, L"258"},
    };
    for (const Case& c : cases) {
        SetCell(dialog.Parameters(), c.column, c.row, c.value);
        EXPECT_EQ(CellText(dialog.Parameters(), c.row, c.column), c.shown);
    }
    // Cells the table does not have leave it as it is.
    SetCell(dialog.Parameters(), 1, 2, 7);
    SetCell(dialog.Parameters(), 9, 0, 7);
    EXPECT_EQ(support::RowCount(dialog.Parameters()), 2);
    EXPECT_EQ(ColumnTexts(dialog.Parameters(), 0), (Texts{L"a", L"b"}));
    EXPECT_EQ(ColumnTexts(dialog.Parameters(), 1), (Texts{L"258", L"?"}));
}

// Whole connections against the simulator.

class Connection : public TableWriters {};

TEST_F(Connection, RequestSequencesAndTables) {
    struct Case {
        const char* what;
        sim::Profile profile;
        int pollRounds; // 0: nothing to poll, the connection waits for its stop
        // The conversation written out, beside the simulator's model of it (empty: the model only).
        std::vector<uint8_t> golden;
    };
    const Case cases[] = {
        {"one of each, as the protocol's table gives it",
         sim::ShapedProfile("Dev", 1, 1, 1, 1),
         1,
         {0xD6, 0x02, 0x64,                   // greeting, name opened, its length
          0x64, 0x64, 0x64,                   // the name's three units
          0x01, 0x01, 0x01, 0x01, 0x01,       // the four counts and the fifth byte
          0x64, 0x64, 0x64, 0x64, 0x64, 0x64, // the limits, both bytes of the two-byte ones
          0x00, 0x01, 0x64,                   // the parameters' values, the two-byte one with its low byte
          0x2D, 0x2E, 0x64}},                 // a polling round likewise
        {"counts 3 and 2 with 1 and 1", sim::ShapedProfile("Dev", 3, 2, 1, 1), 2, {}},
        {"200 and 100 parameters give 44 rows, limits for all 300",
         sim::ShapedProfile("Big", 200, 100, 1, 0),
         2,
         {}},
        {"value row 211 is asked for with 0x00", sim::ShapedProfile("V211", 0, 0, 212, 0), 1, {}},
        {"two-byte values only", sim::ShapedProfile("W", 0, 1, 0, 2), 3, {}},
        {"values 128 and 128: nothing to poll", sim::ShapedProfile("Zero", 1, 0, 128, 128), 0, {}},
        {"no values at all", sim::ShapedProfile("None", 2, 0, 0, 0), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Profile profile = c.profile;
        if (profile.name.size() < 2) profile.name = "W\x01"; // no name cut: a unit 1 at the end
        sim::Device device(profile);
        ASSERT_TRUE(device.Start(L"COM21"));
        const std::vector<uint8_t> expected = sim::ProtocolRequests(profile, c.pollRounds);
        TestWorker worker;
        // One request more than expected shows what comes after the last expected one.
        size_t wanted = expected.size() + (c.pollRounds ? 1 : 0);
        ASSERT_TRUE(support::PumpUntil([&] { return device.Log().size() >= wanted; }, 60000))
            << device.Log().size() << " of " << wanted;
        if (!c.pollRounds) support::PumpFor(600); // nothing more may come
        std::vector<uint8_t> got = device.Requests();
        if (c.pollRounds) got.resize(expected.size());
        EXPECT_EQ(got, expected);
        if (!c.golden.empty()) {
            EXPECT_EQ(got, c.golden) << "the conversation as written out";
        }

        int params = int(profile.params.size()) & 0xFF, values = int(profile.values.size()) & 0xFF;
        Texts paramColumns[4] = {Numbers(1, params)}, valueColumns[2] = {Numbers(1, values)};
        for (int row = 0; row < params; ++row) {
            const sim::Param& p = profile.params[size_t(row)];
            paramColumns[1].push_back(std::to_wstring(p.value));
            paramColumns[2].push_back(std::to_wstring(p.min));
            paramColumns[3].push_back(std::to_wstring(p.max));
        }
        for (int row = 0; c.pollRounds && row < values; ++row)
            valueColumns[1].push_back(std::to_wstring(profile.values[size_t(row)].motion.value));
        // The last cell write may still be on its way.
        auto shown = [&] { return !c.pollRounds || ColumnTexts(dialog.Values(), 1) == valueColumns[1]; };
        EXPECT_TRUE(support::PumpUntil(shown));
        EXPECT_EQ(support::DeviceName(), std::wstring(profile.name.begin(), profile.name.end()));
        for (int col = 0; col <= 3; ++col)
            EXPECT_EQ(ColumnTexts(dialog.Parameters(), col), paramColumns[col]) << "column " << col;
        EXPECT_EQ(ColumnTexts(dialog.Values(), 0), valueColumns[0]);
        if (c.pollRounds) {
            EXPECT_EQ(ColumnTexts(dialog.Values(), 1), valueColumns[1]);
        }
        EXPECT_EQ(worker.Stop(), int(connectionStopped));
        device.Stop();
    }
}

TEST_F(Connection, NamesAsTheDeviceSendsThem) {
    struct Case {
        const char* what;
        std::string units;
        int length; // the length byte (-1: the number of units)
        std::wstring shown;
        bool lookedUp; // the labels stored under the shown name fill the table
    };
    const Case cases[] = {
        {"a plain name", "A1", -1, L"A1", true},
        {"thirty units", std::string(30, 'n'), -1, std::wstring(30, L'n'), true},
        {"a leading 5 of 10 units cuts to 6",
         "\x05"
         "ABCDEFGHI",
         -1,
         L"\x05"
         L"ABCDE",
         true},
        {"a leading 31 does not cut",
         "\x1f"
         "ABCDEFGHI",
         -1,
         L"\x1f"
         L"ABCDEFGHI",
         true},
        {"a leading length reaching the end does not cut",
         "\x02"
         "AB",
         -1,
         L"\x02"
         L"AB",
         true},
        {"a leading 1 of 3 units cuts to 2",
         "\x01"
         "AB",
         -1,
         L"\x01"
         L"A",
         true},
        {"a unit 0 ends the name", std::string("AB\0CD", 5), -1, L"AB", true},
        {"a first unit 0 is no name", std::string("\0ABC", 4), -1, L"", false},
        {"length 1: no name is fetched", "A", 1, L"", false},
        {"length 31: no name is fetched", std::string(31, 'n'), 31, L"", false},
        {"length 0", "", 0, L"", false},
        {"units above 127 are Latin-1", "Ger\xe4t", -1, L"Ger\x00e4t", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::ResetRegistry();
        std::memset(names, 0, sizeof(names));
        if (!c.shown.empty()) {
            SetNames({L"Stored"});
            SaveToRegistry(&settings, c.shown.c_str());
        }
        SetNames({L"Before"});
        sim::Profile profile = sim::ShapedProfile(c.units, 1, 0, 0, 0);
        profile.nameLength = c.length;
        sim::Device device(profile);
        ASSERT_TRUE(device.Start(L"COM21"));
        TestWorker worker;
        const std::vector<uint8_t> expected = sim::ProtocolRequests(profile, 0);
        ASSERT_TRUE(support::PumpUntil([&] { return device.Log().size() >= expected.size(); }, 20000));
        const std::wstring label = c.lookedUp ? L"Stored" : L"Before";
        support::PumpUntil(
            [&] { return support::DeviceName() == c.shown && CellText(dialog.Parameters(), 0, 0) == label; });
        EXPECT_EQ(device.Requests(), expected);
        EXPECT_EQ(support::DeviceName(), c.shown);
        EXPECT_EQ(CellText(dialog.Parameters(), 0, 0), label);
        EXPECT_EQ(worker.Stop(), int(connectionStopped));
        device.Stop();
    }
}

// A lost port (a pulled adapter) against a silent device: the system refuses every operation on
// the dead handle at once, where a silent device's exchanges run into their time limits. The hooks
// refuse the program's port as the table says and keep the port from opening while it is away;
// every call they see is counted. Only the program's own port: the simulator writes and reads
// through the same imports on its own handle.
struct Refusal {
    const char* what;
    bool write;  // WriteFile refused, else ReadFile
    DWORD error; // what the system says
};
static std::atomic<const Refusal*> refusal{nullptr};
static std::atomic<bool> portAway{false};
static std::atomic<int> refusedCalls{0};
static std::atomic<int> portOpens{0};
static std::atomic<int> portBackNotices{0};
static decltype(&WriteFile) realWriteFile;
static decltype(&ReadFile) realReadFile;
static decltype(&CreateFileW) realCreateFileW;
static decltype(&PostMessageW) realPostMessageW;

static BOOL WINAPI WriteFileOfThePort(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                                      LPOVERLAPPED overlapped) {
    const Refusal* r = refusal;
    if (r && r->write && file == portHandle) {
        ++refusedCalls;
        SetLastError(r->error);
        return FALSE;
    }
    return realWriteFile(file, data, size, written, overlapped);
}
static BOOL WINAPI ReadFileOfThePort(HANDLE file, LPVOID data, DWORD size, LPDWORD read,
                                     LPOVERLAPPED overlapped) {
    const Refusal* r = refusal;
    if (r && !r->write && file == portHandle) {
        ++refusedCalls;
        SetLastError(r->error);
        return FALSE;
    }
    return realReadFile(file, data, size, read, overlapped);
}
static HANDLE WINAPI CreateFileOfThePort(LPCWSTR path, DWORD access, DWORD share,
                                         LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                         HANDLE templateFile) {
    if (path && wcscmp(path, L"\\\\.\\COM1") == 0) {
        ++portOpens;
        if (portAway) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
    }
    return realCreateFileW(path, access, share, security, disposition, flags, templateFile);
}
static BOOL WINAPI CountingPostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == portBackMessage && window == dialogWindow) ++portBackNotices;
    return realPostMessageW(window, message, wParam, lParam);
}

TEST_F(Connection, ALostPortIsNotPolledButLookedForUntilItIsListedAndOpens) {
    support::ImportHook writes("kernel32.dll", "WriteFile", reinterpret_cast<void*>(&WriteFileOfThePort));
    support::ImportHook reads("kernel32.dll", "ReadFile", reinterpret_cast<void*>(&ReadFileOfThePort));
    support::ImportHook opens("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&CreateFileOfThePort));
    support::ImportHook posts("user32.dll", "PostMessageW", reinterpret_cast<void*>(&CountingPostMessage));
    ASSERT_TRUE(writes.Installed() && reads.Installed() && opens.Installed() && posts.Installed());
    realWriteFile = reinterpret_cast<decltype(&WriteFile)>(writes.Original());
    realReadFile = reinterpret_cast<decltype(&ReadFile)>(reads.Original());
    realCreateFileW = reinterpret_cast<decltype(&CreateFileW)>(opens.Original());
    realPostMessageW = reinterpret_cast<decltype(&PostMessageW)>(posts.Original());

    // What the reports name for a pulled USB adapter on Windows and what Wine says once the
    // cable's pty is gone (its pending read's ERROR_BROKEN_PIPE comes from the e2e cable test).
    const Refusal cases[] = {
        {"Wine: every write ERROR_NOT_READY", true, ERROR_NOT_READY},
        {"Windows: writes ERROR_GEN_FAILURE", true, ERROR_GEN_FAILURE},
        {"Windows: reads ERROR_ACCESS_DENIED", false, ERROR_ACCESS_DENIED},
        {"Windows: reads ERROR_BAD_COMMAND", false, ERROR_BAD_COMMAND},
    };
    sim::Profile profile = sim::ShapedProfile("QQ", 1, 0, 1, 1);
    const Texts live = {L"16", L"17"};
    // The port box lists COM1, as the system's Ports class does while the adapter is plugged in.
    HWND box = dialog.Item(IDC_PORTS);
    auto ListCom1 = [&] {
        SendMessageW(box, CB_RESETCONTENT, 0, 0);
        SendMessageW(box, CB_SETITEMDATA, WPARAM(SendMessageW(box, CB_ADDSTRING, 0, LPARAM(L"COM1"))), 0);
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        ListCom1();
        refusal = nullptr;
        portAway = false;
        // A refused read leaves the answer to its request in the queue.
        support::EmptyProgramEnds();
        sim::Device device(profile);
        ASSERT_TRUE(device.Start(L"COM21"));
        TestWorker worker;
        ASSERT_TRUE(support::PumpUntil([&] { return ColumnTexts(dialog.Values(), 1) == live; }));

        portAway = true;
        refusal = &c;
        EXPECT_TRUE(support::PumpUntil([&] { return ColumnTexts(dialog.Values(), 1) == Texts{L"?", L"?"}; }));
        EXPECT_TRUE(support::PumpUntil([&] { return portOpens > 0; }, 10000)) << "the port is looked for";
        // Spinning on the dead handle makes thousands of calls a second; looking for the port
        // makes a few.
        refusedCalls = 0;
        portOpens = 0;
        const double begun = support::NowMs();
        const int spinWindowMs = 1500; // a few looks for the port against thousands of calls
        support::PumpFor(spinWindowMs);
        const double seconds = (support::NowMs() - begun) / 1000;
        EXPECT_EQ(refusedCalls, 0) << "the dead handle is still used";
        const double paceMs = 400; // the port is looked for every 0.4 s
        EXPECT_LE(portOpens, int(seconds * 1000 / paceMs) + 2);
        EXPECT_EQ(portHandle, nullptr) << "the dead handle is closed";
        EXPECT_EQ(support::DeviceName(), L"QQ") << "the name stays";
        EXPECT_EQ(ColumnTexts(dialog.Values(), 0), (Texts{L"1", L"2"})) << "the rows stay";
        EXPECT_EQ(portBackNotices, 0);

        // The port opens but is no longer listed (under Wine a gone COM port opens the machine's
        // first serial port): it is not even tried.
        refusal = nullptr;
        portAway = false;
        SendMessageW(box, CB_RESETCONTENT, 0, 0);
        portOpens = 0;
        const int threeLooksMs = 3 * int(paceMs); // three times it would have looked
        support::PumpFor(threeLooksMs);
        EXPECT_EQ(portOpens, 0);
        EXPECT_EQ(portBackNotices, 0);

        // Listed again and opening: the dialog is told, once.
        ListCom1();
        EXPECT_TRUE(support::PumpUntil([] { return portBackNotices == 1; }, 10000));
        support::PumpFor(threeLooksMs); // time for a second notice, were there one
        EXPECT_EQ(portBackNotices, 1) << "told once";
        EXPECT_FALSE(worker.Done()) << "the dialog stops it";
        portBackNotices = 0;
        EXPECT_EQ(worker.Stop(), int(connectionStopped));
        device.Stop();
    }
}

TEST_F(Connection, FailedExchangesShowAQuestionMarkAndTheConnectionGoesOn) {
    support::ImportHook opens("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&CreateFileOfThePort));
    ASSERT_TRUE(opens.Installed());
    realCreateFileW = reinterpret_cast<decltype(&CreateFileW)>(opens.Original());
    portOpens = 0;
    // Silent after the parameter values: every live value fails, a one-byte and a two-byte one.
    sim::Profile profile = sim::ShapedProfile("QQ", 1, 0, 1, 1);
    sim::Device device(profile);
    sim::Faults faults;
    faults.silentAfter = int(sim::ProtocolRequests(profile, 0).size());
    device.SetFaults(faults);
    ASSERT_TRUE(device.Start(L"COM21"));
    TestWorker worker;
    ASSERT_TRUE(support::PumpUntil(
        [&] {
            return ColumnTexts(dialog.Values(), 1) == Texts{L"?", L"?"};
        },
        20000))
        << testing::PrintToString(ColumnTexts(dialog.Values(), 1).size());
    EXPECT_EQ(ColumnTexts(dialog.Parameters(), 1), Texts{L"2"});
    // Each failed value was asked for twice; the two-byte one never got to its 0x64.
    std::vector<uint8_t> got = device.Requests();
    std::vector<uint8_t> tail(got.begin() + faults.silentAfter, got.begin() + faults.silentAfter + 4);
    EXPECT_EQ(tail, (std::vector<uint8_t>{0x2D, 0x2D, 0x2E, 0x2E}));
    // A silent device is no lost port: the polling goes on in the same pairs, and nothing looks
    // for the port.
    const size_t heard = got.size();
    const int pollWindowMs = 1500; // at least two rounds of asking twice with 200 ms waits
    support::PumpFor(pollWindowMs);
    got = device.Requests();
    ASSERT_GE(got.size(), heard + 4) << "the polling goes on";
    const size_t at = size_t(faults.silentAfter);
    for (size_t i = at; i + 1 < got.size(); i += 2) {
        EXPECT_EQ(got[i], got[i + 1]) << "request " << i;
        EXPECT_EQ(got[i], (i - at) % 4 == 0 ? 0x2D : 0x2E) << "request " << i;
    }
    EXPECT_EQ(portOpens, 1) << "only the connection's own open";
    EXPECT_EQ(worker.Stop(), int(connectionStopped));
}

// Each hand-over of values is carried out while the next request is already on the line. A UI
// thread that is slow to carry it out must not cost the answer that arrived meanwhile.
WNDPROC slowDialogProc;
LRESULT CALLBACK SlowDialog(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == valuesMessage) Sleep(260); // longer than an answer may take
    return CallWindowProcW(slowDialogProc, window, message, wParam, lParam);
}

TEST_F(Connection, AnswersArrivingWhileAnUpdateIsHeldUpAreTaken) {
    sim::Profile profile = sim::ShapedProfile("QQ", 1, 0, 1, 1);
    sim::Device device(profile);
    ASSERT_TRUE(device.Start(L"COM21"));
    slowDialogProc = WNDPROC(SetWindowLongPtrW(dialog.window(), GWLP_WNDPROC, LONG_PTR(SlowDialog)));
    TestWorker worker;
    const size_t rounds = 3;
    const std::vector<uint8_t> expected = sim::ProtocolRequests(profile, int(rounds));
    ASSERT_TRUE(support::PumpUntil([&] { return device.Requests().size() >= expected.size(); }, 30000));
    EXPECT_EQ(worker.Stop(), int(connectionStopped));
    SetWindowLongPtrW(dialog.window(), GWLP_WNDPROC, LONG_PTR(slowDialogProc));
    // No request was repeated, so no answer was given up on, and the cells show the answers.
    std::vector<uint8_t> got = device.Requests();
    got.resize(expected.size());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(ColumnTexts(dialog.Values(), 1), (Texts{L"16", L"17"}));
    device.Stop();
}

// Polling goes on without pause: over a few seconds the device hears many whole rounds. A round
// of this device takes a few milliseconds even on a busy machine; a pause of 50 ms per round
// would leave fewer than the bound.
TEST_F(Connection, PollingGoesOnWithoutPause) {
    sim::Profile profile = sim::ShapedProfile("QQ", 1, 0, 1, 1); // a round: 0x2D, 0x2E, 0x64
    sim::Device device(profile);
    ASSERT_TRUE(device.Start(L"COM21"));
    TestWorker worker;
    ASSERT_TRUE(support::PumpUntil([&] { return device.CurrentPhase() == sim::Phase::polling; }));
    const double windowMs = 3000;
    const size_t from = device.Log().size();
    support::PumpFor(int(windowMs)); // the worker's cell updates need this thread
    std::vector<sim::LogEntry> log = device.Log();
    int rounds = 0;
    for (size_t i = from; i + 2 < log.size(); ++i)
        if (log[i].request == 0x2D && log[i + 1].request == 0x2E && log[i + 2].request == 0x64 &&
            log[i + 2].ms - log[from].ms <= windowMs)
            ++rounds;
    printf("%d polling rounds in %.0f ms\n", rounds, windowMs);
    EXPECT_GE(rounds, int(windowMs / 50)) << "the polling pauses";
    EXPECT_EQ(worker.Stop(), int(connectionStopped));
}

// A port that does not open is waited for as a lost one: nothing is shown, the port is looked for,
// and the dialog is told once it opens.
TEST_F(Connection, APortThatDoesNotOpenIsWaitedForUntilItOpens) {
    support::ImportHook opens("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&CreateFileOfThePort));
    support::ImportHook posts("user32.dll", "PostMessageW", reinterpret_cast<void*>(&CountingPostMessage));
    ASSERT_TRUE(opens.Installed() && posts.Installed());
    realCreateFileW = reinterpret_cast<decltype(&CreateFileW)>(opens.Original());
    realPostMessageW = reinterpret_cast<decltype(&PostMessageW)>(posts.Original());
    HWND box = dialog.Item(IDC_PORTS);
    SendMessageW(box, CB_SETITEMDATA, WPARAM(SendMessageW(box, CB_ADDSTRING, 0, LPARAM(L"COM1"))), 0);
    portAway = true;
    portOpens = 0;
    portBackNotices = 0;
    TestWorker worker;
    EXPECT_TRUE(support::PumpUntil([&] { return portOpens >= 3; }, 10000)) << "the port is not looked for";
    EXPECT_FALSE(worker.Done());
    EXPECT_EQ(portHandle, nullptr);
    EXPECT_EQ(support::RowCount(dialog.Values()), 0);
    EXPECT_EQ(portBackNotices, 0);
    portAway = false;
    EXPECT_TRUE(support::PumpUntil([] { return portBackNotices == 1; }, 10000));
    EXPECT_EQ(worker.Stop(), int(portNotOpened));
    EXPECT_EQ(portHandle, nullptr);
    SendMessageW(box, CB_RESETCONTENT, 0, 0);
}

} // namespace
