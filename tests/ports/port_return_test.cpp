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

#include "link/control.h"
#include "link/serial.h"
#include "portreg.h"
#include "sim/sim.h"
#include "support/read_hold.h"
#include "support/adapter.h"
#include "support/beeps.h"
#include "support/import_hook.h"
#include "support/dialog.h"
#include "support/input.h"
#include "support/ports.h"
#include "support/registry.h"
#include "support/running_dialog.h"
#include "support/text.h"
#include "support/wait.h"
#include "ui/main_dialog.h"
#include "ui/messages.h"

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

// The re-read requests the dialog posted to itself (F5 that reached it, repeats not counted).
std::atomic<int> rereadsPosted{0};
decltype(&PostMessageW) realPostMessageW;
BOOL WINAPI CountingPostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == rereadMessage) ++rereadsPosted;
    return realPostMessageW(window, message, wParam, lParam);
}

// The looks a waiting worker takes at the port box (each look at the list begins with CB_GETCOUNT,
// sent from the worker's thread): two looks after a change of the list mean the worker has seen it.
std::atomic<int> workerLooks{0};
WNDPROC boxProc;
LRESULT CALLBACK LookCountingBoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == CB_GETCOUNT && InSendMessage()) ++workerLooks;
    return CallWindowProcW(boxProc, box, message, wParam, lParam);
}

class PortReturn : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(posts.Installed());
        realPostMessageW = reinterpret_cast<decltype(&PostMessageW)>(posts.Original());
        rereadsPosted = 0;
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
    // Every case from the program's starting state and a device at power-on, without faults, with
    // an empty log.
    static void Fresh(sim::Device& device) {
        support::ResetProgramState();
        device.SetFaults(sim::Faults{});
        device.Reset();
        device.ClearLog();
    }
    // The dialog in front, so that keys reach it.
    static void InFront(const RunningDialog& dialog) {
        SetForegroundWindow(dialog.window());
        ASSERT_TRUE(WaitUntil([&] { return GetForegroundWindow() == dialog.window(); }, 5000))
            << "not in front";
    }
    // F5 with the focus in the values table; it reaches the dialog as one re-read request.
    static void PressF5InTheValues(const RunningDialog& dialog) {
        HWND values = dialog.Item(IDC_VALUES);
        ASSERT_NO_FATAL_FAILURE(InFront(dialog));
        PostMessageW(dialog.window(), WM_NEXTDLGCTL, WPARAM(values), TRUE);
        ASSERT_TRUE(WaitUntil([&] { return dialog.Focus() == values; }, 5000));
        const int before = rereadsPosted;
        support::Key(VK_F5);
        ASSERT_TRUE(WaitUntil([&] { return rereadsPosted == before + 1; }, 5000))
            << "F5 did not reach the dialog";
    }
    // Counts the waiting worker's looks at the box from now on.
    static void CountWorkerLooks(const RunningDialog& dialog) {
        workerLooks = 0;
        boxProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
            dialog.Item(IDC_PORTS), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(LookCountingBoxProc)));
        ASSERT_NE(boxProc, nullptr);
    }
    // Until the waiting worker has looked at the box twice more (it has seen what the box lists
    // now), or the connection waiting has been replaced.
    static bool WorkerSawTheBox(DWORD waiting) {
        const int from = workerLooks;
        return WaitUntil([&] { return workerLooks >= from + 2 || worker.number != waiting; }, 10000);
    }
    support::ImportHook posts{"user32.dll", "PostMessageW", reinterpret_cast<void*>(&CountingPostMessageW)};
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
        bool unreported = false; // the line does not report the pull: only the removal notice does
    };
    const Case cases[] = {
        {"lost while polling", false, 0, false},
        {"lost while polling, then F5", false, 0, true},
        {"absent at the start", true, 0, false},
        {"lost during the greeting", false, 1, false},
        {"lost during the name", false, 5, false},
        {"lost during the counts", false, nameWrites + 3, false},
        {"removed while polling, the line silent", false, 0, false, true},
    };
    sim::Device device(first);
    ASSERT_TRUE(device.Start(L"COM21"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh(device);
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
            if (c.unreported)
                adapter.PullUnreported(dialog.window());
            else
                adapter.Pull(dialog.window());
            ASSERT_TRUE(WaitUntil([&] { return AllFailed(values); })) << "the values never turned \"?\"";
            EXPECT_TRUE(WaitUntil([] { return portHandle == nullptr; })) << "the dead handle stays open";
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
            // Lost during the counts: the parameter rows were made (their counts had come), no more.
            EXPECT_EQ(RowCount(params), c.outAtWrite > nameWrites ? int(first.params.size()) : 0);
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
    ASSERT_TRUE(WaitUntil([&] { return adapter.NoLineAsks() >= 3; }, 10000))
        << "the wait did not look at the port that opens as no line";
    EXPECT_EQ(worker.number, waiting) << "taken for the port's return";
    EXPECT_EQ(adapter.NoLineWrites(), 0u) << "greeted on a port that is no line";
    EXPECT_EQ(dialog.ItemText(IDC_DEVICE), Name(first)) << "the name stays";
    EXPECT_EQ(CellText(params, 1, 0), L"Hub") << "the label stays";
    EXPECT_TRUE(AllFailed(values));

    adapter.PlugBack(dialog.window());
    EXPECT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }, 15000)) << "not read by itself";
    EXPECT_EQ(CellText(params, 1, 0), L"Hub") << "the label typed before the pull";
    dialog.Close();
    ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
}

// Only a port that is away is waited for. One that is listed but refuses the open (another
// program has it, a driver that gives up) is not looked at again behind the user's back: one
// beep, the worker ends, and once the other program has let go nothing happens until the user
// presses F5. A listed port whose path leads to a folder (the Linux launcher's pulled adapter
// before it leaves the list) is away.
TEST_F(PortReturn, APortThatIsThereButRefusesIsNotWaitedFor) {
    struct Case {
        const char* what;
        DWORD error;
        bool folder;
    };
    const Case cases[] = {
        {"in use by another program", ERROR_ACCESS_DENIED, false},
        {"a sharing violation", ERROR_SHARING_VIOLATION, false},
        {"a driver that gives up", ERROR_SEM_TIMEOUT, false},
        {"a device that fails", ERROR_GEN_FAILURE, false},
        {"leading to a folder", ERROR_ACCESS_DENIED, true},
    };
    sim::Device device(first);
    ASSERT_TRUE(device.Start(L"COM21"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh(device);
        support::PortOpens com1(L"COM1");
        ASSERT_TRUE(com1.Installed());
        com1.Refuse(c.error);
        com1.LeadToFolder(c.folder);
        const int beepsBefore = beeps.Count();
        RunningDialog dialog;
        ASSERT_TRUE(dialog.Shown());
        if (c.folder) {
            ASSERT_TRUE(WaitUntil([&] { return com1.Count() >= 3; }, 10000)) << "not waited for";
            EXPECT_EQ(beeps.Count(), beepsBefore) << "a beep for a port that is away";
            com1.Refuse(0);
            com1.LeadToFolder(false);
            EXPECT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }, 15000)) << "not read when back";
        } else {
            ASSERT_TRUE(WaitUntil([&] { return beeps.Count() == beepsBefore + 1; }, 10000)) << "no beep";
            ASSERT_TRUE(WaitUntil([] { return WaitForSingleObject(worker.thread, 0) == WAIT_OBJECT_0; }))
                << "the worker goes on after the refusal";
            EXPECT_EQ(com1.Count(), 1u) << "the port was tried again";
            // The other program lets go: nothing runs that could take the port.
            com1.Refuse(0);
            EXPECT_TRUE(device.Log().empty()) << "greeted without the user's word";
            EXPECT_EQ(dialog.ItemText(IDC_DEVICE), L"");
            ASSERT_NO_FATAL_FAILURE(PressF5InTheValues(dialog));
            EXPECT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }, 15000)) << "F5 did not read it";
            EXPECT_EQ(com1.Count(), 2u);
            EXPECT_EQ(beeps.Count(), beepsBefore + 1);
        }
        dialog.Close();
        ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
    }
}

// A restart (F5, a port choice) waits for the worker no longer than a close does: a worker held in
// a read that never comes back, or in an open that blocks, leaves the window answering, the
// restart pending (more F5 add nothing), and the restart is carried out once the worker ends.
TEST_F(PortReturn, ARestartWaitsForItsWorkerNoLongerThanAClose) {
    enum Hang { heldRead, blockingOpen };
    struct Case {
        const char* what;
        Hang hang;
    };
    const Case cases[] = {{"a read that never comes back", heldRead}, {"an open that blocks", blockingOpen}};
    sim::Device device(first);
    ASSERT_TRUE(device.Start(L"COM21"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh(device);
        support::ReadHold hold;
        ASSERT_TRUE(hold.Installed());
        support::PortOpens com1(L"COM1");
        ASSERT_TRUE(com1.Installed());
        RunningDialog dialog;
        ASSERT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }));
        support::SetLabel(dialog.Item(IDC_PARAMS), 2, L"Last");
        if (c.hang == heldRead) {
            sim::Faults silent;
            silent.silent = true;
            device.SetFaults(silent);
            hold.Hold();
            ASSERT_TRUE(WaitUntil([&] { return hold.Held(); }, 10000));
        } else {
            // F5 once: the new connection's open blocks, and the second F5 meets it there.
            com1.Delay(8000);
            const size_t opens = com1.Count();
            ASSERT_NO_FATAL_FAILURE(PressF5InTheValues(dialog));
            ASSERT_TRUE(WaitUntil([&] { return com1.Count() == opens + 1; }, 10000)) << "the open not begun";
        }
        const DWORD held = worker.number;
        ASSERT_NO_FATAL_FAILURE(PressF5InTheValues(dialog));
        const double answered = dialog.AnswerMs(30000);
        printf("%s: the window answered after %.0f ms\n", c.what, answered);
        EXPECT_GE(answered, 0) << "the window stopped answering";
        EXPECT_GE(answered, 1500) << "the restart did not wait for the worker";
        ASSERT_NO_FATAL_FAILURE(PressF5InTheValues(dialog));
        EXPECT_GE(dialog.AnswerMs(30000), 0) << "a second stop began";
        EXPECT_EQ(worker.number, held) << "a new connection beside the running worker";
        // The worker comes back: the restart that waited is carried out, once.
        if (c.hang == heldRead) {
            device.SetFaults(sim::Faults{});
            hold.Release();
        }
        com1.Delay(0);
        EXPECT_TRUE(WaitUntil([&] { return worker.number == held + 1 && ShowsWhole(dialog, first); }, 20000))
            << "the restart was not carried out";
        EXPECT_EQ(CellText(dialog.Item(IDC_PARAMS), 2, 0), L"Last") << "the label typed before";
        ASSERT_TRUE(support::WaitUntilSteady([] { return size_t(worker.number); }, 1000));
        EXPECT_EQ(worker.number, held + 1) << "more than one restart";
        dialog.Close();
        ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
    }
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
        Fresh(device);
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
        ASSERT_EQ(dialog.Focus(), params) << "the table the editor was in";
        // Enter, then a key whose effect shows: once the selection has moved, Enter was taken.
        const LRESULT selected = SendMessageW(params, LVM_GETNEXTITEM, WPARAM(-1), LVNI_FOCUSED);
        support::Key(VK_RETURN);
        support::Key(VK_DOWN);
        ASSERT_TRUE(WaitUntil(
            [&] { return SendMessageW(params, LVM_GETNEXTITEM, WPARAM(-1), LVNI_FOCUSED) != selected; },
            5000))
            << "the keys did not reach the table";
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

// An adapter without a serial number plugged into another socket comes back under another number.
// While the lost port is waited for, the one new port is greeted and asked for its name (again
// while an answer is missing, for as long as a returning device is greeted), and taken only when
// its device has the lost device's name; anything else leaves the wait for the lost
// port as it was: its name and labels on the screen, nothing of the other device shown or stored,
// the stored port unchanged, no beep, and the lost adapter read by itself when it is back. No try
// is made when two ports are new at once, nor for a port that was away from the start (no name is
// known then). COM2 (COM22 its far end) stands for the other socket: out of the Ports class until
// then; COM3 is a port with nothing behind it.
TEST_F(PortReturn, ANewPortWhileALostOneIsWaitedForIsTakenOnlyForTheLostDevice) {
    // The other device is greeted once and asked for its name, nothing more.
    const std::vector<uint8_t> nameAsked = [] {
        std::vector<uint8_t> asked = {0xD6, 0x02, 0x64};
        asked.insert(asked.end(), second.name.size(), 0x64);
        return asked;
    }();
    enum Behind { lostDevice, otherDevice, silentDevice };
    struct Case {
        const char* what;
        Behind behind;      // the device on COM22
        DWORD refusal;      // COM2's opens fail so (0: they do not)
        bool refusedOnce;   // only the first
        bool alsoCom3;      // COM3 appears with COM2
        bool absentAtStart; // COM1 away before the dialog starts
        int lateAnswers;    // the first answers of COM22's device come after the exchange gave up
        bool taken;
        std::vector<uint8_t> heard; // what COM22's device is asked
    };
    const Case cases[] = {
        {"the lost device on the new port", lostDevice, 0, false, false, false, 0, true, {}},
        {"the lost device on the new port, its greeting held up",
         lostDevice,
         0,
         false,
         false,
         false,
         2,
         true,
         {}},
        {"another device on the new port", otherDevice, 0, false, false, false, 0, false, nameAsked},
        {"a silent device on the new port", silentDevice, 0, false, false, false, 0, false, {0xD6}},
        {"a new port that does not open", lostDevice, ERROR_ACCESS_DENIED, false, false, false, 0, false, {}},
        {"a new port that opens only later",
         lostDevice,
         ERROR_FILE_NOT_FOUND,
         true,
         false,
         false,
         0,
         false,
         {}},
        {"two new ports at once", lostDevice, 0, false, true, false, 0, false, {}},
        {"a port away from the start", lostDevice, 0, false, false, true, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::ResetProgramState();
        ASSERT_TRUE(support::RestoreRigPorts());
        ASSERT_TRUE(RemovePort(L"COM2"));
        support::EmptyCableQueues();
        sim::Device one(first), two(c.behind == otherDevice ? second : first);
        ASSERT_TRUE(one.Start(L"COM21"));
        if (c.behind == silentDevice) {
            sim::Faults silent;
            silent.silent = true;
            two.SetFaults(silent);
        }
        if (c.lateAnswers) {
            sim::Faults late; // past the exchange's 200 ms and its repeat's
            late.lateMs = 450;
            late.lateTimes = c.lateAnswers;
            two.SetFaults(late);
        }
        ASSERT_TRUE(two.Start(L"COM22"));
        support::PortOpens com2(L"COM2");
        ASSERT_TRUE(com2.Installed());
        const int beepsBefore = beeps.Count();
        if (c.absentAtStart) adapter.Pull(nullptr);
        RunningDialog dialog;
        ASSERT_TRUE(dialog.Shown());
        HWND params = dialog.Item(IDC_PARAMS), values = dialog.Item(IDC_VALUES);
        if (!c.absentAtStart) {
            ASSERT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }));
            support::SetLabel(params, 0, L"Achse");
            adapter.Pull(dialog.window());
            ASSERT_TRUE(WaitUntil([&] { return AllFailed(values); }));
        }
        ASSERT_TRUE(WaitUntil([&] { return dialog.PortEntries().empty(); })) << "COM1 still listed";
        ASSERT_TRUE(WaitUntil([] { return worker.thread != nullptr; }));
        ASSERT_NO_FATAL_FAILURE(CountWorkerLooks(dialog));
        if (c.refusal) {
            if (c.refusedOnce)
                com2.RefuseOnce(c.refusal);
            else
                com2.Refuse(c.refusal);
        }
        const DWORD waiting = worker.number;
        ASSERT_TRUE(RegisterPort(L"COM2"));
        if (c.alsoCom3) {
            ASSERT_TRUE(RegisterPort(L"COM3"));
        }
        support::TellDevicesChanged(dialog.window());
        ASSERT_TRUE(WaitUntil([&] { return dialog.PortEntries().size() == (c.alsoCom3 ? 2u : 1u); }));
        if (c.taken) {
            EXPECT_TRUE(WaitUntil(
                [&] { return ShowsWhole(dialog, first) && dialog.SelectedPort() == L"COM2"; }, 15000))
                << "the lost device not read on its new port";
            EXPECT_EQ(settings.port, 1);
            EXPECT_EQ(CellText(params, 0, 0), L"Achse") << "the labels typed before";
            EXPECT_EQ(com2.Count(), 2u) << "the try's open and the connection's";
        } else {
            ASSERT_TRUE(WorkerSawTheBox(waiting)) << "the waiting worker never looked at the box";
            ASSERT_TRUE(support::WaitUntilSteady([&] { return two.Log().size(); }, 1000));
            ASSERT_TRUE(WorkerSawTheBox(waiting)) << "the waiting worker never looked at the box";
            // Nothing beyond the greeting and the name, asked again only while an answer is
            // missing (a silent device; one held up on a busy machine): each try a run of
            // greetings and the name's requests up to the missing answer. The last one is whole,
            // or its greetings went on for the greeting's patience (5 s) without the right answer.
            std::vector<std::vector<uint8_t>> tries;
            double lastTryFrom = 0, lastGreeting = 0; // the last try's first and last greeting
            for (const sim::LogEntry& entry : two.Log()) {
                if (entry.request == 0xD6) {
                    if (tries.empty() || tries.back().back() != 0xD6) {
                        tries.push_back({0xD6});
                        lastTryFrom = entry.ms;
                    }
                    lastGreeting = entry.ms;
                    continue;
                }
                if (tries.empty()) tries.emplace_back();
                tries.back().push_back(entry.request);
            }
            if (c.heard.empty()) {
                EXPECT_TRUE(tries.empty()) << "the device on the new port was asked";
            } else {
                ASSERT_FALSE(tries.empty()) << "the device on the new port was not greeted";
                for (const std::vector<uint8_t>& t : tries)
                    EXPECT_TRUE(t.size() <= c.heard.size() && std::equal(t.begin(), t.end(), c.heard.begin()))
                        << "a try asked for more than the greeting and the name";
                if (tries.back() != c.heard) {
                    EXPECT_GE(lastGreeting - lastTryFrom, 3500)
                        << "the try gave up before the greeting's patience; it asked "
                        << ::testing::PrintToString(tries.back());
                    printf("%s: no right greeting for %.0f ms; the name not asked\n", c.what,
                           lastGreeting - lastTryFrom);
                }
                if (tries.size() > 1) printf("%s: asked %zu times\n", c.what, tries.size());
            }
            EXPECT_EQ(com2.Count(), c.heard.empty() && !c.refusal ? 0u : 1u) << "opens of the new port";
            EXPECT_EQ(worker.number, waiting) << "the wait was left";
            EXPECT_EQ(settings.port, 0) << "the stored port changed";
            EXPECT_EQ(dialog.SelectedPort(), L"");
            if (!c.absentAtStart) {
                EXPECT_EQ(dialog.ItemText(IDC_DEVICE), Name(first)) << "the lost device's name stays";
                EXPECT_EQ(CellText(params, 0, 0), L"Achse") << "the lost device's label stays";
                EXPECT_TRUE(AllFailed(values));
            }
            // Back in its own socket, the lost device is read by itself.
            adapter.PlugBack(dialog.window());
            EXPECT_TRUE(WaitUntil([&] { return ShowsWhole(dialog, first); }, 15000)) << "not read when back";
            EXPECT_EQ(dialog.SelectedPort(), L"COM1");
            if (!c.absentAtStart) {
                EXPECT_EQ(CellText(params, 0, 0), L"Achse");
            }
        }
        EXPECT_EQ(beeps.Count(), beepsBefore) << "a beep";
        dialog.Close();
        ASSERT_EQ(dialog.Ended(), std::optional<INT_PTR>(0));
        if (!c.absentAtStart) {
            ExpectStoredLabelsOnlyFor(first);
            EXPECT_EQ(support::StoredLabels(Name(first).c_str())->front(), L"Achse");
        }
        adapter.PlugBack(nullptr);
        RemovePort(L"COM3");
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
    // Only a wait without a limit would not end by then.
    std::optional<INT_PTR> ended = dialog.Ended(20000);
    const double took = support::NowMs() - begun;
    hold.Release();
    ASSERT_EQ(ended, std::optional<INT_PTR>(0));
    printf("closed in %.0f ms with the worker held\n", took);
    EXPECT_GE(took, 1900) << "did not wait for the worker";
    auto labels = support::StoredLabels(Name(first).c_str());
    ASSERT_TRUE(labels.has_value()) << "labels not stored";
    EXPECT_EQ(labels->at(2), L"Last");
    EXPECT_TRUE(support::StoredRecord().has_value()) << "record not stored";
    // What the end of the process would take: the worker, its handles and its port.
    ASSERT_EQ(worker.thread, thread);
    EXPECT_TRUE(support::EndLeftWorker(10000));
}

} // namespace
