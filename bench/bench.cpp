// quarn-bench: how fast and how lean the program is against the simulated controller on the
// virtual cable (COM1 <-> COM21, COM2 <-> COM22). Prints one line per figure with its goal; it
// reports and never fails.
//   wmain: options, then three stages:
//     A. the line alone (no dialog): Exchange against a bare write-wait-read loop, bare polling
//        loops, and where the time of one live value goes (cross-thread sends, cell updates);
//     B. the program in-process: the real dialog (template 1, MainDialogProc) on the main thread,
//        driven from a second thread: polling rates (against a bare loop on the other cable, in
//        turns), the stage A loops once more in that dialog, responsiveness, idle cost, stop
//        latency;
//     C. the shipped quarn.exe as a process: size, CPU, and a soak with port changes.
#include <windows.h>
#include <commctrl.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "link/connection.h"
#include "link/control.h"
#include "link/serial.h"
#include "sim/sim.h"
#include "store/records.h"
#include "support/counters.h"
#include "ui/main_dialog.h"

namespace {

// ---- clock, statistics, output ----

double NowMs() {
    static const double perMs = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return double(f.QuadPart) / 1000.0;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return double(c.QuadPart) / perMs;
}

double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t i = size_t(q * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double Maximum(const std::vector<double>& v) {
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

// One figure: what was measured, then the goal and whether it was met ("" when it has none).
void Figure(const char* id, const std::string& text, const char* goal = "", int met = -1) {
    if (*goal)
        printf("[%s] %s   | goal: %s -> %s\n", id, text.c_str(), goal, met ? "met" : "MISSED");
    else
        printf("[%s] %s\n", id, text.c_str());
    fflush(stdout);
}

void Note(const std::string& text) {
    printf("      %s\n", text.c_str());
    fflush(stdout);
}

std::string Format(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

unsigned randomState = 12345;
int Random(int below) {
    randomState = randomState * 1103515245u + 12345u;
    return int((randomState >> 8) % unsigned(below));
}

// ---- devices and profiles ----

sim::Device* devices[2]; // [0] on COM21 (program's COM1), [1] on COM22 (program's COM2)

struct Shape {
    const char* name;
    int count8;  // one-byte values
    int count16; // two-byte values
};
const Shape shapes[] = {
    {"8 one-byte values", 8, 0},
    {"8 two-byte values", 0, 8},
    {"4 one-byte + 4 two-byte values", 4, 4},
};
const int shapeCount = int(sizeof shapes / sizeof shapes[0]);
const int mixedShape = 2;

// Values that move, so that every cell update changes the text the window shows.
sim::Profile MakeProfile(const Shape& shape) {
    sim::Profile p = sim::ShapedProfile("Bench", 2, 1, shape.count8, shape.count16);
    for (size_t i = 0; i < p.values.size(); ++i) {
        sim::Motion m;
        m.kind = sim::Motion::triangle;
        m.lo = 0;
        m.hi = p.values[i].wide ? 60000 : 250;
        m.periodMs = 700 + 90 * int(i);
        p.values[i].motion = m;
    }
    return p;
}

sim::Faults MakeFaults(bool lineTiming) {
    sim::Faults f;
    f.lineTiming = lineTiming;
    return f;
}

// Live values per second the line allows for a shape: one exchange per one-byte value, two per
// two-byte value, each exchange two byte times.
double LineLimit(const Shape& s) {
    double exchanges = s.count8 + 2.0 * s.count16;
    return (s.count8 + s.count16) * 1000.0 / (exchanges * 2 * sim::byteTimeMs);
}

bool WaitForPhase(sim::Device& device, sim::Phase phase, int timeoutMs) {
    double end = NowMs() + timeoutMs;
    while (NowMs() < end) {
        if (device.CurrentPhase() == phase) return true;
        Sleep(5);
    }
    return false;
}

// Values read per second in a device's log: value requests of the polling phase that were
// answered (the 0x64 of a two-byte value is its second half).
double PolledRate(const std::vector<sim::LogEntry>& log) {
    double first = -1, last = -1;
    long count = 0;
    for (const sim::LogEntry& e : log) {
        if (e.phase != sim::Phase::polling || e.what != sim::LogEntry::answered || e.request == 0x64)
            continue;
        if (first < 0) first = e.ms;
        last = e.ms;
        ++count;
    }
    if (count < 2 || last <= first) return 0;
    return double(count - 1) * 1000.0 / (last - first);
}

double PolledRate(sim::Device& device) {
    return PolledRate(device.Log());
}

// How long the line lies idle between the device's answer and the next request: what the
// polling side spends per value (between) and inside a two-byte value (within).
struct Gaps {
    std::vector<double> between, within;
};

void AddGaps(const std::vector<sim::LogEntry>& log, Gaps* gaps) {
    for (size_t i = 0; i + 1 < log.size(); ++i) {
        const sim::LogEntry &e = log[i], &next = log[i + 1];
        if (e.phase != sim::Phase::polling || e.what != sim::LogEntry::answered || e.answeredMs <= 0)
            continue;
        if (next.phase != sim::Phase::polling) continue;
        (next.request == 0x64 ? gaps->within : gaps->between).push_back(next.ms - e.answeredMs);
    }
}

// ---- a bare line: the least one can do to exchange a byte ----

// Rows labelled 1..count, as a connection without stored labels fills them.
void NumberRows(HWND table, int count) {
    for (int row = 0; row < count; ++row) {
        wchar_t label[8];
        swprintf(label, 8, L"%d", row + 1);
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = row;
        item.pszText = label;
        SendMessageW(table, LVM_INSERTITEMW, 0, LPARAM(&item));
    }
}

HANDLE OpenBare(int index) {
    wchar_t path[32];
    swprintf(path, 32, L"\\\\.\\COM%d", index + 1);
    HANDLE port = sim::OpenSerialPort(path);
    return port == INVALID_HANDLE_VALUE ? nullptr : port;
}

// Write, wait, read, wait: no retry, no limits beyond a safety net.
int BareExchange(HANDLE port, BYTE command) {
    BYTE byte = command;
    OVERLAPPED o{};
    DWORD n = 0;
    if (!WriteFile(port, &byte, 1, &n, &o)) {
        if (GetLastError() != ERROR_IO_PENDING) return -1;
        if (!GetOverlappedResult(port, &o, &n, TRUE)) return -1;
    }
    if (n != 1) return -2;
    o = OVERLAPPED{};
    if (!ReadFile(port, &byte, 1, &n, &o)) {
        if (GetLastError() != ERROR_IO_PENDING) return -3;
        if (WaitForSingleObject(port, 1000) != WAIT_OBJECT_0) {
            CancelIo(port);
            GetOverlappedResult(port, &o, &n, TRUE);
            return -3;
        }
        GetOverlappedResult(port, &o, &n, FALSE);
    }
    return n == 1 ? byte : -4;
}

// Takes a device from power-on to polling the way the program does (handshake, name, counts,
// limits, parameter values), with bare exchanges.
bool BareGreet(HANDLE port, const sim::Profile& p) {
    if (BareExchange(port, 0xD6) != 0xDA) return false;
    BareExchange(port, 0x02);
    int n = BareExchange(port, 0x64);
    if (n >= 2 && n <= 30)
        for (int i = 0; i < n; ++i) BareExchange(port, 0x64);
    for (int i = 0; i < 5; ++i) BareExchange(port, 0x01);
    int p8 = p.ParamCount8(), p16 = p.ParamCount16();
    for (int i = 0; i < 2 * p8 + 4 * p16; ++i) BareExchange(port, 0x64);
    for (int row = 0; row < p8 + p16; ++row) {
        BareExchange(port, BYTE(row));
        if (row >= p8) BareExchange(port, 0x64);
    }
    return true;
}

// ---- ways of polling one table: the bare loop, the program's loop, and a proposal ----

enum class Loop {
    bare,       // bare exchanges, no window
    program,    // Exchange / Exchange16, then SetCell sent to the window, as ConnectionRun polls
    overlapped, // the same, but the previous value's SetCell is sent while the next answer travels
};

// One ExchangeOnce whose wait for the answer begins only after update() has run: the request is
// on the line first, so the order of requests stays as it is. Limits as in ExchangeOnce.
int OverlappedExchangeOnce(BYTE command, const std::function<void()>& update) {
    BYTE byte = command;
    OVERLAPPED o{};
    DWORD n = 0;
    if (!WriteFile(portHandle, &byte, 1, &n, &o)) {
        if (GetLastError() != ERROR_IO_PENDING || WaitForSingleObject(portHandle, 100) != WAIT_OBJECT_0) {
            CancelIo(portHandle);
            GetOverlappedResult(portHandle, &o, &n, TRUE);
            update();
            return -1;
        }
        GetOverlappedResult(portHandle, &o, &n, FALSE);
    }
    if (n != 1) {
        update();
        return -2;
    }
    o = OVERLAPPED{};
    BOOL done = ReadFile(portHandle, &byte, 1, &n, &o);
    DWORD error = done ? 0 : GetLastError();
    update();
    if (!done) {
        if (error != ERROR_IO_PENDING || WaitForSingleObject(portHandle, 200) != WAIT_OBJECT_0) {
            CancelIo(portHandle);
            GetOverlappedResult(portHandle, &o, &n, TRUE);
            return -3;
        }
        GetOverlappedResult(portHandle, &o, &n, FALSE);
    }
    return n == 1 ? byte : -4;
}

// Polls rows 0.. of the shape for ms milliseconds on portHandle (or port for the bare loop).
void PollFor(Loop loop, HANDLE port, HWND table, const Shape& s, double ms) {
    int total = s.count8 + s.count16;
    double end = NowMs() + ms;
    int pendingRow = -1, pendingValue = 0;
    auto flush = [&] {
        if (pendingRow >= 0) SetCell(table, 1, pendingRow, pendingValue);
        pendingRow = -1;
    };
    while (NowMs() < end) {
        for (int row = 0; row < total; ++row) {
            BYTE command = BYTE(0x2D + row);
            bool wide = row >= s.count8;
            if (loop == Loop::bare) {
                BareExchange(port, command);
                if (wide) BareExchange(port, 0x64);
            } else if (loop == Loop::program) {
                SetCell(table, 1, row, wide ? Exchange16(command) : Exchange(command));
            } else {
                int value = OverlappedExchangeOnce(command, flush);
                if (value == noAnswer || value == readIncomplete) value = ExchangeOnce(command);
                if (value >= 0 && wide) {
                    int low = Exchange(0x64);
                    value = low < 0 ? low : value * 256 + low;
                }
                pendingRow = row;
                pendingValue = value;
            }
        }
    }
    flush();
}

// ---- the message pump of a thread that owns a window while another thread measures ----

void PumpWhile(const std::atomic<bool>& running) {
    while (running) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
}

INT_PTR CALLBACK QuietDialogProc(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG;
}

// A dialog from template 1 whose values table has the program's two columns and 8 rows.
HWND MakeQuietDialog() {
    HWND dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr,
                                     QuietDialogProc, 0);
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
    NumberRows(table, 8);
    ShowWindow(dialog, SW_SHOW);
    UpdateWindow(dialog);
    return dialog;
}

// ---- options ----

struct Options {
    double soakMinutes = 10;
    double windowSeconds = 3;
    int repeats = 3;
    std::wstring program; // quarn.exe
    std::string only = "123456";
} options;

bool Wanted(char figure) {
    return options.only.find(figure) != std::string::npos;
}

// ---- stage A: the line alone ----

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
        for (int block = 0; block < 10; ++block) {
            for (int i = 0; i < 200; ++i) {
                double t = NowMs();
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
        for (int i = 0; i < 2000 && table; ++i) {
            double t = NowMs();
            SetCell(table, 1, i % 8, i);
            local.push_back(NowMs() - t);
        }
        std::atomic<bool> running{true};
        std::vector<double> hop, cross, spaced, same, count, stopCheck;
        double rates[shapeCount][2][3] = {};
        double exchangeMs[2] = {};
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
                Sleep(2);
                double t = NowMs();
                SetCell(table, 1, i % 8, i);
                spaced.push_back(NowMs() - t);
            }
            // An unchanged text: the list view invalidates nothing.
            for (int i = 0; i < 1000 && table; ++i) {
                Sleep(2);
                double t = NowMs();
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
                        if (!BareGreet(portHandle, profile)) continue;
                        device.ClearLog();
                        PollFor(Loop(l), portHandle, table, shapes[s], options.windowSeconds * 1000);
                        rates[s][timing][l] = PolledRate(device);
                    }
                }
            }
            running = false;
            PostThreadMessageW(windowThread, WM_NULL, 0, 0);
        });
        PumpWhile(running);
        measure.join();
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
    CloseHandle(portHandle);
    portHandle = nullptr;
}

// ---- stage B: the program in-process, its real dialog on the main thread ----

HWND WaitForDialog(int timeoutMs) {
    double end = NowMs() + timeoutMs;
    while (NowMs() < end) {
        if (dialogWindow && IsWindowVisible(dialogWindow)) return dialogWindow;
        Sleep(10);
    }
    return nullptr;
}

// Picks the port box entry of the port index and tells the dialog, as a user's pick does.
bool ChangePortTo(HWND dialog, int index) {
    HWND box = GetDlgItem(dialog, IDC_PORTS);
    int count = int(SendMessageW(box, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        if (int(SendMessageW(box, CB_GETITEMDATA, i, 0)) != index) continue;
        SendMessageW(box, CB_SETCURSEL, i, 0);
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_PORTS, CBN_SELCHANGE), LPARAM(box));
        return true;
    }
    return false;
}

double ThreadCpuMs(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    if (!thread || !GetThreadTimes(thread, &created, &exited, &kernel, &user)) return NAN;
    auto ms = [](FILETIME f) { return double((ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e4; };
    return ms(kernel) + ms(user);
}

double ProcessCpuMs(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return NAN;
    auto ms = [](FILETIME f) { return double((ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e4; };
    return ms(kernel) + ms(user);
}

// Times the values table's own work on the window's thread: each cell update it is sent and each
// repaint. Only the window's thread writes the samples while timing is on; the driver reads them
// after switching it off and one round trip through that thread.
struct TableTimes {
    bool on = false;
    std::vector<double> updates, paints;
} tableTimes;
WNDPROC tableProcedure;

LRESULT CALLBACK TimedTable(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!tableTimes.on || (message != LVM_SETITEMW && message != WM_PAINT))
        return CallWindowProcW(tableProcedure, window, message, wParam, lParam);
    double t = NowMs();
    LRESULT result = CallWindowProcW(tableProcedure, window, message, wParam, lParam);
    (message == WM_PAINT ? tableTimes.paints : tableTimes.updates).push_back(NowMs() - t);
    return result;
}

struct Program {
    HWND dialog = nullptr;
    HANDLE uiThread = nullptr;
    int port = 0; // the port index the program is on
};

// A bare polling loop on the cable the program is not on, while the program's own device keeps
// silent (the program then sleeps in its read limits).
double BareRateBeside(Program& p, const Shape& s, bool lineTiming, double ms, Gaps* gaps) {
    int other = 1 - p.port;
    sim::Faults silent = MakeFaults(true);
    silent.silent = true;
    devices[p.port]->SetFaults(silent);
    Sleep(450);
    sim::Profile profile = MakeProfile(s);
    sim::Device& device = *devices[other];
    device.SetProfile(profile);
    device.SetFaults(MakeFaults(lineTiming));
    HANDLE port = OpenBare(other);
    double rate = 0;
    if (port && BareGreet(port, profile)) {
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
bool Reconnect(Program& p, const sim::Profile& profile, const sim::Faults& faults) {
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
double ProgramCpuShare(Program& p, double ms) {
    HANDLE work = OpenThread(THREAD_QUERY_INFORMATION, FALSE, worker.threadId);
    double before = ThreadCpuMs(p.uiThread) + ThreadCpuMs(work);
    double t = NowMs();
    Sleep(DWORD(ms));
    double share = (ThreadCpuMs(p.uiThread) + ThreadCpuMs(work) - before) / (NowMs() - t);
    if (work) CloseHandle(work);
    return share;
}

std::vector<double> RoundTrips(HWND dialog, int count) {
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
void LoopsInProgramDialog(Program& p, double window) {
    if (!Reconnect(p, sim::ShapedProfile("Idle", 0, 0, 0, 0), MakeFaults(true))) return;
    Sleep(200);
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
                if (!BareGreet(port, profile)) continue;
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

void DriveProgram(Program& p) {
    p.dialog = WaitForDialog(10000);
    if (!p.dialog) {
        Figure("2", "the dialog did not come up");
        return;
    }
    // Subclassed last, on top of whatever the program put there; the dialog's end removes it.
    tableProcedure = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
        GetDlgItem(p.dialog, IDC_VALUES), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(TimedTable)));
    double window = options.windowSeconds * 1000;

    if (Wanted('2')) {
        // Bare loop and program take turns on the two cables, so that both see the same machine.
        for (int t = 1; t >= 0; --t)
            for (int s = 0; s < shapeCount; ++s) {
                std::vector<double> programRates, bareRates, ratios, updates, paints;
                double paintsPerValue = 0;
                Gaps programGaps, bareGaps;
                for (int r = 0; r < options.repeats; ++r) {
                    double bare = BareRateBeside(p, shapes[s], t == 1, window, &bareGaps);
                    if (!Reconnect(p, MakeProfile(shapes[s]), MakeFaults(t == 1))) continue;
                    Sleep(300);
                    devices[p.port]->ClearLog();
                    tableTimes.updates.clear();
                    tableTimes.paints.clear();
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
                    if (!tableTimes.updates.empty())
                        paintsPerValue = double(tableTimes.paints.size()) / double(tableTimes.updates.size());
                    programRates.push_back(rate);
                    bareRates.push_back(bare);
                    ratios.push_back(rate / bare);
                }
                double rate = Quantile(programRates, 0.5), bare = Quantile(bareRates, 0.5);
                double ratio = Quantile(ratios, 0.5);
                std::string spread = Format("ratio p50 of %zu pairs %.3f (%.3f..%.3f)", ratios.size(), ratio,
                                            Quantile(ratios, 0), Quantile(ratios, 1));
                if (t == 1) {
                    double limit = LineLimit(shapes[s]);
                    Figure(
                        "2",
                        Format("polling, %s, line timing: program %.1f values/s, bare loop %.1f/s, %s; line "
                               "limit %.1f/s: program at %.3f of it, bare loop at %.3f",
                               shapes[s].name, rate, bare, spread.c_str(), limit, rate / limit, bare / limit),
                        ">= 0.95 of bare", ratio >= 0.95);
                } else {
                    Figure("2",
                           Format("polling, %s, instant device: program %.1f values/s, bare loop %.1f/s, %s",
                                  shapes[s].name, rate, bare, spread.c_str()),
                           ">= 0.6 of bare", ratio >= 0.6);
                }
                Note(Format(
                    "line idle from an answer to the next request (device clock), p50: before the next "
                    "value program %.3f ms, bare %.3f ms; before the 0x64 of a two-byte value program "
                    "%.3f ms, bare %.3f ms",
                    Quantile(programGaps.between, 0.5), Quantile(bareGaps.between, 0.5),
                    Quantile(programGaps.within, 0.5), Quantile(bareGaps.within, 0.5)));
                Note(Format(
                    "on the window's thread: LVM_SETITEMW in the values table p50 %.3f ms p99 %.3f ms; "
                    "repaints of the table %.2f per value, p50 %.3f ms p99 %.3f ms",
                    Quantile(updates, 0.5), Quantile(updates, 0.99), paintsPerValue, Quantile(paints, 0.5),
                    Quantile(paints, 0.99)));
            }
    }

    if (Wanted('2')) LoopsInProgramDialog(p, window);

    if (Wanted('4') || Wanted('5')) {
        for (int t = 0; t < 2; ++t) {
            if (!Reconnect(p, MakeProfile(shapes[mixedShape]), MakeFaults(t == 1))) continue;
            Sleep(300);
            const char* how = t ? "line timing" : "instant device";
            if (Wanted('4')) {
                std::vector<double> trips = RoundTrips(p.dialog, 2000);
                double p99 = Quantile(trips, 0.99);
                Figure("4",
                       Format("responsiveness while polling (%s, %s): WM_NULL round trip p50 %.3f ms p99 "
                              "%.3f ms max %.1f ms",
                              shapes[mixedShape].name, how, Quantile(trips, 0.5), p99, Maximum(trips)),
                       "p99 < 50 ms", p99 < 50);
            }
            if (Wanted('5')) {
                double share = ProgramCpuShare(p, window);
                Figure("5", Format("CPU while polling (%s): %.1f %% of one core (window and worker threads)",
                                   how, share * 100));
            }
        }
        if (Wanted('5')) {
            // The device falls silent mid-poll: every Exchange then waits out two read limits.
            sim::Faults silent = MakeFaults(true);
            silent.silent = true;
            devices[p.port]->SetFaults(silent);
            Sleep(1000);
            double share = ProgramCpuShare(p, std::max(window, 5000.0));
            Figure(
                "5",
                Format("CPU while polling a silent device: %.2f %% of one core (window and worker threads)",
                       share * 100),
                "< 2 %", share < 0.02);
            devices[p.port]->SetFaults(MakeFaults(true));
        }
    }

    if (Wanted('3')) {
        for (int silentCase = 0; silentCase < 2; ++silentCase) {
            std::vector<double> latencies;
            int misses = 0;
            for (int i = 0; i < 12; ++i) {
                if (!Reconnect(p, MakeProfile(shapes[mixedShape]), MakeFaults(true))) {
                    ++misses;
                    continue;
                }
                Sleep(200 + Random(300));
                sim::Device& old = *devices[p.port];
                sim::Device& next = *devices[1 - p.port];
                if (silentCase) {
                    sim::Faults silent = MakeFaults(true);
                    silent.silent = true;
                    old.SetFaults(silent);
                    Sleep(Random(450)); // anywhere within one failing Exchange
                }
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
                    latencies.push_back(first - start);
            }
            double worst = Maximum(latencies);
            std::string text = Format("stop latency, %s device on the old port: port change to the new "
                                      "connection's first request p50 %.1f ms max %.1f ms (%zu changes%s)",
                                      silentCase ? "silent" : "answering", Quantile(latencies, 0.5), worst,
                                      latencies.size(), misses ? Format(", %d failed", misses).c_str() : "");
            if (silentCase)
                Figure("3", text, "within 650 ms", worst <= 650 && !misses);
            else
                Figure("3", text, "within 50 ms", worst <= 50 && !misses);
        }
    }
}

void StageProgram() {
    Program p;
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

// ---- stage C: quarn.exe as a process ----

// PrivateUsage, and PagefileUsage (Wine reports PrivateUsage of another process as 0).
std::pair<long long, long long> PrivateBytes(HANDLE process) {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters))
        return {-1, -1};
    return {(long long)counters.PrivateUsage, (long long)counters.PagefileUsage};
}

// Under Wine a Windows process is a Unix process; its /proc entry (reached through drive Z:) is
// found by the program's path in its command line. 0 when there is none.
std::string ReadWhole(const std::wstring& path) {
    std::string text;
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    fclose(f);
    return text;
}

std::string Normal(std::string text) {
    for (char& c : text) c = c == '/' ? '\\' : char(tolower((unsigned char)c));
    size_t colon = text.find(":\\");
    return colon == 1 ? text.substr(2) : text;
}

int UnixPid(const std::wstring& program) {
    std::string wanted = Normal(std::string(program.begin(), program.end()));
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L"Z:\\proc\\*", &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    int pid = 0;
    do {
        int candidate = _wtoi(found.cFileName);
        if (candidate <= 0) continue;
        std::string line = ReadWhole(std::wstring(L"Z:\\proc\\") + found.cFileName + L"\\cmdline");
        for (char& c : line)
            if (!c) c = ' ';
        if (Normal(line).find(wanted) != std::string::npos) pid = std::max(pid, candidate);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return pid;
}

// User and system time of a Unix process, in milliseconds (clock ticks of 10 ms).
double UnixCpuMs(int pid) {
    std::string stat = ReadWhole(L"Z:\\proc\\" + std::to_wstring(pid) + L"\\stat");
    size_t close = stat.rfind(')');
    if (!pid || close == std::string::npos) return NAN;
    unsigned long long utime = 0, stime = 0;
    // Fields after the command: state, then 10 numbers, then utime and stime.
    if (sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
               &stime) != 2)
        return NAN;
    return double(utime + stime) * 10.0;
}

// A line of /proc/<pid>/status in kB ("RssAnon:"), or -1.
long StatusKb(int pid, const char* key) {
    std::string status = ReadWhole(L"Z:\\proc\\" + std::to_wstring(pid) + L"\\status");
    size_t at = status.find(key);
    if (!pid || at == std::string::npos) return -1;
    return atol(status.c_str() + at + strlen(key));
}

struct Footprint {
    long handles, threads;
    std::pair<long long, long long> privateBytes; // PrivateUsage, PagefileUsage
    long rssAnonKb;
};

Footprint Measure(const PROCESS_INFORMATION& pi, int unixPid) {
    return {support::HandleCount(pi.dwProcessId), support::ThreadCount(pi.dwProcessId),
            PrivateBytes(pi.hProcess), StatusKb(unixPid, "RssAnon:")};
}

struct FindDialog {
    DWORD pid;
    HWND found;
};

HWND ProcessDialog(DWORD pid, int timeoutMs) {
    double end = NowMs() + timeoutMs;
    while (NowMs() < end) {
        FindDialog find{pid, nullptr};
        EnumWindows(
            [](HWND w, LPARAM l) -> BOOL {
                auto* f = reinterpret_cast<FindDialog*>(l);
                DWORD owner = 0;
                GetWindowThreadProcessId(w, &owner);
                wchar_t cls[16];
                if (owner == f->pid && GetClassNameW(w, cls, 16) && !wcscmp(cls, L"#32770") &&
                    IsWindowVisible(w)) {
                    f->found = w;
                    return FALSE;
                }
                return TRUE;
            },
            LPARAM(&find));
        if (find.found) return find.found;
        Sleep(50);
    }
    return nullptr;
}

std::wstring DefaultProgram() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    for (int up = 0; up < 2; ++up) p = p.substr(0, p.find_last_of(L"\\/"));
    return p + L"\\quarn.exe";
}

void StageProcess() {
    std::wstring program = options.program.empty() ? DefaultProgram() : options.program;
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (!GetFileAttributesExW(program.c_str(), GetFileExInfoStandard, &attributes)) {
        Figure("6", "quarn.exe not found next to the benchmark (give --program PATH)");
        return;
    }
    long long size = (long long)attributes.nFileSizeLow;
    Figure("6", Format("size of quarn.exe: %lld bytes (%.1f KiB)", size, size / 1024.0), "under 64 KiB",
           size < 64 * 1024);

    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\brv");
    sim::Profile profiles[2] = {sim::DefaultProfile(), sim::SecondProfile()};
    for (int i = 0; i < 2; ++i) {
        devices[i]->SetProfile(profiles[i]);
        devices[i]->SetFaults(MakeFaults(true));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION pi{};
    std::wstring line = L"\"" + program + L"\"";
    if (!CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &pi)) {
        Figure("6", Format("quarn.exe could not be started (error %lu)", GetLastError()));
        return;
    }
    HWND dialog = ProcessDialog(pi.dwProcessId, 15000);
    int unixPid = UnixPid(program);
    {
        PROCESS_MEMORY_COUNTERS_EX m{};
        m.cb = sizeof m;
        GetProcessMemoryInfo(pi.hProcess, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&m), sizeof m);
        Note(Format(
            "quarn.exe: process id %lu, Unix process %d; at start: PrivateUsage %zu, PagefileUsage %zu, "
            "WorkingSetSize %zu bytes, Unix RssAnon %ld kB",
            pi.dwProcessId, unixPid, m.PrivateUsage, m.PagefileUsage, m.WorkingSetSize,
            StatusKb(unixPid, "RssAnon:")));
    }
    int port = 0;
    auto change = [&] {
        port = 1 - port;
        devices[port]->Reset();
        ChangePortTo(dialog, port);
    };
    if (!dialog) {
        Figure("6", "the dialog of quarn.exe did not come up");
    } else {
        WaitForPhase(*devices[0], sim::Phase::polling, 10000);
        if (Wanted('5')) {
            // The process as a whole, where the system tells (GetProcessTimes of another process).
            // Both the Windows figure and the Unix one, which counts every thread of the process.
            auto share = [&](double ms) {
                double before = ProcessCpuMs(pi.hProcess), unixBefore = UnixCpuMs(unixPid), t = NowMs();
                Sleep(DWORD(ms));
                double wall = NowMs() - t;
                return std::make_pair((ProcessCpuMs(pi.hProcess) - before) / wall,
                                      (UnixCpuMs(unixPid) - unixBefore) / wall);
            };
            auto timed = share(4000);
            devices[0]->SetFaults(MakeFaults(false));
            auto instant = share(4000);
            sim::Faults silent = MakeFaults(true);
            silent.silent = true;
            devices[0]->SetFaults(silent);
            Sleep(1000);
            auto quiet = share(6000);
            devices[0]->SetFaults(MakeFaults(true));
            Figure(
                "5",
                Format("quarn.exe process CPU (default profile), of one core, Unix /proc (GetProcessTimes): "
                       "polling a silent device %.2f %% (%.2f %%); with line timing %.1f %% (%.1f %%); an "
                       "instant device %.1f %% (%.1f %%)",
                       quiet.second * 100, quiet.first * 100, timed.second * 100, timed.first * 100,
                       instant.second * 100, instant.first * 100),
                "silent < 2 %", quiet.second < 0.02);
            // Back to a device that answers, through a fresh connection.
            change();
            change();
        }
        if (Wanted('6')) {
            double soakMs = options.soakMinutes * 60000;
            double baseMs = std::min(60000.0, soakMs / 2);
            double start = NowMs();
            Footprint base{}, end{};
            bool haveBase = false;
            long changes = 0;
            std::string series;
            size_t samples = 0;
            while (NowMs() - start < soakMs) {
                Sleep(3000);
                change();
                ++changes;
                if (!haveBase && NowMs() - start >= baseMs) {
                    Sleep(1000);
                    base = Measure(pi, unixPid);
                    haveBase = true;
                }
                // A sample every minute: a plateau and a steady leak look alike at two points.
                if (NowMs() - start >= 60000.0 * double(samples + 1)) {
                    Footprint f = Measure(pi, unixPid);
                    series += Format(" %.0f:%ld/%ld/%lld/%ld", (NowMs() - start) / 60000, f.handles,
                                     f.threads, f.privateBytes.second / 1024, f.rssAnonKb);
                    ++samples;
                }
            }
            Sleep(1000);
            end = Measure(pi, unixPid);
            bool flat = end.handles <= base.handles && end.threads <= base.threads &&
                        end.privateBytes <= base.privateBytes && end.rssAnonKb <= base.rssAnonKb;
            Figure("6",
                   Format("footprint after %.1f min soak (%ld port changes), against after %.1f min: handles "
                          "%ld -> %ld, threads %ld -> %ld, private bytes (PrivateUsage) %lld -> %lld, "
                          "PagefileUsage %lld -> %lld, Unix RssAnon %ld -> %ld kB",
                          options.soakMinutes, changes, baseMs / 60000, base.handles, end.handles,
                          base.threads, end.threads, base.privateBytes.first, end.privateBytes.first,
                          base.privateBytes.second, end.privateBytes.second, base.rssAnonKb, end.rssAnonKb),
                   "no growth", flat);
            if (!series.empty())
                Note("per minute, minute:handles/threads/PagefileUsage KiB/RssAnon kB:" + series);
        }
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    }
    DWORD exitCode = STILL_ACTIVE;
    if (WaitForSingleObject(pi.hProcess, 15000) != WAIT_OBJECT_0) {
        Note("quarn.exe did not close; ended");
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    GetExitCodeProcess(pi.hProcess, &exitCode);
    if (exitCode != 0) Note(Format("quarn.exe ended with exit code %lu", exitCode));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        bool more = i + 1 < argc;
        if (a == L"--soak-minutes" && more)
            options.soakMinutes = _wtof(argv[++i]);
        else if (a == L"--window-seconds" && more)
            options.windowSeconds = _wtof(argv[++i]);
        else if (a == L"--repeats" && more)
            options.repeats = std::max(1, _wtoi(argv[++i]));
        else if (a == L"--program" && more)
            options.program = argv[++i];
        else if (a == L"--only" && more) {
            std::wstring w = argv[++i];
            options.only.assign(w.begin(), w.end());
        } else {
            printf("usage: quarn-bench [--soak-minutes M (10)] [--window-seconds S (3)] [--repeats N (3)] "
                   "[--only 123456] "
                   "[--program quarn.exe]\n");
            return 2;
        }
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\brv");
    sim::Device first, second;
    devices[0] = &first;
    devices[1] = &second;
    if (!first.Start(L"COM21") || !second.Start(L"COM22")) {
        printf("the simulator could not open COM21 and COM22 (run inside the rig: rig/bench)\n");
        return 0;
    }
    printf(
        "quarn-bench: 4800 baud 8E1, %.3f ms per byte, %.3f ms per exchange on the line; window %.1f s, soak "
        "%.1f min\n",
        sim::byteTimeMs, 2 * sim::byteTimeMs, options.windowSeconds, options.soakMinutes);
    fflush(stdout);
    if (Wanted('1') || Wanted('2') || Wanted('4')) StageLine();
    if (Wanted('2') || Wanted('3') || Wanted('4') || Wanted('5')) StageProgram();
    if (Wanted('5') || Wanted('6')) StageProcess();
    first.Stop();
    second.Stop();
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\brv");
    return 0;
}
