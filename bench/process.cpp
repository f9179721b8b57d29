// quarn-bench stage C: the shipped quarn.exe as a process, as users run it, against the bare loop
// as a process of its own; the device, on the other end of the cable, is quarn-sim.exe as a process
// (figures 2 and 5 at line timing), a tight loop outside Wine (instant_device.py: figures 2 and 5
// without line timing) or the simulator inside this process. Polling rates, CPU counted with the Wine
// server's share, size, and the footprint across a soak with port changes.
#include <windows.h>
#include <dbt.h>
#include <psapi.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "bench.h"
#include "portreg.h"
#include "store/records.h"
#include "support/child_process.h"
#include "support/counters.h"

namespace bench {

// The pauses of this stage. quarn.exe and the devices are other processes, so each pause gives
// them the time a step of theirs takes, named for that step.
const DWORD settleMs = 300;        // polling has begun: the connection's start-up is behind it
const DWORD parkMs = 400;          // quarn.exe's port change to the idle device is over
const DWORD silentSettleMs = 1000; // a device fell silent: the answered exchanges are past
const DWORD soakStepMs = 3000;     // the soak's time on one port
const DWORD changeSettleMs = 1000; // a port change's stop and start are over
const DWORD lostSettleMs = 2000;   // past the failed exchange, into the wait for the port

// PrivateUsage, and PagefileUsage (Wine reports PrivateUsage of another process as 0).
std::pair<long long, long long> PrivateBytes(HANDLE process) {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters))
        return {-1, -1};
    return {(long long)counters.PrivateUsage, (long long)counters.PagefileUsage};
}

struct Footprint {
    long handles, threads;
    std::pair<long long, long long> privateBytes; // PrivateUsage, PagefileUsage
    long rssAnonKb;
};

Footprint Measure(const support::ChildProcess& process, int unixPid) {
    return {support::HandleCount(process.Id()), support::ThreadCount(process.Id()),
            PrivateBytes(process.Handle()), StatusKb(unixPid, "RssAnon:")};
}

struct FindDialog {
    DWORD pid;
    HWND found;
};

HWND ProcessDialog(DWORD pid, int timeoutMs) {
    FindDialog find{pid, nullptr};
    support::WaitUntil(
        [&] {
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
            return find.found != nullptr;
        },
        timeoutMs);
    return find.found;
}

// The device of figures 2 and 5: quarn-sim.exe as a process of its own on COM21 or COM22, so that
// neither the measured process nor this one carries it; what it was asked comes from its log.
// With --device-prefix it runs in a Wine prefix of its own, so that the Wine server counted for
// the measured process does not serve it too. A Windows process cannot place a child in another
// prefix; a Unix shell (which Wine starts like any program) can.
struct DeviceProcess {
    int port = 0;                  // 0: COM21, 1: COM22
    support::ChildProcess process; // in this prefix
    int unixPid = 0;               // in the device prefix
    std::wstring log;
    long long offset = 0; // where the log of the current window starts
};

std::wstring BesideBench(const wchar_t* relative) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    for (int up = 0; up < 2; ++up) p = p.substr(0, p.find_last_of(L"\\/"));
    return p + relative;
}

std::wstring DefaultProgram() {
    return BesideBench(L"\\quarn.exe");
}

// Gone, or ended and not yet reaped.
bool UnixProcessEnded(int pid) {
    std::string stat = ReadWhole(L"Z:\\proc\\" + std::to_wstring(pid) + L"\\stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// Runs a command line in /bin/sh, detached: Wine gives no handle for a Unix process.
bool Shell(const std::wstring& script) {
    support::ChildProcess shell;
    if (!shell.Start(L"Z:\\bin\\sh -c \"" + script + L"\"", L"Z:\\bin\\sh")) return false;
    shell.LetGo();
    return true;
}

void StopDevice(DeviceProcess& d) {
    if (d.unixPid) {
        int pid = d.unixPid;
        d.unixPid = 0;
        if (!Shell(L"kill -KILL " + std::to_wstring(pid))) return;
        support::WaitUntil([&] { return UnixProcessEnded(pid); }, 5000);
        return;
    }
    d.process.End(0);
}

// Starts a Unix command as the device; its Unix process id comes back through a file the shell
// writes before it becomes the device (exec keeps the id).
bool StartUnixDevice(DeviceProcess& d, const std::wstring& unixBase, const std::wstring& command,
                     const std::wstring& output) {
    std::wstring pidFile = L"Z:" + unixBase + L".pid";
    DeleteFileW(pidFile.c_str());
    std::wstring script = L"echo $$ >'" + unixBase + L".pid.new' && mv '" + unixBase + L".pid.new' '" +
                          unixBase + L".pid' && exec " + command + L" >>'" + output + L"' 2>&1 </dev/null";
    if (!Shell(script)) return false;
    return support::WaitUntil([&] { return (d.unixPid = atoi(ReadWhole(pidFile).c_str())) != 0; }, 10000);
}

// quarn-sim.exe with these arguments in the device prefix.
bool StartInDevicePrefix(DeviceProcess& d, const std::wstring& unixBase, const std::wstring& arguments) {
    const std::wstring& prefix = options.devicePrefix;
    return StartUnixDevice(d, unixBase, L"env WINEPREFIX='" + prefix + L"' wine " + arguments,
                           prefix + L"/devices.log");
}

// A Windows path on drive Z: as the Unix path it is; empty for any other.
std::wstring UnixPath(std::wstring path) {
    if (path.size() < 3 || (path[0] != L'Z' && path[0] != L'z') || path[1] != L':') return L"";
    for (wchar_t& c : path)
        if (c == L'\\') c = L'/';
    return path.substr(2);
}

// The profile as a file the devices read; false when it cannot be written.
bool WriteProfileFile(const std::wstring& path, const sim::Profile& profile) {
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) return false;
    std::string text = sim::ProfileText(profile);
    bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && written;
}

// A device serves once its log exists.
bool WaitForLog(const DeviceProcess& d) {
    return support::WaitUntil([&] { return GetFileAttributesW(d.log.c_str()) != INVALID_FILE_ATTRIBUTES; },
                              10000);
}

// The instant device: the protocol in a tight loop of its own (instant_device.py) on the cable's
// device end, outside Wine, so that the device's own time hides as little of the measured
// process's overhead as the machine allows. False when it cannot run here (then quarn-sim.exe
// serves instead).
bool StartInstantDevice(DeviceProcess& d, const std::wstring& name, const sim::Profile& profile) {
    wchar_t rig[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"QUARN_RIG", rig, MAX_PATH);
    std::wstring script = UnixPath(BesideBench(L"\\bench\\instant_device.py"));
    if (length == 0 || length >= MAX_PATH || script.empty()) return false;
    std::wstring unixBase = std::wstring(rig) + L"/" + name + L"-instant";
    std::wstring base = L"Z:" + unixBase;
    for (wchar_t& c : base)
        if (c == L'/') c = L'\\';
    if (!WriteProfileFile(base + L".txt", profile)) return false;
    d.log = base + L".log";
    DeleteFileW(d.log.c_str());
    d.offset = 0;
    std::wstring cable = std::wstring(rig) + L"/cable/com2" + std::to_wstring(d.port + 1);
    if (!StartUnixDevice(d, unixBase,
                         L"python3 '" + script + L"' '" + cable + L"' '" + unixBase + L".txt' '" + unixBase +
                             L".log'",
                         unixBase + L".out"))
        return false;
    return WaitForLog(d);
}

// (Re)starts the device at power-on with the profile; false when it does not come up.
bool StartDevice(DeviceProcess& d, const sim::Profile& profile, bool lineTiming) {
    StopDevice(d);
    std::wstring name = L"quarn-bench-com2" + std::to_wstring(d.port + 1);
    if (!lineTiming) {
        if (StartInstantDevice(d, name, profile)) return true;
        StopDevice(d);
        static bool told = false;
        if (!told)
            Note("the instant device did not start (see its .out in the rig): quarn-sim.exe serves instead");
        told = true;
    }
    std::wstring unixBase, base;
    if (!options.devicePrefix.empty()) {
        // Where both prefixes see the files: their drive Z: is the Unix root.
        unixBase = options.devicePrefix + L"/" + name;
        base = L"Z:" + unixBase;
    } else {
        wchar_t temp[MAX_PATH];
        DWORD n = GetTempPathW(MAX_PATH, temp);
        if (!n || n >= MAX_PATH) return false;
        base = std::wstring(temp) + name;
    }
    std::wstring profilePath = base + L".txt";
    d.log = base + L".log";
    if (!WriteProfileFile(profilePath, profile)) return false;
    DeleteFileW(d.log.c_str());
    d.offset = 0;
    std::wstring program = BesideBench(L"\\sim\\quarn-sim.exe");
    std::wstring port = L"COM2" + std::to_wstring(d.port + 1);
    std::wstring timing = lineTiming ? L" --line-timing" : L"";
    if (!options.devicePrefix.empty()) {
        if (!StartInDevicePrefix(d, unixBase,
                                 L"'" + program + L"' " + port + L" --profile '" + profilePath +
                                     L"' --log '" + d.log + L"'" + timing))
            return false;
    } else {
        if (!d.process.Start(L"\"" + program + L"\" " + port + L" --profile \"" + profilePath +
                                 L"\" --log \"" + d.log + L"\"" + timing,
                             program))
            return false;
    }
    return WaitForLog(d);
}

// The log from the start of the window on, as entries (without the answers' times).
std::vector<sim::LogEntry> DeviceLog(const DeviceProcess& d, long long* end = nullptr) {
    std::vector<sim::LogEntry> log;
    FILE* f = _wfopen(d.log.c_str(), L"rb");
    if (!f) return log;
    _fseeki64(f, d.offset, SEEK_SET);
    char line[200];
    while (fgets(line, sizeof line, f)) {
        sim::LogEntry e;
        unsigned request = 0;
        char answer[16], what[16], phase[16];
        if (sscanf(line, "%lf 0x%x -> %15s %15s %15s", &e.ms, &request, answer, what, phase) != 5) continue;
        e.request = uint8_t(request);
        e.answer = strcmp(answer, "none") ? int(strtol(answer, nullptr, 16)) : -1;
        e.what = strcmp(what, "answered") ? sim::LogEntry::ignored : sim::LogEntry::answered;
        e.phase = strcmp(phase, "polling") ? sim::Phase::powerOn : sim::Phase::polling;
        log.push_back(e);
    }
    if (end) *end = _ftelli64(f);
    fclose(f);
    return log;
}

void ClearDeviceLog(DeviceProcess& d) {
    DeviceLog(d, &d.offset);
}

bool WaitForPolling(DeviceProcess& d, int timeoutMs) {
    return support::WaitUntil(
        [&] {
            std::vector<sim::LogEntry> log = DeviceLog(d);
            return !log.empty() && log.back().phase == sim::Phase::polling;
        },
        timeoutMs);
}

int DeviceUnixPid(const DeviceProcess& d) {
    if (d.unixPid) return d.unixPid;
    return UnixPid(L"quarn-sim.exe COM2" + std::to_wstring(d.port + 1));
}

// What one side (the program or the bare loop) cost over a window: the values the device gave,
// and the CPU time of its process and of the Wine server meanwhile, in ms. Beside it, what should
// be idle meanwhile: the device (in its own prefix when there is one), this process (asleep), and
// the other measured process when one is parked.
struct Cost {
    double rate = 0;
    long values = 0;
    double ms = 0;
    double processCpu = NAN;
    double serverCpu = NAN;
    double deviceCpu = NAN;
    double benchCpu = NAN;
    double parkedCpu = NAN;
    double Total() const { return processCpu + serverCpu; }
    double PerValue() const { return values > 0 ? Total() / double(values) : NAN; }
};

Cost MeasureWindow(DeviceProcess& device, int unixPid, double ms, int parkedPid = 0) {
    Cost cost;
    int devicePid = DeviceUnixPid(device);
    ClearDeviceLog(device);
    // The Wine server's readings closest around the window: it opens the /proc files read here.
    double deviceBefore = UnixCpuMs(devicePid), parked = UnixCpuMs(parkedPid);
    double bench = ProcessCpuMs(GetCurrentProcess()), process = UnixCpuMs(unixPid);
    double server = UnixCpuMs(options.wineserverPid), start = NowMs();
    Sleep(DWORD(ms));
    cost.ms = NowMs() - start;
    cost.serverCpu = UnixCpuMs(options.wineserverPid) - server;
    cost.processCpu = UnixCpuMs(unixPid) - process;
    cost.benchCpu = ProcessCpuMs(GetCurrentProcess()) - bench;
    cost.parkedCpu = UnixCpuMs(parkedPid) - parked;
    cost.deviceCpu = UnixCpuMs(devicePid) - deviceBefore;
    std::vector<sim::LogEntry> log = DeviceLog(device);
    cost.rate = PolledRate(log);
    cost.values = PolledValues(log);
    return cost;
}

// The bare loop as a process of its own, polling the device; quarn.exe is parked meanwhile.
Cost BareProcessCost(DeviceProcess& device, double ms, int parkedPid) {
    Cost cost;
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (!n || n >= MAX_PATH) return cost;
    double seconds = ms / 1000 + 4;
    support::ChildProcess loop;
    if (!loop.Start(L"\"" + std::wstring(self) + L"\" --bare-loop " + std::to_wstring(device.port) +
                        L" --seconds " + std::to_wstring(int(seconds)),
                    self))
        return cost;
    if (WaitForPolling(device, 10000)) {
        Sleep(settleMs);
        cost = MeasureWindow(device,
                             UnixPid(std::wstring(self) + L" --bare-loop " + std::to_wstring(device.port)),
                             ms, parkedPid);
    }
    loop.Wait(int(seconds * 1000) + 10000);
    loop.End(1);
    return cost;
}

std::string Shares(const Cost& c) {
    return Format("%.1f %% + Wine server %.1f %% = %.1f %%", c.processCpu / c.ms * 100,
                  c.serverCpu / c.ms * 100, c.Total() / c.ms * 100);
}

// Figures 2 and 5 as users see them: quarn.exe and the bare loop take turns, each as a process,
// against the same device process with the same profile. While the bare loop runs, quarn.exe is
// parked on the other port with a device that reports no values (its worker then waits for its
// stop), and this process sleeps through each window, so that this prefix's Wine server serves the
// measured process alone when the devices run in a prefix of their own (--device-prefix). The
// devices of this process leave the cables meanwhile.
// The measured pairs of one kind of run: the bare loop's window, then quarn.exe's.
struct Pairs {
    std::vector<double> rates, bareRates, ratios, perValue, barePerValue;
    Cost program, bare; // the last pair's
};

// One pair: quarn.exe parked on an idle device while the bare loop runs on the other cable, then
// quarn.exe on that cable against the device at power-on again.
static void MeasurePair(HWND dialog, int* port, int unixPid, DeviceProcess sims[2],
                        const sim::Profile& profile, bool timing, Pairs* pairs) {
    static const sim::Profile idle = sim::ShapedProfile("Idle", 0, 0, 0, 0);
    double window = std::max(options.windowSeconds, 4.0) * 1000;
    if (!StartDevice(sims[1 - *port], idle, true)) return;
    *port = 1 - *port;
    ChangePortTo(dialog, *port);
    Sleep(parkMs);
    DeviceProcess& device = sims[1 - *port];
    if (!StartDevice(device, profile, timing)) return;
    Cost bare = BareProcessCost(device, window, unixPid);
    if (!StartDevice(device, profile, timing)) return;
    *port = 1 - *port;
    ChangePortTo(dialog, *port);
    if (!WaitForPolling(device, 10000)) return;
    Sleep(settleMs);
    Cost program = MeasureWindow(device, unixPid, window);
    pairs->program = program;
    pairs->bare = bare;
    if (bare.rate <= 0 || program.rate <= 0) return;
    pairs->rates.push_back(program.rate);
    pairs->bareRates.push_back(bare.rate);
    pairs->ratios.push_back(program.rate / bare.rate);
    pairs->perValue.push_back(program.PerValue());
    pairs->barePerValue.push_back(bare.PerValue());
}

// Figures 2 and 5 of one kind of run, with notes where a goal was missed.
static void PairFigures(const Pairs& pairs, bool timing, bool changing) {
    const std::vector<double>&rates = pairs.rates, &bareRates = pairs.bareRates, &ratios = pairs.ratios,
          &perValue = pairs.perValue, &barePerValue = pairs.barePerValue;
    const Cost &program = pairs.program, &bare = pairs.bare;
    const char* values = changing ? "every value changing each round" : "values holding still";
    const char* how = timing ? "line timing" : "instant device";
    if (ratios.empty()) {
        Figure("2", Format("polling, %s, %s: no pair of runs measured", values, how));
        return;
    }
    double ratio = Quantile(ratios, 0.5);
    std::string spread = Format("p50 of %zu pairs %.3f (%.3f..%.3f)", ratios.size(), ratio,
                                Quantile(ratios, 0), Quantile(ratios, 1));
    // The goals: the rate as a share of the bare loop's; CPU per value as a multiple of
    // the bare loop's, at line timing only.
    const double rateGoal = timing ? 0.99 : 0.95;
    const bool rateMet = ratio >= rateGoal;
    const double cpuGoal = changing ? 1.5 : 1.1;
    std::string limit = timing ? Format("; line limit %.1f/s", LineLimit(displayShape)) : "";
    Figure("2",
           Format("polling as users run it, %s, %s, %s: quarn.exe %.1f values/s, bare loop process "
                  "%.1f/s, %s of bare%s",
                  displayShape.name, values, how, Quantile(rates, 0.5), Quantile(bareRates, 0.5),
                  spread.c_str(), limit.c_str()),
           Format(">= %g of bare", rateGoal).c_str(), rateMet,
           Format("rate, %s, %s: %.3f of bare, goal >= %g", how, values, ratio, rateGoal));
    double cost = Quantile(perValue, 0.5) / Quantile(barePerValue, 0.5);
    const bool cpuMet = cost <= cpuGoal;
    // Each pair's own multiple: on a machine shared with other work they spread widely.
    std::string each;
    for (size_t i = 0; i < perValue.size(); ++i)
        each += Format("%s%.2fx", i ? " " : "", perValue[i] / barePerValue[i]);
    std::string text =
        Format("CPU per value, %s, %s: quarn.exe %s of one core at %.1f values/s; bare loop process %s "
               "at %.1f/s (the last pair); per value %.3f ms against %.3f ms (p50 of %zu; the pairs %s): "
               "%.2fx the bare loop's",
               values, how, Shares(program).c_str(), program.rate, Shares(bare).c_str(), bare.rate,
               Quantile(perValue, 0.5), Quantile(barePerValue, 0.5), perValue.size(), each.c_str(), cost);
    if (!timing)
        Figure("5", text);
    else
        Figure("5", text, Format("at most %.1fx", cpuGoal).c_str(), cpuMet,
               Format("CPU per value, %s, %s: %.2fx, goal at most %.1fx", how, values, cost, cpuGoal));
    Note(Format("not counted: the device process %.1f %% with quarn.exe, %.1f %% with the bare loop (%s); "
                "this benchmark's process, asleep, %.1f %% and %.1f %%; quarn.exe parked while the bare "
                "loop ran %.1f %%",
                program.deviceCpu / program.ms * 100, bare.deviceCpu / bare.ms * 100,
                options.devicePrefix.empty() ? "in the measured prefix: the Wine server's share includes "
                                               "the device's"
                                             : "in a prefix of its own, with its own Wine server",
                program.benchCpu / program.ms * 100, bare.benchCpu / bare.ms * 100,
                bare.parkedCpu / bare.ms * 100));
    if (timing && !cpuMet)
        Note(Format("over the bare loop per value in the last pair: quarn.exe's own %.3f ms, the Wine "
                    "server's %.3f ms",
                    program.processCpu / double(program.values) - bare.processCpu / double(bare.values),
                    program.serverCpu / double(program.values) - bare.serverCpu / double(bare.values)));
    if (!rateMet)
        Note(Format("quarn.exe's CPU per value beside the bare loop's in the last pair: %.3f ms against "
                    "%.3f ms of its own, %.3f ms against %.3f ms of the Wine server",
                    program.processCpu / double(program.values), bare.processCpu / double(bare.values),
                    program.serverCpu / double(program.values), bare.serverCpu / double(bare.values)));
}

void ShippedAgainstBare(HWND dialog, int* port, int unixPid) {
    if (!options.wineserverPid)
        Note("the Wine server's process is not known (--wineserver-pid): CPU without its share");
    if (options.devicePrefix.empty())
        Note("the device processes run in this prefix (no --device-prefix): its Wine server's share counted "
             "for the measured process includes the device's");
    devices[0]->Stop();
    devices[1]->Stop();
    DeviceProcess sims[2];
    sims[1].port = 1;
    for (int timing = 1; timing >= 0; --timing)
        for (int changing = 1; changing >= 0; --changing) {
            sim::Profile profile = DisplayProfile(changing == 1);
            Pairs pairs;
            for (int r = 0; r < options.repeats; ++r)
                MeasurePair(dialog, port, unixPid, sims, profile, timing == 1, &pairs);
            PairFigures(pairs, timing == 1, changing == 1);
        }
    // The program leaves the device processes for this process's devices again.
    StopDevice(sims[0]);
    StopDevice(sims[1]);
    devices[0]->Start(L"COM21");
    devices[1]->Start(L"COM22");
}

// Ends the socat that holds the rig's cable programEnd <-> deviceEnd (com1, com21): its pty pair goes, as a
// pulled USB adapter's port does. What failed, or null.
static const char* EndCable(const wchar_t* programEnd, const wchar_t* deviceEnd) {
    wchar_t rig[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"QUARN_RIG", rig, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return "QUARN_RIG does not name the rig";
    std::wstring cable = std::wstring(rig) + L"/cable/";
    int socat = UnixPid(L"socat PTY,raw,echo=0,link=" + cable + programEnd + L" ");
    if (!socat) return "no socat holds the cable";
    if (!Shell(L"kill -TERM " + std::to_wstring(socat))) return "kill could not be started";
    // socat takes its links away as it ends. The far end's is watched: a file named com1 to com9
    // is the COM port itself, in any folder.
    std::wstring farLink = L"Z:" + cable + deviceEnd;
    for (wchar_t& c : farLink)
        if (c == L'/') c = L'\\';
    if (!support::WaitUntil([&] { return GetFileAttributesW(farLink.c_str()) == INVALID_FILE_ATTRIBUTES; },
                            10000))
        return "the cable's socat did not end";
    return nullptr;
}

// quarn.exe changes to the other port, whose device starts afresh.
static void ChangePort(HWND dialog, int* port) {
    *port = 1 - *port;
    devices[*port]->Reset();
    ChangePortTo(dialog, *port);
}

// The process as a whole over ms: the Unix figure counts every thread of it; the Wine server's
// share beside it (NAN when the server is not known). Shares of one core.
struct Share {
    double process = NAN, server = NAN;
    double Total() const { return process + (std::isnan(server) ? 0 : server); }
};
static Share CpuShare(int unixPid, double ms) {
    double before = UnixCpuMs(unixPid), server = UnixCpuMs(options.wineserverPid), t = NowMs();
    Sleep(DWORD(ms));
    double wall = NowMs() - t;
    return {(UnixCpuMs(unixPid) - before) / wall, (UnixCpuMs(options.wineserverPid) - server) / wall};
}

// Figure 5: quarn.exe polling a silent device; then a device that answers again.
static Share SilentDeviceFigure(HWND dialog, int* port, int unixPid) {
    sim::Faults silent = MakeFaults(true);
    silent.silent = true;
    devices[0]->SetFaults(silent);
    Sleep(silentSettleMs);
    Share quiet = CpuShare(unixPid, 6000);
    devices[0]->SetFaults(MakeFaults(true));
    Figure(
        "5",
        Format(
            "quarn.exe polling a silent device (default profile): %.2f %% of one core, Wine server %.2f %%",
            quiet.process * 100, quiet.server * 100),
        "silent < 2 %", quiet.Total() < 0.02);
    // Back to a device that answers, through a fresh connection.
    ChangePort(dialog, port);
    ChangePort(dialog, port);
    return quiet;
}

// Figure 6: the footprint across a soak of port changes, against the footprint after its first
// part (a minute at most), with a sample every minute: a plateau and a steady leak look alike at
// two points.
static void SoakFigure(HWND dialog, int* port, const support::ChildProcess& quarn, int unixPid) {
    double soakMs = options.soakMinutes * 60000;
    double baseMs = std::min(60000.0, soakMs / 2);
    double start = NowMs();
    Footprint base{}, end{};
    bool haveBase = false;
    long changes = 0;
    std::string series;
    size_t samples = 0;
    while (NowMs() - start < soakMs) {
        Sleep(soakStepMs);
        ChangePort(dialog, port);
        ++changes;
        if (!haveBase && NowMs() - start >= baseMs) {
            Sleep(changeSettleMs);
            base = Measure(quarn, unixPid);
            haveBase = true;
        }
        if (NowMs() - start >= 60000.0 * double(samples + 1)) {
            Footprint f = Measure(quarn, unixPid);
            series += Format(" %.0f:%ld/%ld/%lld/%ld", (NowMs() - start) / 60000, f.handles, f.threads,
                             f.privateBytes.second / 1024, f.rssAnonKb);
            ++samples;
        }
    }
    Sleep(changeSettleMs);
    end = Measure(quarn, unixPid);
    bool flat = end.handles <= base.handles && end.threads <= base.threads &&
                end.privateBytes <= base.privateBytes && end.rssAnonKb <= base.rssAnonKb;
    Figure("6",
           Format("footprint after %.1f min soak (%ld port changes), against after %.1f min: handles "
                  "%ld -> %ld, threads %ld -> %ld, private bytes (PrivateUsage) %lld -> %lld, "
                  "PagefileUsage %lld -> %lld, Unix RssAnon %ld -> %ld kB",
                  options.soakMinutes, changes, baseMs / 60000, base.handles, end.handles, base.threads,
                  end.threads, base.privateBytes.first, end.privateBytes.first, base.privateBytes.second,
                  end.privateBytes.second, base.rssAnonKb, end.rssAnonKb),
           "no growth", flat);
    if (!series.empty()) Note("per minute, minute:handles/threads/PagefileUsage KiB/RssAnon kB:" + series);
}

// Figure 5, last, since COM1 stays unplugged: the adapter pulled, as the system and Wine show it.
// The port leaves the Ports class first (Wine would open a COM port whose pty is gone as the
// machine's first serial port), then the cable's pty pair ends.
static void PortLostFigure(HWND dialog, int* port, int unixPid, const Share& quiet) {
    if (*port != 0) ChangePort(dialog, port);
    WaitForPhase(*devices[0], sim::Phase::polling, 10000);
    const char* failed = nullptr;
    if (!RemovePort(L"COM1")) failed = "COM1 could not be taken out of the Ports class";
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(dialog, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, SMTO_ABORTIFHUNG, 5000, &answer);
    if (!failed) failed = EndCable(L"com1", L"com21");
    if (failed) {
        Figure("5", Format("quarn.exe with its port lost: %s", failed));
        return;
    }
    // The device's end of the cable is as dead as the program's: the simulator would spin on it,
    // in this process and in the Wine server counted for quarn.exe.
    devices[0]->Stop();
    Sleep(lostSettleMs);
    Share lost = CpuShare(unixPid, 6000);
    Figure(
        "5",
        Format("quarn.exe with its port lost (the cable's pty pair ended): %.2f %% of one core, Wine server "
               "%.2f %% (silent device: %.2f %% + %.2f %%)",
               lost.process * 100, lost.server * 100, quiet.process * 100, quiet.server * 100),
        "no more than a silent device", std::isnan(quiet.Total()) ? -1 : lost.Total() <= quiet.Total());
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
    support::ChildProcess quarn;
    if (!quarn.Start(L"\"" + program + L"\"", program)) {
        Figure("6", Format("quarn.exe could not be started (error %lu)", GetLastError()));
        return;
    }
    HWND dialog = ProcessDialog(quarn.Id(), 15000);
    int unixPid = UnixPid(program);
    {
        PROCESS_MEMORY_COUNTERS_EX m{};
        m.cb = sizeof m;
        GetProcessMemoryInfo(quarn.Handle(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&m), sizeof m);
        Note(Format(
            "quarn.exe: process id %lu, Unix process %d; at start: PrivateUsage %zu, PagefileUsage %zu, "
            "WorkingSetSize %zu bytes, Unix RssAnon %ld kB",
            quarn.Id(), unixPid, m.PrivateUsage, m.PagefileUsage, m.WorkingSetSize,
            StatusKb(unixPid, "RssAnon:")));
    }
    int port = 0;
    if (!dialog) {
        Figure("6", "the dialog of quarn.exe did not come up");
    } else {
        WaitForPhase(*devices[0], sim::Phase::polling, 10000);
        if (Wanted('2') || Wanted('5')) {
            ShippedAgainstBare(dialog, &port, unixPid);
            // Back to the default device, through a fresh connection.
            devices[0]->SetProfile(sim::DefaultProfile());
            devices[1]->SetProfile(sim::SecondProfile());
            devices[0]->SetFaults(MakeFaults(true));
            devices[1]->SetFaults(MakeFaults(true));
            ChangePort(dialog, &port);
            if (port != 0) ChangePort(dialog, &port);
            WaitForPhase(*devices[0], sim::Phase::polling, 10000);
        }
        Share quiet;
        if (Wanted('5')) quiet = SilentDeviceFigure(dialog, &port, unixPid);
        if (Wanted('6')) SoakFigure(dialog, &port, quarn, unixPid);
        if (Wanted('5')) PortLostFigure(dialog, &port, unixPid, quiet);
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    }
    DWORD exitCode = quarn.Wait(15000);
    if (exitCode == STILL_ACTIVE) {
        Note("quarn.exe did not close; ended");
        quarn.End(1);
        exitCode = 1;
    }
    if (exitCode != 0) Note(Format("quarn.exe ended with exit code %lu", exitCode));
}

// The read-out's own account of its rate: rounds per second between its first and its last CSV
// line (after the header); 0 with fewer than two.
static double CsvRoundRate(const std::string& text) {
    long lines = 0, first = -1, last = -1;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
        size_t start = text.rfind("\n", at - 1);
        long ms = atol(text.c_str() + (start == std::string::npos ? 0 : start + 1));
        if (lines++ == 1) first = ms;
        last = ms;
    }
    return lines < 3 || last <= first ? 0 : double(lines - 2) * 1000 / double(last - first);
}

// The read-out's runs: it outlasts the measured window by its start, the polling's begin and
// settleMs.
const int watchRunOverS = 4;

// The measured pairs of the read-out: the bare loop's window, then quarn-read's, with the rate its
// own CSV lines give.
struct WatchPairs {
    std::vector<double> rates, bareRates, ratios, lineRates, perValue, barePerValue;
    Cost read, bare; // the last ones measured
};

// quarn-read.exe --watch for the given seconds, its output (the CSV lines) into the file csv.
static bool StartWatch(support::ChildProcess& watch, const std::wstring& readOut, const std::wstring& csv,
                       int seconds) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out =
        CreateFileW(csv.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    bool started = watch.Start(L"\"" + readOut + L"\" COM1 --watch --seconds " + std::to_wstring(seconds),
                               readOut, 0, out, out);
    CloseHandle(out);
    return started;
}

// One pair: the bare loop against the device at power-on, then quarn-read --watch against it at
// power-on again; kept when both and the CSV lines gave a rate.
static void MeasureWatchPair(DeviceProcess& device, const std::wstring& readOut, const std::wstring& csv,
                             const sim::Profile& profile, WatchPairs* pairs) {
    double window = std::max(options.windowSeconds, 4.0) * 1000;
    int seconds = int(window / 1000) + watchRunOverS;
    if (!StartDevice(device, profile, true)) return;
    pairs->bare = BareProcessCost(device, window, 0);
    if (!StartDevice(device, profile, true)) return;
    support::ChildProcess watch;
    if (!StartWatch(watch, readOut, csv, seconds)) return;
    if (WaitForPolling(device, 10000)) {
        Sleep(settleMs);
        pairs->read = MeasureWindow(device, UnixPid(readOut + L" COM1 --watch"), window);
    }
    watch.Wait(seconds * 1000 + 10000);
    watch.End(1);
    double lineRate = CsvRoundRate(ReadWhole(csv));
    const Cost &read = pairs->read, &bare = pairs->bare;
    if (bare.rate <= 0 || read.rate <= 0 || lineRate <= 0) return;
    pairs->rates.push_back(read.rate);
    pairs->bareRates.push_back(bare.rate);
    pairs->ratios.push_back(read.rate / bare.rate);
    pairs->lineRates.push_back(lineRate);
    pairs->perValue.push_back(read.PerValue());
    pairs->barePerValue.push_back(bare.PerValue());
}

// Figure 7 from the read-out's pairs: its rate against the bare loop's, then CPU per value.
static void WatchFigures(const WatchPairs& pairs) {
    const std::vector<double>&rates = pairs.rates, &bareRates = pairs.bareRates, &ratios = pairs.ratios,
          &lineRates = pairs.lineRates, &perValue = pairs.perValue, &barePerValue = pairs.barePerValue;
    const Cost &read = pairs.read, &bare = pairs.bare;
    if (ratios.empty()) {
        Figure("7", "quarn-read --watch: no pair of runs measured");
        return;
    }
    int perRound = displayShape.count8 + displayShape.count16;
    double ratio = Quantile(ratios, 0.5);
    Figure(
        "7",
        Format("quarn-read --watch as a process, %s, every value changing each round, line timing: %.1f "
               "rounds/s (%.1f values/s; its CSV lines say %.1f rounds/s), bare loop process %.1f values/s; "
               "p50 of %zu pairs %.3f (%.3f..%.3f) of bare; line limit %.1f rounds/s",
               displayShape.name, Quantile(rates, 0.5) / perRound, Quantile(rates, 0.5),
               Quantile(lineRates, 0.5), Quantile(bareRates, 0.5), ratios.size(), ratio, Quantile(ratios, 0),
               Quantile(ratios, 1), LineLimit(displayShape) / perRound),
        ">= 0.98 of bare", ratio >= 0.98);
    Figure(
        "7",
        Format("CPU per value, quarn-read --watch: %s of one core at %.1f values/s; bare loop process %s at "
               "%.1f/s; per value %.3f ms against %.3f ms (p50 of %zu): %.2fx the bare loop's",
               Shares(read).c_str(), read.rate, Shares(bare).c_str(), bare.rate, Quantile(perValue, 0.5),
               Quantile(barePerValue, 0.5), perValue.size(),
               Quantile(perValue, 0.5) / Quantile(barePerValue, 0.5)));
    Note(Format("not counted: the device process %.1f %% with quarn-read, %.1f %% with the bare loop; this "
                "benchmark's process, asleep, %.1f %% and %.1f %%",
                read.deviceCpu / read.ms * 100, bare.deviceCpu / bare.ms * 100, read.benchCpu / read.ms * 100,
                bare.benchCpu / bare.ms * 100));
}

// Figure 7: quarn-read.exe --watch as a process, as a script runs it, and the bare loop as a process,
// taking turns against the same device process at line timing with every value changing each
// round: rounds per second (from the device's log and from its own CSV lines) and CPU time, the
// Wine server's share counted beside. No quarn.exe runs meanwhile.
void StageReadOut() {
    std::wstring readOut = BesideBench(L"\\quarn-read.exe");
    if (GetFileAttributesW(readOut.c_str()) == INVALID_FILE_ATTRIBUTES) {
        Figure("7", "quarn-read.exe not found beside the benchmark");
        return;
    }
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    if (!n || n >= MAX_PATH) return;
    std::wstring csv = std::wstring(temp) + L"quarn-bench-watch.csv";
    sim::Profile profile = DisplayProfile(true);
    devices[0]->Stop();
    devices[1]->Stop();
    DeviceProcess device;
    WatchPairs pairs;
    for (int r = 0; r < options.repeats; ++r) MeasureWatchPair(device, readOut, csv, profile, &pairs);
    StopDevice(device);
    DeleteFileW(csv.c_str());
    devices[0]->Start(L"COM21");
    devices[1]->Start(L"COM22");
    WatchFigures(pairs);
}

} // namespace bench

namespace bench {

int BareLoopProcess(int port, double seconds) {
    HANDLE line = OpenBare(port);
    if (!line) {
        printf("COM%d could not be opened\n", port + 1);
        return 1;
    }
    int values8 = 0, values16 = 0;
    bool greeted = BareGreet(line, &values8, &values16);
    if (greeted && (values8 + values16) % 256) {
        Shape shape = {"", values8, values16};
        PollFor(Loop::bare, line, nullptr, shape, seconds * 1000);
    }
    CloseHandle(line);
    return greeted ? 0 : 1;
}

} // namespace bench
