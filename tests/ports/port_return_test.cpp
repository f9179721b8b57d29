// The program's running dialog waits for a port that is lost or not there, whatever led to it, and
// reads the device by itself once the port is listed and opens again: COM1's adapter pulled while
// polling, during the greeting's exchanges, before the start, with F5 or an open editor meanwhile,
// a device still powering up when it comes back, the adapter back under another number, and a
// close while the worker does not come back. The adapter is pulled as support/adapter.h has it;
// the device is the simulator on the rig's cable.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "link/serial.h"
#include "portreg.h"
#include "sim/sim.h"
#include "support/read_hold.h"
#include "support/adapter.h"
#include "support/beeps.h"
#include "support/dialog.h"
#include "support/input.h"
#include "support/ports.h"
#include "support/registry.h"
#include "support/running_dialog.h"
#include "support/text.h"
#include "support/wait.h"
#include "ui/main_dialog.h"

namespace {

using support::CellText;
using support::ColumnTexts;
using support::RowCount;
using support::RunningDialog;
using support::WaitUntil;
using Texts = std::vector<std::wstring>;

// Three parameter rows (values 2, 3, 4) and three live values (16, 17, 18), the last of each a
// two-byte item.
const sim::Profile first = sim::ShapedProfile("Achse 7", 2, 1, 2, 1);
const sim::Profile second = sim::ShapedProfile("Tisch 2", 1, 0, 1, 0);

std::wstring Name(const sim::Profile& profile) {
    return support::Widen(profile.name);
}

// The dialog shows the device whole: its name, every parameter value and every live value.
bool ShowsWhole(const RunningDialog& dialog, const sim::Profile& profile) {
    HWND params = dialog.Item(IDC_PARAMS), values = dialog.Item(IDC_VALUES);
    if (dialog.ItemText(IDC_DEVICE) != Name(profile)) return false;
    if (RowCount(params) != int(profile.params.size()) || RowCount(values) != int(profile.values.size()))
        return false;
    for (size_t row = 0; row < profile.params.size(); ++row)
        if (CellText(params, int(row), 1) != std::to_wstring(profile.params[row].value)) return false;
    for (size_t row = 0; row < profile.values.size(); ++row)
        if (CellText(values, int(row), 1) != std::to_wstring(profile.values[row].motion.value)) return false;
    return true;
}

bool AllFailed(HWND values) {
    Texts shown = ColumnTexts(values, 1);
    return !shown.empty() &&
           std::all_of(shown.begin(), shown.end(), [](const std::wstring& t) { return t == L"?"; });
}

size_t Handshakes(const sim::Device& device, size_t from = 0) {
    std::vector<sim::LogEntry> log = device.Log();
    size_t count = 0;
    for (size_t i = from; i < log.size(); ++i) count += log[i].request == 0xD6;
    return count;
}

// The registry after a close holds the record and one label list, under the device's name, with
// no more labels than the device has rows.
void ExpectStoredLabelsOnlyFor(const sim::Profile& profile) {
    Texts stored = support::ValueNames();
    std::sort(stored.begin(), stored.end());
    Texts expected = {L"config", Name(profile)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected) << "a label list under another name";
    auto labels = support::StoredLabels(Name(profile).c_str());
    ASSERT_TRUE(labels.has_value());
    EXPECT_EQ(labels->size(), profile.params.size() + profile.values.size());
}

class PortReturn : public ::testing::Test {
  protected:
    void SetUp() override {
        support::ResetProgramState();
        ASSERT_TRUE(support::RestoreRigPorts());
        support::EmptyCableQueues();
        ASSERT_TRUE(adapter.Installed());
        ASSERT_TRUE(beeps.Installed());
    }
    void TearDown() override {
        adapter.PlugBack(nullptr);
        EXPECT_TRUE(support::RestoreRigPorts());
        support::ResetProgramState();
    }
    // The dialog in front, so that keys reach it.
    static void InFront(const RunningDialog& dialog) {
        SetForegroundWindow(dialog.window());
        ASSERT_TRUE(WaitUntil([&] { return GetForegroundWindow() == dialog.window(); }, 5000))
            << "not in front";
    }
    // F5 with the focus in the values table.
    static void PressF5InTheValues(const RunningDialog& dialog) {
        HWND values = dialog.Item(IDC_VALUES);
        ASSERT_NO_FATAL_FAILURE(InFront(dialog));
        PostMessageW(dialog.window(), WM_NEXTDLGCTL, WPARAM(values), TRUE);
        ASSERT_TRUE(WaitUntil([&] { return dialog.Focus() == values; }, 5000));
        support::Key(VK_F5);
    }
    support::PulledAdapter adapter;
    support::BeepCounter beeps;
};

// However the wait began, the dialog reads the device by itself once its port is back, with the
// labels typed before; nothing half-read is shown or stored, and nothing beeps.
TEST_F(PortReturn, AWaitForThePortEndsWhenItIsBackHoweverItBegan) {
    const size_t nameWrites = 3 + first.name.size(); // 0xD6, 0x02, the length, the units
    struct Case {
        const char* what;
        bool absentAtStart;
        size_t outAtWrite; // 0: pulled while polling
        bool f5WhileOut;
    };
    const Case cases[] = {
        {"lost while polling", false, 0, false},   {"lost while polling, then F5", false, 0, true},
        {"absent at the start", true, 0, false},   {"lost during the greeting", false, 1, false},
        {"lost during the name", false, 5, false}, {"lost during the counts", false, nameWrites + 3, false},
    };
    sim::Device device(first);
    ASSERT_TRUE(device.Start(L"COM21"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::ResetProgramState();
        device.Reset();
        device.ClearLog();
        const int beepsBefore = beeps.Count();
        if (c.absentAtStart) adapter.Pull(nullptr);
        if (c.outAtWrite) adapter.OutAtWrite(c.outAtWrite);
        RunningDialog dialog;
        ASSERT_TRUE(dialog.Shown());
        HWND params = dialog.Item(IDC_PARAMS), values = dialog.Item(IDC_VALUES);
        bool typed = !c.absentAtStart && !c.outAtWrite;
        if (typed) {
            ASSERT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }));
            support::SetLabel(params, 1, L"Hub");
            adapter.Pull(dialog.window());
            ASSERT_TRUE(WaitUntil([&] { return AllFailed(values); })) << "the values never turned \"?\"";
            if (c.f5WhileOut) {
                // The connection goes on waiting: no new one, and the screen stays as it was.
                const DWORD before = worker.number;
                ASSERT_NO_FATAL_FAILURE(PressF5InTheValues(dialog));
                ASSERT_TRUE(support::WaitUntilSteady([] { return size_t(worker.number); }, 1000));
                EXPECT_EQ(worker.number, before) << "F5 restarted the waiting connection";
            }
        } else if (c.outAtWrite) {
            ASSERT_TRUE(WaitUntil([&] { return adapter.Out(); }));
            adapter.Pull(dialog.window());
        }
        // Waiting: no more writes on the dead port, no beep, and nothing made up on the screen.
        ASSERT_TRUE(support::WaitUntilSteady([&] { return adapter.Writes(); }, 1500));
        EXPECT_EQ(beeps.Count(), beepsBefore) << "a beep while the port is away";
        if (c.outAtWrite || c.absentAtStart) {
            EXPECT_EQ(RowCount(values), 0) << "value rows made up from failed reads";
            EXPECT_LE(RowCount(params), c.outAtWrite > nameWrites ? int(first.params.size()) : 0);
            EXPECT_EQ(dialog.ItemText(IDC_DEVICE), c.outAtWrite > nameWrites ? Name(first) : L"");
        } else {
            EXPECT_EQ(dialog.ItemText(IDC_DEVICE), Name(first)) << "the name stays";
            EXPECT_EQ(CellText(params, 1, 0), L"Hub") << "the label stays";
            EXPECT_TRUE(AllFailed(values));
        }

        const size_t greeted = Handshakes(device);
        const double plugged = support::NowMs();
        adapter.PlugBack(dialog.window());
        EXPECT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }, 15000)) << "not read by itself";
        printf("%s: read %.0f ms after the plug\n", c.what, support::NowMs() - plugged);
        EXPECT_GE(Handshakes(device), greeted + 1);
        if (typed) {
            EXPECT_EQ(CellText(params, 1, 0), L"Hub") << "the label typed before the pull";
        }
        EXPECT_EQ(beeps.Count(), beepsBefore);
        dialog.Close();
        ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
        ExpectStoredLabelsOnlyFor(first);
    }
}

// Right after a pull the port can still be listed and open, as no serial line: under Wine the
// COM port's link leads to the adapter's device that is gone until the Linux launcher follows.
// That is no return: the connection goes on waiting, nothing is greeted, the screen stays.
TEST_F(PortReturn, APortThatOpensAsNoSerialLineIsNoReturn) {
    sim::Device device(first);
    ASSERT_TRUE(device.Start(L"COM21"));
    RunningDialog dialog;
    ASSERT_TRUE(dialog.Shown());
    HWND params = dialog.Item(IDC_PARAMS), values = dialog.Item(IDC_VALUES);
    ASSERT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }));
    support::SetLabel(params, 1, L"Hub");
    adapter.PullStillListed();
    ASSERT_TRUE(WaitUntil([&] { return AllFailed(values); })) << "the values never turned \"?\"";
    const DWORD waiting = worker.number;
    const size_t greeted = Handshakes(device);
    ASSERT_TRUE(WaitUntil([&] { return adapter.NoLineAsks() >= 3; }, 10000))
        << "the wait did not look at the port that opens as no line";
    EXPECT_EQ(worker.number, waiting) << "taken for the port's return";
    EXPECT_EQ(Handshakes(device), greeted) << "greeted on a port that is no line";
    EXPECT_EQ(dialog.ItemText(IDC_DEVICE), Name(first)) << "the name stays";
    EXPECT_EQ(CellText(params, 1, 0), L"Hub") << "the label stays";
    EXPECT_TRUE(AllFailed(values));

    adapter.PlugBack(dialog.window());
    EXPECT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }, 15000)) << "not read by itself";
    EXPECT_EQ(CellText(params, 1, 0), L"Hub") << "the label typed before the pull";
    dialog.Close();
    ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
}

// A device that does not answer for its first 1.5 s after its port is back is greeted until it
// does, quietly; one that never answers is given up on after 5 s with one beep.
TEST_F(PortReturn, AReturningDeviceIsGreetedUntilItAnswersForAtLeastFiveSeconds) {
    struct Case {
        const char* what;
        double silentMs; // after the port's return; < 0: for good
    };
    const Case cases[] = {{"silent for 1.5 s", 1500}, {"silent for good", -1}};
    sim::Device device(first);
    ASSERT_TRUE(device.Start(L"COM21"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::ResetProgramState();
        device.SetFaults(sim::Faults{});
        device.Reset();
        RunningDialog dialog;
        ASSERT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }));
        adapter.Pull(dialog.window());
        ASSERT_TRUE(WaitUntil([&] { return AllFailed(dialog.Item(IDC_VALUES)); }));
        sim::Faults silent;
        silent.silent = true;
        device.SetFaults(silent);
        const int beepsBefore = beeps.Count();
        const size_t from = device.Log().size();
        adapter.PlugBack(dialog.window());
        ASSERT_TRUE(device.WaitForRequests(from + 1, 10000)) << "not greeted after the return";
        const double greeted = support::NowMs();
        if (c.silentMs >= 0) {
            ASSERT_TRUE(WaitUntil([&] { return support::NowMs() - greeted >= c.silentMs; }));
            device.SetFaults(sim::Faults{});
            EXPECT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }, 15000))
                << "not read once it answers";
            EXPECT_EQ(beeps.Count(), beepsBefore);
        } else {
            ASSERT_TRUE(WaitUntil([&] { return beeps.Count() > beepsBefore; }, 15000)) << "never given up";
            EXPECT_GE(support::NowMs() - greeted, 5000) << "given up before 5 s";
            ASSERT_TRUE(support::WaitUntilSteady([&] { return device.Log().size(); }, 1500));
            EXPECT_EQ(beeps.Count(), beepsBefore + 1);
            std::vector<uint8_t> heard = device.Requests();
            heard.erase(heard.begin(), heard.begin() + long(from));
            EXPECT_GE(heard.size(), 8u) << "greeted again and again";
            EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](uint8_t b) { return b == 0xD6; }))
                << "only greetings";
            EXPECT_EQ(RowCount(dialog.Item(IDC_VALUES)), 0);
        }
        dialog.Close();
        ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
    }
}

// A restart that the user did not ask for ends an open editor as a click elsewhere would: a label
// typed is kept and stored, a value typed is dropped, and Enter afterwards writes nothing.
TEST_F(PortReturn, AnEditorOpenAcrossARestartWritesNothingIntoTheNewTable) {
    sim::Device device(first);
    ASSERT_TRUE(device.Start(L"COM21"));
    RunningDialog dialog;
    HWND params = dialog.Item(IDC_PARAMS);
    ASSERT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }));
    ASSERT_NO_FATAL_FAILURE(InFront(dialog));
    auto editor = [&] { return FindWindowExW(params, nullptr, L"Edit", nullptr); };
    struct Case {
        const char* what;
        bool label;
    };
    for (const Case& c : {Case{"the value editor", false}, Case{"the label editor", true}}) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }));
        RECT cell = {};
        cell.top = c.label ? 0 : 1;
        cell.left = c.label ? LVIR_LABEL : LVIR_BOUNDS;
        SendMessageW(params, LVM_GETSUBITEMRECT, 0, reinterpret_cast<LPARAM>(&cell));
        POINT at = support::ToScreen(params, (cell.left + cell.right) / 2, (cell.top + cell.bottom) / 2);
        if (c.label) {
            support::Click(at);
            PostMessageW(params, LVM_EDITLABELW, 0, 0);
        } else {
            support::DoubleClick(at);
        }
        ASSERT_TRUE(WaitUntil([&] { return editor() && dialog.Focus() == editor(); }, 5000));
        support::Type(c.label ? "vorschub" : "999");
        adapter.Pull(dialog.window());
        ASSERT_TRUE(WaitUntil([&] { return AllFailed(dialog.Item(IDC_VALUES)); }));
        adapter.PlugBack(dialog.window());
        ASSERT_TRUE(WaitUntil([&] { return editor() == nullptr; }, 15000))
            << "the editor outlived the restart";
        ASSERT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }, 15000));
        support::Key(VK_RETURN);
        support::Pause(300);
        EXPECT_EQ(CellText(params, 0, 1), std::to_wstring(first.params[0].value))
            << "the typed value written";
        if (c.label) {
            EXPECT_EQ(CellText(params, 0, 0), L"vorschub") << "the typed label is kept";
        }
    }
    dialog.Close();
    ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
    auto labels = support::StoredLabels(Name(first).c_str());
    ASSERT_TRUE(labels.has_value());
    ASSERT_FALSE(labels->empty());
    EXPECT_EQ(labels->front(), L"vorschub");
}

// An adapter without a serial number plugged into another socket comes back under another number:
// exactly one new port while the lost one is waited for is read in its place, the labels of the
// first device stored first; if nothing there answers, the dialog quietly goes back to waiting
// for the lost port. COM2 stands for the other socket: out of the Ports class until then.
TEST_F(PortReturn, OneNewPortWhileALostOneIsWaitedForIsTriedInItsPlace) {
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "a device on the new port" : "nothing on the new port");
        support::ResetProgramState();
        ASSERT_TRUE(support::RestoreRigPorts());
        ASSERT_TRUE(RemovePort(L"COM2"));
        sim::Device one(first), two(second);
        ASSERT_TRUE(one.Start(L"COM21"));
        if (answers) {
            ASSERT_TRUE(two.Start(L"COM22"));
        }
        const int beepsBefore = beeps.Count();
        RunningDialog dialog;
        ASSERT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }));
        support::SetLabel(dialog.Item(IDC_PARAMS), 0, L"Achse");
        adapter.Pull(dialog.window());
        ASSERT_TRUE(WaitUntil([&] { return AllFailed(dialog.Item(IDC_VALUES)); }));
        ASSERT_TRUE(WaitUntil(
            [&] { return dialog.PortEntries() == Texts{L"COM1"} || dialog.PortEntries().empty(); }));
        ASSERT_TRUE(RegisterPort(L"COM2"));
        support::TellDevicesChanged(dialog.window());
        if (answers) {
            EXPECT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, second); }, 15000))
                << "the new port not read";
            EXPECT_EQ(dialog.SelectedPort(), L"COM2");
            EXPECT_EQ(settings.port, 1);
            auto labels = support::StoredLabels(Name(first).c_str());
            ASSERT_TRUE(labels.has_value()) << "the first device's labels not stored";
            EXPECT_EQ(labels->front(), L"Achse");
        } else {
            ASSERT_TRUE(WaitUntil([&] { return settings.port == 1; }, 10000)) << "the new port not tried";
            ASSERT_TRUE(WaitUntil([&] { return settings.port == 0; }, 15000)) << "not back to the lost port";
            EXPECT_EQ(dialog.SelectedPort(), L"");
            EXPECT_EQ(beeps.Count(), beepsBefore) << "the failed try beeped";
            // Back in its own socket, the first device is read by itself.
            adapter.PlugBack(dialog.window());
            EXPECT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }, 15000));
            EXPECT_EQ(dialog.SelectedPort(), L"COM1");
            EXPECT_EQ(CellText(dialog.Item(IDC_PARAMS), 0, 0), L"Achse");
        }
        dialog.Close();
        ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
        adapter.PlugBack(nullptr);
    }
}

// Esc and the close box wait for the worker 2 s at most: the labels and the record are stored all
// the same, and the dialog ends (the program then ends, taking the worker with it).
TEST_F(PortReturn, AClosingWhoseWorkerDoesNotComeBackEndsWithinTwoSeconds) {
    // A driver that never completes a cancelled read: the worker does not come back from its wait.
    support::ReadHold hold;
    ASSERT_TRUE(hold.Installed());
    sim::Device device(first);
    ASSERT_TRUE(device.Start(L"COM21"));
    RunningDialog dialog;
    ASSERT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }));
    support::SetLabel(dialog.Item(IDC_PARAMS), 2, L"Last");
    // A silent device makes the worker cancel its read; the cancel never completes.
    sim::Faults silent;
    silent.silent = true;
    device.SetFaults(silent);
    hold.Hold();
    ASSERT_TRUE(WaitUntil([&] { return hold.Held(); }, 10000));
    HANDLE thread = worker.thread;
    const double begun = support::NowMs();
    dialog.Close();
    std::optional<INT_PTR> ended = dialog.Ended(10000);
    const double took = support::NowMs() - begun;
    hold.Release();
    ASSERT_EQ(ended, std::optional<INT_PTR>(0));
    printf("closed in %.0f ms with the worker held\n", took);
    EXPECT_GE(took, 1900) << "did not wait for the worker";
    EXPECT_LT(took, 4000) << "waited for the worker beyond its limit";
    auto labels = support::StoredLabels(Name(first).c_str());
    ASSERT_TRUE(labels.has_value()) << "labels not stored";
    EXPECT_EQ(labels->at(2), L"Last");
    EXPECT_TRUE(support::StoredRecord().has_value()) << "record not stored";
    // What the end of the process would take: the worker, its handles and its port.
    ASSERT_EQ(worker.thread, thread);
    EXPECT_TRUE(support::EndLeftWorker(10000));
}

} // namespace
