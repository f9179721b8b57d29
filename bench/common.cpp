// quarn-bench: the clock, statistics and output, the devices and profiles, the bare line and the
// Unix side of a process, shared by the three stages.
#include "bench.h"

#include <commctrl.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>

#include "link/connection.h"
#include "ui/device_view.h"
#include "link/serial.h"
#include "store/records.h"

namespace bench {

// Holds the helpers the three stages call and the few globals they share. A figure passes through
// Figure, which prints it and counts its goal, so Summary has to run after the last one. For
// measuring, MakeProfile and LineLimit give a device its values and the rate the line could reach,
// BareGreet brings the device to polling, PollFor keeps it polling, and PolledRate and AddGaps
// work out speed and idle time from the device's log. The last functions read another process's
// CPU time and memory through Wine's drive Z:.
Options options;

bool Wanted(char figure) {
    return options.only.find(figure) != std::string::npos;
}

// Nearest rank, without interpolation: four values at q = 0.5 give index int(1.5 + 0.5) = 2, the
// upper of the middle two. Taking v by value keeps the caller's samples in their order.
double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t i = size_t(q * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double Maximum(const std::vector<double>& v) {
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

// The goals judged so far, and the missed ones as the summary names them.
static int goalsJudged;
static std::vector<std::string> goalsMissed;

void Figure(const char* id, const std::string& text, const char* goal, int met, const std::string& missedAs) {
    if (*goal)
        printf("[%s] %s   | goal: %s -> %s\n", id, text.c_str(), goal, met ? "met" : "MISSED");
    else
        printf("[%s] %s\n", id, text.c_str());
    // Piped output is buffered in blocks, so without the flush a finished figure could stay unseen
    // during a long run.
    fflush(stdout);
    // A figure without a goal, or with met at -1, counts neither as judged nor as missed.
    if (!*goal || met < 0) return;
    ++goalsJudged;
    if (!met) goalsMissed.push_back(Format("%s (%s)", id, (missedAs.empty() ? goal : missedAs).c_str()));
}

void Summary() {
    if (goalsMissed.empty()) {
        printf("goals: all %d met\n", goalsJudged);
    } else {
        std::string list;
        for (const std::string& m : goalsMissed) list += (list.empty() ? "" : ", ") + m;
        printf("goals missed: %zu of %d: %s\n", goalsMissed.size(), goalsJudged, list.c_str());
    }
    fflush(stdout);
}

void Note(const std::string& text) {
    printf("      %s\n", text.c_str());
    fflush(stdout);
}

// Text beyond 1023 characters is cut off.
std::string Format(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

unsigned randomState = 12345;
// The fixed start value makes each run draw the same sequence. The low bits of such a generator
// repeat quickly, hence the shift. The result lies in 0..below-1, and below must be at least 1.
int Random(int below) {
    randomState = randomState * 1103515245u + 12345u;
    return int((randomState >> 8) % unsigned(below));
}

sim::Device* devices[2];

const Shape shapes[] = {
    {"8 one-byte values", 8, 0},
    {"8 two-byte values", 0, 8},
    {"4 one-byte + 4 two-byte values", 4, 4},
};
const int shapeCount = int(sizeof shapes / sizeof shapes[0]);
// An index into shapes, to be kept in step with the order of that table.
const int mixedShape = 2;

// Values that move, so that every cell update changes the text the window shows.
sim::Profile MakeProfile(const Shape& shape) {
    sim::Profile p = sim::ShapedProfile("Bench", 2, 1, shape.count8, shape.count16);
    for (size_t i = 0; i < p.values.size(); ++i) {
        sim::Motion m;
        m.kind = sim::Motion::triangle;
        m.lo = 0;
        // Both tops fit their width, one byte or two. The periods differ by 90 ms per value (700,
        // 790, 880...), so the values do not move in step.
        m.hi = p.values[i].wide ? 60000 : 250;
        m.periodMs = 700 + 90 * int(i);
        p.values[i].motion = m;
    }
    return p;
}

const Shape displayShape = {"2 parameters, 4 one-byte values", 4, 0};

sim::Profile DisplayProfile(bool changing) {
    sim::Profile p = sim::ShapedProfile("Display", 2, 0, displayShape.count8, displayShape.count16);
    for (size_t i = 0; i < p.values.size(); ++i)
        if (changing)
            p.values[i].motion = sim::Motion{sim::Motion::count, int(40 * i), 0, 0, 1 + int(i), 1000};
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
    return support::WaitUntil([&] { return device.CurrentPhase() == phase; }, timeoutMs);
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
    // Between count answers lie count - 1 intervals: five answers at 0, 10, 20, 30 and 40 ms make
    // 4 * 1000 / 40 = 100 per second. Fewer than two answers, or no time between them, give 0.
    return double(count - 1) * 1000.0 / (last - first);
}

double PolledRate(sim::Device& device) {
    return PolledRate(device.Log());
}

long PolledValues(const std::vector<sim::LogEntry>& log) {
    long count = 0;
    for (const sim::LogEntry& e : log)
        if (e.phase == sim::Phase::polling && e.what == sim::LogEntry::answered && e.request != 0x64) ++count;
    return count;
}

// Pairs each answered request with the entry right after it. That next request need not have been
// answered itself, since only its arrival ends the gap; a 0x64 there means the gap lay inside a
// two-byte value. The last entry has no successor and adds nothing.
void AddGaps(const std::vector<sim::LogEntry>& log, Gaps* gaps) {
    for (size_t i = 0; i + 1 < log.size(); ++i) {
        const sim::LogEntry &e = log[i], &next = log[i + 1];
        if (e.phase != sim::Phase::polling || e.what != sim::LogEntry::answered || e.answeredMs <= 0)
            continue;
        if (next.phase != sim::Phase::polling) continue;
        (next.request == 0x64 ? gaps->within : gaps->between).push_back(next.ms - e.answeredMs);
    }
}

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
            // Cancelling only asks for the end. The wait keeps byte and o, both on this stack,
            // alive until the system has finished with them.
            GetOverlappedResult(port, &o, &n, TRUE);
            return -3;
        }
        GetOverlappedResult(port, &o, &n, FALSE);
    }
    return n == 1 ? byte : -4;
}

bool BareGreet(HANDLE port, int* values8, int* values16) {
    // Without 0xDA in reply to 0xD6 the greeting stops here, and the callers' counts stay
    // untouched.
    if (BareExchange(port, 0xD6) != 0xDA) return false;
    BareExchange(port, 0x02);
    int n = BareExchange(port, 0x64);
    if (n >= 2 && n <= 30)
        for (int i = 0; i < n; ++i) BareExchange(port, 0x64);
    int counts[4] = {};
    // Five answers are fetched but four kept: the fifth has to be taken off the line before the
    // next request.
    for (int i = 0; i < 5; ++i) {
        int count = BareExchange(port, 0x01);
        if (i < 4) counts[i] = count & 0xFF;
    }
    int p8 = counts[0], p16 = counts[1];
    // With p8 = 2 and p16 = 1 this makes 8 requests. The loop below then makes 4: one each for
    // rows 0 and 1, two for row 2.
    for (int i = 0; i < 2 * p8 + 4 * p16; ++i) BareExchange(port, 0x64);
    for (int row = 0; row < ((p8 + p16) & 0xFF); ++row) {
        BareExchange(port, BYTE(row));
        if (row >= p8) BareExchange(port, 0x64);
    }
    if (values8) *values8 = counts[2];
    if (values16) *values16 = counts[3];
    return true;
}

// One ExchangeOnce whose wait for the answer begins only after update() has run: the request is
// on the line first, so the order of requests stays as it is. Limits as in ExchangeOnce.
static int OverlappedExchangeOnce(BYTE command, const std::function<void()>& update) {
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
    // Saved before update(), whose own system calls may overwrite the thread's last error.
    DWORD error = done ? 0 : GetLastError();
    update();
    if (!done) {
        // The 200 ms start only after update() returns, so a slow cell update does not use up the
        // device's time to answer.
        if (error != ERROR_IO_PENDING || WaitForSingleObject(portHandle, 200) != WAIT_OBJECT_0) {
            CancelIo(portHandle);
            GetOverlappedResult(portHandle, &o, &n, TRUE);
            return -3;
        }
        GetOverlappedResult(portHandle, &o, &n, FALSE);
    }
    return n == 1 ? byte : -4;
}

// The time is checked between passes over the table, so the last pass is completed even if it ends
// after ms. One-byte rows come first, then the two-byte ones.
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
            // Row 0 asks with 0x2D. Row 55 would give 0x64, the request for a second byte, so a
            // shape must stay below that many rows.
            BYTE command = BYTE(0x2D + row);
            bool wide = row >= s.count8;
            if (loop == Loop::bare) {
                BareExchange(port, command);
                if (wide) BareExchange(port, 0x64);
            } else if (loop == Loop::program) {
                SetCell(table, 1, row, wide ? Exchange16(command) : Exchange(command));
            } else {
                int value = OverlappedExchangeOnce(command, flush);
                // The second try goes without flush, which has already shown the previous row
                // during the first.
                if (value == noAnswer || value == readIncomplete) value = ExchangeOnce(command);
                if (value >= 0 && wide) {
                    int low = Exchange(0x64);
                    // The high byte comes first: 0x12 then 0x34 give 18 * 256 + 52 = 4660. A
                    // failed second half replaces the whole value with its error.
                    value = low < 0 ? low : value * 256 + low;
                }
                pendingRow = row;
                pendingValue = value;
            }
        }
    }
    // The last value has no following exchange to be shown in, so it is sent here.
    flush();
}

bool ChangePortTo(HWND dialog, int index) {
    HWND box = GetDlgItem(dialog, IDC_PORTS);
    int count = int(SendMessageW(box, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        // Entries are matched by their item data, the port index, because their position in the
        // list may differ from it.
        if (int(SendMessageW(box, CB_GETITEMDATA, i, 0)) != index) continue;
        SendMessageW(box, CB_SETCURSEL, i, 0);
        // CB_SETCURSEL does not notify the parent, so the dialog learns of the pick only through
        // this message.
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_PORTS, CBN_SELCHANGE), LPARAM(box));
        return true;
    }
    return false;
}

double ThreadCpuMs(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    if (!thread || !GetThreadTimes(thread, &created, &exited, &kernel, &user)) return NAN;
    // FILETIME counts in units of 100 ns, 10,000 to the millisecond.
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

static std::string Normal(std::string text) {
    for (char& c : text) c = c == '/' ? '\\' : char(tolower((unsigned char)c));
    size_t colon = text.find(":\\");
    return colon == 1 ? text.substr(2) : text;
}

int UnixPid(const std::wstring& text) {
    // Each wide character is narrowed to one char, so the search text should be plain ASCII.
    std::string wanted = Normal(std::string(text.begin(), text.end()));
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L"Z:\\proc\\*", &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    int pid = 0;
    do {
        int candidate = _wtoi(found.cFileName);
        // _wtoi gives 0 for names that do not start with a number, which skips the entries of
        // /proc that are not processes.
        if (candidate <= 0) continue;
        std::string line = ReadWhole(std::wstring(L"Z:\\proc\\") + found.cFileName + L"\\cmdline");
        // The arguments in cmdline are separated by NULs; as spaces they can match a search text
        // that spans several arguments.
        for (char& c : line)
            if (!c) c = ' ';
        if (Normal(line).find(wanted) != std::string::npos) pid = std::max(pid, candidate);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return pid;
}

// Clock ticks of 10 ms.
double UnixCpuMs(int pid) {
    std::string stat = ReadWhole(L"Z:\\proc\\" + std::to_wstring(pid) + L"\\stat");
    // The command stands in parentheses and may itself hold spaces or a ')', so fields are counted
    // from the last one.
    size_t close = stat.rfind(')');
    if (!pid || close == std::string::npos) return NAN;
    unsigned long long utime = 0, stime = 0;
    // Fields after the command: state, then 10 numbers, then utime and stime.
    if (sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
               &stime) != 2)
        return NAN;
    return double(utime + stime) * 10.0;
}

long StatusKb(int pid, const char* key) {
    std::string status = ReadWhole(L"Z:\\proc\\" + std::to_wstring(pid) + L"\\status");
    size_t at = status.find(key);
    if (!pid || at == std::string::npos) return -1;
    // atol skips the blanks after the key and stops before "kB", so key should include its colon.
    return atol(status.c_str() + at + strlen(key));
}

} // namespace bench
