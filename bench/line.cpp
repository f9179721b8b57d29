// quarn-bench stage A: the line alone, no program dialog. Exchange against a bare
// write-wait-read loop (figure 1), and a breakdown of where one live value's time goes inside
// this process: cross-thread sends, cell updates, and three ways of polling a quiet window.
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <thread>

#include "bench.h"
#include "link/connection.h"
#include "ui/device_view.h"
#include "link/serial.h"
#include "store/records.h"
#include "support/dialog.h"

namespace bench {

// ---- the message pump of a thread that owns a window while another thread measures ----

static void PumpWhile(const std::atomic<bool>& running) {
    while (running) {
        // Calls sent from the measuring thread also end this wait, and PeekMessageW then runs them
        // even when it returns no posted message. The 20 ms limit means the flag is read again
        // soon after it falls, even if no message arrives.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
}

// A dialog from template 1 whose values table has the program's two columns and 8 rows.
static HWND MakeQuietDialog() {
    // The window belongs to the calling thread, so that thread has to pump messages while another
    // one sends to it.
    HWND dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr,
                                     support::QuietDialogProc, 0);
    if (!dialog) return nullptr;
    HWND table = GetDlgItem(dialog, IDC_VALUES);
    const wchar_t* titles[] = {L"Name", L"Wert"};
    for (int i = 0; i < 2; ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.cx = 60;
        column.pszText = const_cast<wchar_t*>(titles[i]);
        SendMessageW(table, LVM_INSERTCOLUMNW, i, LPARAM(&column));
    }
    // The measuring loops write to row i % 8, so they need these eight rows to exist.
    NumberRows(table, 8);
    ShowWindow(dialog, SW_SHOW);
    // Forces the first paint now, so that it does not fall into the first timed cell updates.
    UpdateWindow(dialog);
    return dialog;
}

// Opens COM1 once into portHandle, which Exchange, the bare loop and the polling loops then share
// in turn. Only one thread uses the line at a time: this one for figure 1, the measuring thread
// for figure 2.
void StageLine() {
    sim::Device& device = *devices[0];
    device.SetProfile(MakeProfile(shapes[mixedShape]));
    device.SetFaults(MakeFaults(false));
    settings.port = 0;
    OpenLine();
    if (!portHandle) {
        Figure("1", "COM1 could not be opened: no figures for the line");
        return;
    }

    if (Wanted('1')) {
        // The handshake is answered in every phase but polling: a request that is always answered.
        for (int i = 0; i < 200; ++i) Exchange(0xD6);
        std::vector<double> program, bare;
        int failures = 0;
        // Ten alternating blocks give each side 2000 samples, and a slow spell of the machine hits
        // both rather than just one.
        for (int block = 0; block < 10; ++block) {
            for (int i = 0; i < 200; ++i) {
                double t = NowMs();
                // A failed exchange is counted, but its time still goes into the samples, so
                // failures can show in the p99 as well.
                if (Exchange(0xD6) != 0xDA) ++failures;
                program.push_back(NowMs() - t);
            }
            for (int i = 0; i < 200; ++i) {
                double t = NowMs();
                if (BareExchange(portHandle, 0xD6) != 0xDA) ++failures;
                bare.push_back(NowMs() - t);
            }
        }
        double p50 = Quantile(program, 0.5), p99 = Quantile(program, 0.99);
        double b50 = Quantile(bare, 0.5), b99 = Quantile(bare, 0.99);
        // The goal is judged on the medians alone: 2.4 ms against a bare 2.0 ms gives 1.2 and
        // passes, whatever the p99 ratio says.
        double ratio = p50 / b50;
        Figure("1",
               Format("exchange overhead, instant device: Exchange p50 %.3f ms p99 %.3f ms; bare loop p50 "
                      "%.3f ms p99 %.3f ms; ratio p50 %.2fx p99 %.2fx%s",
                      p50, p99, b50, b99, ratio, p99 / b99,
                      failures ? Format(" (%d failed exchanges)", failures).c_str() : ""),
               "within 1.3x", ratio <= 1.3);
    }

    if (Wanted('2') || Wanted('4')) {
        // Where one live value's time goes: the window on this thread, the measuring on another.
        HWND dialog = MakeQuietDialog();
        HWND table = dialog ? GetDlgItem(dialog, IDC_VALUES) : nullptr;
        std::vector<double> local;
        // Runs before the second thread starts, so these sends stay within one thread and need no
        // switch. Row 1 gets 1, 9, 17 and so on, a new text each time.
        for (int i = 0; i < 2000 && table; ++i) {
            double t = NowMs();
            SetCell(table, 1, i % 8, i);
            local.push_back(NowMs() - t);
        }
        // Only this flag is shared while both threads run; the sample vectors and rates are read
        // after the join and need no lock.
        std::atomic<bool> running{true};
        std::vector<double> hop, cross, spaced, same, count, stopCheck;
        // Indexed by shape, timing (0 instant, 1 line timing) and loop (0 bare, 1
        // Exchange+SetCell, 2 overlapped). An entry stays 0 when the greeting fails.
        double rates[shapeCount][2][3] = {};
        double exchangeMs[2] = {};
        // Taken here because inside the lambda it would name the measuring thread.
        DWORD windowThread = GetCurrentThreadId();
        std::thread measure([&] {
            for (int i = 0; i < 3000 && dialog; ++i) {
                double t = NowMs();
                SendMessageW(dialog, WM_NULL, 0, 0);
                hop.push_back(NowMs() - t);
            }
            for (int i = 0; i < 3000 && table; ++i) {
                double t = NowMs();
                SetCell(table, 1, i % 8, i);
                cross.push_back(NowMs() - t);
            }
            // The same with the window idle in between (it has painted), as between exchanges.
            for (int i = 0; i < 1000 && table; ++i) {
                // The pause lies outside the timed span.
                Sleep(2);
                double t = NowMs();
                SetCell(table, 1, i % 8, i);
                spaced.push_back(NowMs() - t);
            }
            // An unchanged text: the list view invalidates nothing.
            for (int i = 0; i < 1000 && table; ++i) {
                Sleep(2);
                double t = NowMs();
                // Row 0 last held 992 from the loop above, so only the first write changes the
                // text; one sample in 1000 does not move the median.
                SetCell(table, 1, 0, 7);
                same.push_back(NowMs() - t);
            }
            // A list view message that changes nothing at all.
            for (int i = 0; i < 1000 && table; ++i) {
                Sleep(2);
                double t = NowMs();
                SendMessageW(table, LVM_GETITEMCOUNT, 0, 0);
                count.push_back(NowMs() - t);
            }
            // Never signalled, so each wait below times out at once and shows the bare cost of
            // asking.
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            for (int i = 0; i < 3000 && event; ++i) {
                double t = NowMs();
                WaitForSingleObject(event, 0);
                stopCheck.push_back(NowMs() - t);
            }
            if (event) CloseHandle(event);
            for (int timing = 0; timing < 2; ++timing) {
                // One exchange's time on this line, for the breakdown.
                device.SetProfile(MakeProfile(shapes[mixedShape]));
                device.SetFaults(MakeFaults(timing == 1));
                std::vector<double> e;
                for (int i = 0; i < 300; ++i) {
                    double t = NowMs();
                    Exchange(0xD6);
                    e.push_back(NowMs() - t);
                }
                exchangeMs[timing] = Quantile(e, 0.5);
                for (int s = 0; s < shapeCount; ++s) {
                    sim::Profile profile = MakeProfile(shapes[s]);
                    for (int l = 0; l < 3; ++l) {
                        device.SetProfile(profile);
                        if (!BareGreet(portHandle)) continue;
                        // Cleared after the greeting, so that the rate counts polling requests
                        // only.
                        device.ClearLog();
                        PollFor(Loop(l), portHandle, table, shapes[s], options.windowSeconds * 1000);
                        rates[s][timing][l] = PolledRate(device);
                    }
                }
            }
            // The flag falls before the message is posted. The other way round, the pump could
            // wake, still read true and sleep another 20 ms.
            running = false;
            PostThreadMessageW(windowThread, WM_NULL, 0, 0);
        });
        // Must come before the join: the measuring thread's sends block until this thread handles
        // them, so joining first would deadlock.
        PumpWhile(running);
        measure.join();
        // A window can be destroyed only by the thread that made it, and after the join nothing
        // sends to it any more.
        if (dialog) DestroyWindow(dialog);

        Figure(
            "2a",
            Format(
                "one live value's road under Wine, p50 (p99): cross-thread SendMessage WM_NULL %.3f (%.3f) "
                "ms; SetCell from another thread back to back %.3f (%.3f) ms, 2 ms apart %.3f (%.3f) ms, "
                "unchanged text %.3f ms; cross-thread LVM_GETITEMCOUNT %.3f ms; SetCell on the window's own "
                "thread %.3f ms; stop check (WaitForSingleObject 0) %.4f ms; one Exchange %.3f ms instant, "
                "%.3f ms with line timing",
                Quantile(hop, 0.5), Quantile(hop, 0.99), Quantile(cross, 0.5), Quantile(cross, 0.99),
                Quantile(spaced, 0.5), Quantile(spaced, 0.99), Quantile(same, 0.5), Quantile(count, 0.5),
                Quantile(local, 0.5), Quantile(stopCheck, 0.5), exchangeMs[0], exchangeMs[1]));
        for (int t = 1; t >= 0; --t)
            for (int s = 0; s < shapeCount; ++s) {
                double b = rates[s][t][0];
                Figure("2b",
                       Format("%s, %s, quiet window: bare loop %.1f values/s; Exchange+SetCell loop %.1f/s "
                              "(%.2f of bare); SetCell overlapped with the next answer %.1f/s (%.2f of "
                              "bare)",
                              shapes[s].name, t ? "line timing" : "instant device", b, rates[s][t][1],
                              rates[s][t][1] / b, rates[s][t][2], rates[s][t][2] / b));
            }
    }
    // Stage B runs later in this same process and needs COM1, which cannot be opened a second time
    // while this handle is held.
    CloseHandle(portHandle);
    portHandle = nullptr;
}

} // namespace bench
