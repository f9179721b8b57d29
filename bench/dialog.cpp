// quarn-bench stage B: the program's own dialog (template 1, MainDialogProc) inside this
// process on the main thread, driven from a second thread. A breakdown, not the program as users
// run it: the rates beside a bare loop in the same process, the stage A loops in that dialog, the
// table's own work on the window's thread; then responsiveness, CPU of its two threads and stop
// latency, which do not depend on where the device runs.
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <thread>

#include "bench.h"
#include "link/connection.h"
#include "link/control.h"
#include "link/serial.h"
#include "store/records.h"
#include "ui/main_dialog.h"
#include "ui/messages.h"

namespace bench {

// Pauses that wait out a state the program reaches without a sign to wait for:
// the answer under way when the device falls silent is in, the program's next exchange fails;
const DWORD answerOutMs = 450;
// a connection started on a fresh profile is past its setup and polls evenly;
const DWORD setupOutMs = 300;
// after the device fell silent mid-poll, the exchanges fail one like the next.
const DWORD silenceSettledMs = 1000;

static HWND WaitForDialog(int timeoutMs) {
    return support::WaitUntil([] { return dialogWindow && IsWindowVisible(dialogWindow); }, timeoutMs)
               ? dialogWindow
               : nullptr;
}

static struct TableTimes {
    bool on = false;
    std::vector<double> updates, paints; // updates: the dialog's hand-overs of changed values
    // From the first hand-over that the screen does not show yet to the repaint that shows it.
    double unshownSince = -1;
    std::vector<double> onScreen;
} tableTimes;
static WNDPROC tableProcedure, dialogProcedure;

static LRESULT CALLBACK TimedTable(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!tableTimes.on || message != WM_PAINT)
        return CallWindowProcW(tableProcedure, window, message, wParam, lParam);
    double t = NowMs();
    if (tableTimes.unshownSince >= 0) {
        tableTimes.onScreen.push_back(t - tableTimes.unshownSince);
        tableTimes.unshownSince = -1;
    }
    LRESULT result = CallWindowProcW(tableProcedure, window, message, wParam, lParam);
    tableTimes.paints.push_back(NowMs() - t);
    return result;
}

static LRESULT CALLBACK TimedDialog(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!tableTimes.on || message != valuesMessage)
        return CallWindowProcW(dialogProcedure, window, message, wParam, lParam);
    double t = NowMs();
    if (tableTimes.unshownSince < 0) tableTimes.unshownSince = t;
    LRESULT result = CallWindowProcW(dialogProcedure, window, message, wParam, lParam);
    tableTimes.updates.push_back(NowMs() - t);
    return result;
}

struct InProcessDialog {
    HWND dialog = nullptr;
    HANDLE uiThread = nullptr;
    int port = 0; // the port index the program is on
};

// A bare polling loop on the cable the program is not on, while the program's own device keeps
// silent (the program then sleeps in its read limits).
static double BareRateBeside(InProcessDialog& p, const Shape& s, bool lineTiming, double ms, Gaps* gaps) {
    int other = 1 - p.port;
    sim::Faults silent = MakeFaults(true);
    silent.silent = true;
    devices[p.port]->SetFaults(silent);
    Sleep(answerOutMs);
    sim::Profile profile = MakeProfile(s);
    sim::Device& device = *devices[other];
    device.SetProfile(profile);
    device.SetFaults(MakeFaults(lineTiming));
    HANDLE port = OpenBare(other);
    double rate = 0;
    if (port && BareGreet(port)) {
        device.ClearLog();
        PollFor(Loop::bare, port, nullptr, s, ms);
        std::vector<sim::LogEntry> log = device.Log();
        rate = PolledRate(log);
        AddGaps(log, gaps);
    }
    if (port) CloseHandle(port);
    devices[p.port]->SetFaults(MakeFaults(true));
    return rate;
}

// Sets the device on the other port up and moves the program there; true once it polls.
static bool Reconnect(InProcessDialog& p, const sim::Profile& profile, const sim::Faults& faults) {
    int next = 1 - p.port;
    sim::Device& device = *devices[next];
    device.SetProfile(profile);
    device.SetFaults(faults);
    device.ClearLog();
    if (!ChangePortTo(p.dialog, next)) return false;
    p.port = next;
    return WaitForPhase(device, sim::Phase::polling, 10000);
}

// CPU of the program's two threads (the window's and the worker's) as a share of one core.
static double ProgramCpuShare(InProcessDialog& p, double ms) {
    HANDLE work = OpenThread(THREAD_QUERY_INFORMATION, FALSE, worker.threadId);
    double before = ThreadCpuMs(p.uiThread) + ThreadCpuMs(work);
    double t = NowMs();
    Sleep(DWORD(ms));
    double share = (ThreadCpuMs(p.uiThread) + ThreadCpuMs(work) - before) / (NowMs() - t);
    if (work) CloseHandle(work);
    return share;
}

static std::vector<double> RoundTrips(HWND dialog, int count) {
    std::vector<double> trips;
    for (int i = 0; i < count; ++i) {
        double t = NowMs();
        SendMessageW(dialog, WM_NULL, 0, 0);
        trips.push_back(NowMs() - t);
        Sleep(1);
    }
    return trips;
}

// The three loops of stage A once more, now against the program's own dialog: its worker idles
// on a device that reports no values (it waits for the stop event and leaves the line alone), and
// the loops write into 8 rows added to its values table. The loops use the line through
// portHandle, lent to them for the time: the idle worker does not touch it and the window only
// closes it at a port change, which does not come meanwhile.
static void LoopsInProgramDialog(InProcessDialog& p, double window) {
    if (!Reconnect(p, sim::ShapedProfile("Idle", 0, 0, 0, 0), MakeFaults(true))) return;
    Sleep(setupOutMs);
    HWND table = GetDlgItem(p.dialog, IDC_VALUES);
    NumberRows(table, 8);
    int other = 1 - p.port;
    sim::Device& device = *devices[other];
    HANDLE port = OpenBare(other);
    if (!port) return;
    HANDLE programPort = portHandle;
    portHandle = port;
    for (int t = 1; t >= 0; --t)
        for (int s = 0; s < shapeCount; ++s) {
            double rates[3] = {};
            for (int l = 0; l < 3; ++l) {
                sim::Profile profile = MakeProfile(shapes[s]);
                device.SetProfile(profile);
                device.SetFaults(MakeFaults(t == 1));
                if (!BareGreet(port)) continue;
                device.ClearLog();
                PollFor(Loop(l), port, table, shapes[s], window);
                rates[l] = PolledRate(device);
            }
            Figure("2c",
                   Format("%s, %s, in the program's dialog: bare loop %.1f values/s; Exchange+SetCell "
                          "loop %.1f/s (%.3f of bare); SetCell overlapped with the next answer %.1f/s (%.3f "
                          "of bare)",
                          shapes[s].name, t ? "line timing" : "instant device", rates[0], rates[1],
                          rates[1] / rates[0], rates[2], rates[2] / rates[0]));
        }
    portHandle = programPort;
    CloseHandle(port);
}

static void DriveProgram(InProcessDialog& p) {
    p.dialog = WaitForDialog(10000);
    if (!p.dialog) {
        Figure("2d", "the in-process dialog did not come up");
        return;
    }
    // Subclassed last, on top of whatever the program put there; the dialog's end removes it.
    tableProcedure = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
        GetDlgItem(p.dialog, IDC_VALUES), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(TimedTable)));
    dialogProcedure = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(p.dialog, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(TimedDialog)));
    double window = options.windowSeconds * 1000;

    if (Wanted('2')) {
        // Bare loop and program take turns on the two cables, so that both see the same machine.
        for (int t = 1; t >= 0; --t)
            for (int s = 0; s < shapeCount; ++s) {
                std::vector<double> programRates, bareRates, ratios, updates, paints, onScreen;
                double paintsPerHandOver = 0;
                Gaps programGaps, bareGaps;
                for (int r = 0; r < options.repeats; ++r) {
                    double bare = BareRateBeside(p, shapes[s], t == 1, window, &bareGaps);
                    if (!Reconnect(p, MakeProfile(shapes[s]), MakeFaults(t == 1))) continue;
                    Sleep(setupOutMs);
                    devices[p.port]->ClearLog();
                    tableTimes.updates.clear();
                    tableTimes.paints.clear();
                    tableTimes.onScreen.clear();
                    tableTimes.unshownSince = -1;
                    SendMessageW(p.dialog, WM_NULL, 0, 0);
                    tableTimes.on = true;
                    Sleep(DWORD(window));
                    tableTimes.on = false;
                    SendMessageW(p.dialog, WM_NULL, 0, 0);
                    std::vector<sim::LogEntry> log = devices[p.port]->Log();
                    double rate = PolledRate(log);
                    AddGaps(log, &programGaps);
                    updates.insert(updates.end(), tableTimes.updates.begin(), tableTimes.updates.end());
                    paints.insert(paints.end(), tableTimes.paints.begin(), tableTimes.paints.end());
                    onScreen.insert(onScreen.end(), tableTimes.onScreen.begin(), tableTimes.onScreen.end());
                    if (!tableTimes.updates.empty())
                        paintsPerHandOver =
                            double(tableTimes.paints.size()) / double(tableTimes.updates.size());
                    programRates.push_back(rate);
                    bareRates.push_back(bare);
                    ratios.push_back(rate / bare);
                }
                double rate = Quantile(programRates, 0.5), bare = Quantile(bareRates, 0.5);
                double ratio = Quantile(ratios, 0.5);
                std::string spread = Format("ratio p50 of %zu pairs %.3f (%.3f..%.3f)", ratios.size(), ratio,
                                            Quantile(ratios, 0), Quantile(ratios, 1));
                const char* how = t == 1 ? "line timing" : "instant device";
                Figure("2d",
                       Format("in process (breakdown), polling, %s, %s: program's dialog %.1f values/s, bare "
                              "loop beside it %.1f/s, %s; line limit %.1f/s",
                              shapes[s].name, how, rate, bare, spread.c_str(), LineLimit(shapes[s])));
                Note(Format(
                    "line idle from an answer to the next request (device clock), p50: before the next "
                    "value program %.3f ms, bare %.3f ms; before the 0x64 of a two-byte value program "
                    "%.3f ms, bare %.3f ms",
                    Quantile(programGaps.between, 0.5), Quantile(bareGaps.between, 0.5),
                    Quantile(programGaps.within, 0.5), Quantile(bareGaps.within, 0.5)));
                Note(Format("on the window's thread: a hand-over of changed values p50 %.3f ms p99 %.3f ms; "
                            "repaints of the table %.2f per hand-over, p50 %.3f ms p99 %.3f ms; a change on "
                            "screen after p50 %.1f ms p99 %.1f ms (a display frame is 16.7 ms)",
                            Quantile(updates, 0.5), Quantile(updates, 0.99), paintsPerHandOver,
                            Quantile(paints, 0.5), Quantile(paints, 0.99), Quantile(onScreen, 0.5),
                            Quantile(onScreen, 0.99)));
            }
    }

    if (Wanted('2')) LoopsInProgramDialog(p, window);

    if (Wanted('4') || Wanted('5')) {
        for (int t = 0; t < 2; ++t) {
            if (!Reconnect(p, MakeProfile(shapes[mixedShape]), MakeFaults(t == 1))) continue;
            Sleep(setupOutMs);
            const char* how = t ? "line timing" : "instant device";
            if (Wanted('4')) {
                std::vector<double> trips = RoundTrips(p.dialog, 2000);
                double p99 = Quantile(trips, 0.99);
                Figure("4",
                       Format("responsiveness while polling, in process (%s, %s): WM_NULL round trip p50 "
                              "%.3f ms p99 "
                              "%.3f ms max %.1f ms",
                              shapes[mixedShape].name, how, Quantile(trips, 0.5), p99, Maximum(trips)),
                       "p99 < 50 ms", p99 < 50);
            }
            if (Wanted('5')) {
                double share = ProgramCpuShare(p, window);
                Figure(
                    "5d",
                    Format("in process (breakdown), CPU while polling (%s): %.1f %% of one core (window and "
                           "worker threads, without the Wine server)",
                           how, share * 100));
            }
        }
        if (Wanted('5')) {
            // The device falls silent mid-poll: every Exchange then waits out two read limits.
            sim::Faults silent = MakeFaults(true);
            silent.silent = true;
            devices[p.port]->SetFaults(silent);
            Sleep(silenceSettledMs);
            double share = ProgramCpuShare(p, std::max(window, 5000.0));
            Figure("5d",
                   Format("in process (breakdown), CPU while polling a silent device: %.2f %% of one core "
                          "(window and worker threads)",
                          share * 100));
            devices[p.port]->SetFaults(MakeFaults(true));
        }
    }

    if (Wanted('3')) {
        // Every third stop comes early, while the connection is still greeting and reading the
        // tables; the others while it polls (where most of the time goes to cell updates).
        for (int silentCase = 0; silentCase < 2; ++silentCase) {
            std::vector<double> latencies[2];
            int misses = 0;
            for (int i = 0; i < 18; ++i) {
                bool early = i % 3 == 0;
                if (early) {
                    sim::Device& device = *devices[1 - p.port];
                    device.SetProfile(MakeProfile(shapes[mixedShape]));
                    device.SetFaults(MakeFaults(true));
                    if (!ChangePortTo(p.dialog, 1 - p.port)) {
                        ++misses;
                        continue;
                    }
                    p.port = 1 - p.port;
                    Sleep(Random(120));
                } else {
                    if (!Reconnect(p, MakeProfile(shapes[mixedShape]), MakeFaults(true))) {
                        ++misses;
                        continue;
                    }
                    Sleep(200 + Random(300));
                }
                sim::Device& old = *devices[p.port];
                sim::Device& next = *devices[1 - p.port];
                if (silentCase) {
                    sim::Faults silent = MakeFaults(true);
                    silent.silent = true;
                    old.SetFaults(silent);
                    Sleep(Random(450)); // anywhere within one failing Exchange
                }
                bool polling = old.CurrentPhase() == sim::Phase::polling;
                next.SetProfile(MakeProfile(shapes[mixedShape]));
                next.SetFaults(MakeFaults(true));
                next.ClearLog();
                double first = -1;
                std::thread watch([&] {
                    if (next.WaitForRequests(1, 5000)) first = NowMs();
                });
                double start = NowMs();
                ChangePortTo(p.dialog, 1 - p.port);
                p.port = 1 - p.port;
                watch.join();
                old.SetFaults(MakeFaults(true));
                if (first < 0)
                    ++misses;
                else
                    latencies[polling].push_back(first - start);
            }
            std::vector<double> all = latencies[0];
            all.insert(all.end(), latencies[1].begin(), latencies[1].end());
            double worst = Maximum(all);
            std::string text = Format(
                "stop latency, %s device on the old port: port change to the new connection's first request: "
                "while polling p50 %.1f ms max %.1f ms (%zu changes), before polling p50 %.1f ms max %.1f ms "
                "(%zu)%s",
                silentCase ? "silent" : "answering", Quantile(latencies[1], 0.5), Maximum(latencies[1]),
                latencies[1].size(), Quantile(latencies[0], 0.5), Maximum(latencies[0]), latencies[0].size(),
                misses ? Format(", %d failed", misses).c_str() : "");
            if (silentCase)
                Figure("3", text, "within 650 ms", worst <= 650 && !misses);
            else
                Figure("3", text, "within 50 ms", worst <= 50 && !misses);
        }
    }
}

void StageDialog() {
    InProcessDialog p;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &p.uiThread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    // The first connection goes to COM1, where the first rate measurement wants its device.
    devices[0]->SetProfile(MakeProfile(shapes[0]));
    devices[0]->SetFaults(MakeFaults(true));
    devices[1]->SetFaults(MakeFaults(true));
    settings = Settings{};
    std::thread driver([&] {
        DriveProgram(p);
        if (p.dialog) PostMessageW(p.dialog, WM_COMMAND, IDCANCEL, 0);
    });
    INT_PTR result =
        DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, MainDialogProc, 0);
    driver.join();
    if (result != 0) Note(Format("the in-process dialog ended with %d", int(result)));
    dialogWindow = nullptr;
    CloseHandle(p.uiThread);
}

} // namespace bench
