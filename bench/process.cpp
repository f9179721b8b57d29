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
#include "support/counters.h"

namespace bench {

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

// The device of figures 2 and 5: quarn-sim.exe as a process of its own on COM21 or COM22, so that
// neither the measured process nor this one carries it; what it was asked comes from its log.
// With --device-prefix it runs in a Wine prefix of its own, so that the Wine server counted for
// the measured process does not serve it too. A Windows process cannot place a child in another
// prefix; a Unix shell (which Wine starts like any program) can.
struct DeviceProcess {
    int port = 0;             // 0: COM21, 1: COM22
    PROCESS_INFORMATION pi{}; // in this prefix
    int unixPid = 0;          // in the device prefix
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

// The profile file format (sim/README.md) for the constant and counting values used here.
std::string ProfileText(const sim::Profile& p) {
    std::string text = "name \"" + p.name + "\"\n";
    for (const sim::Param& q : p.params)
        text += Format("%s P min %d max %d value %d\n", q.wide ? "param16" : "param8", q.min, q.max, q.value);
    for (const sim::Value& v : p.values) {
        const char* kind = v.wide ? "value16" : "value8";
        if (v.motion.kind == sim::Motion::count)
            text += Format("%s V count value %d step %d\n", kind, v.motion.value, v.motion.step);
        else
            text += Format("%s V const %d\n", kind, v.motion.value);
    }
    return text;
}

// Gone, or ended and not yet reaped.
bool UnixProcessEnded(int pid) {
    std::string stat = ReadWhole(L"Z:\\proc\\" + std::to_wstring(pid) + L"\\stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// Runs a command line in /bin/sh, detached: Wine gives no handle for a Unix process.
bool Shell(const std::wstring& script) {
    std::wstring line = L"Z:\\bin\\sh -c \"" + script + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(L"Z:\\bin\\sh", &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &pi))
        return false;
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
    return true;
}

void StopDevice(DeviceProcess& d) {
    if (d.unixPid) {
        int pid = d.unixPid;
        d.unixPid = 0;
        if (!Shell(L"kill -KILL " + std::to_wstring(pid))) return;
        double end = NowMs() + 5000;
        while (NowMs() < end && !UnixProcessEnded(pid)) Sleep(20);
        return;
    }
    if (!d.pi.hProcess) return;
    TerminateProcess(d.pi.hProcess, 0);
    WaitForSingleObject(d.pi.hProcess, 5000);
    CloseHandle(d.pi.hThread);
    CloseHandle(d.pi.hProcess);
    d.pi = PROCESS_INFORMATION{};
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
    double end = NowMs() + 10000;
    while (NowMs() < end && !d.unixPid) {
        d.unixPid = atoi(ReadWhole(pidFile).c_str());
        if (!d.unixPid) Sleep(20);
    }
    return d.unixPid != 0;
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

// The instant device: the protocol in a tight loop of its own (instant_device.py) on the cable's
// device end, outside Wine, so that the device's own time hides as little of the measured
// process's overhead as the machine allows. False when it cannot run here (then quarn-sim.exe
// serves instead).
bool StartInstantDevice(DeviceProcess& d, const std::wstring& name, const std::string& text) {
    wchar_t rig[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"QUARN_RIG", rig, MAX_PATH);
    std::wstring script = UnixPath(BesideBench(L"\\bench\\instant_device.py"));
    if (length == 0 || length >= MAX_PATH || script.empty()) return false;
    std::wstring unixBase = std::wstring(rig) + L"/" + name + L"-instant";
    std::wstring base = L"Z:" + unixBase;
    for (wchar_t& c : base)
        if (c == L'/') c = L'\\';
    std::wstring profilePath = base + L".txt";
    FILE* f = _wfopen(profilePath.c_str(), L"wb");
    if (!f) return false;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    d.log = base + L".log";
    DeleteFileW(d.log.c_str());
    d.offset = 0;
    std::wstring cable = std::wstring(rig) + L"/cable/com2" + std::to_wstring(d.port + 1);
    if (!StartUnixDevice(d, unixBase,
                         L"python3 '" + script + L"' '" + cable + L"' '" + unixBase + L".txt' '" + unixBase +
                             L".log'",
                         unixBase + L".out"))
        return false;
    double end = NowMs() + 10000;
    while (NowMs() < end && GetFileAttributesW(d.log.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(20);
    return GetFileAttributesW(d.log.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// (Re)starts the device at power-on with the profile; false when it does not come up.
bool StartDevice(DeviceProcess& d, const sim::Profile& profile, bool lineTiming) {
    StopDevice(d);
    std::wstring name = L"quarn-bench-com2" + std::to_wstring(d.port + 1);
    if (!lineTiming) {
        if (StartInstantDevice(d, name, ProfileText(profile))) return true;
        StopDevice(d);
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
    FILE* f = _wfopen(profilePath.c_str(), L"wb");
    if (!f) return false;
    std::string text = ProfileText(profile);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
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
        std::wstring line = L"\"" + program + L"\" " + port + L" --profile \"" + profilePath +
                            L"\" --log \"" + d.log + L"\"" + timing;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &d.pi)) {
            d.pi = PROCESS_INFORMATION{};
            return false;
        }
    }
    // Serving once its log exists.
    double end = NowMs() + 10000;
    while (NowMs() < end && GetFileAttributesW(d.log.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(20);
    return GetFileAttributesW(d.log.c_str()) != INVALID_FILE_ATTRIBUTES;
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
    double end = NowMs() + timeoutMs;
    while (NowMs() < end) {
        std::vector<sim::LogEntry> log = DeviceLog(d);
        if (!log.empty() && log.back().phase == sim::Phase::polling) return true;
        Sleep(50);
    }
    return false;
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
    std::wstring line = L"\"" + std::wstring(self) + L"\" --bare-loop " + std::to_wstring(device.port) +
                        L" --seconds " + std::to_wstring(int(seconds));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &pi))
        return cost;
    if (WaitForPolling(device, 10000)) {
        Sleep(300);
        cost = MeasureWindow(device,
                             UnixPid(std::wstring(self) + L" --bare-loop " + std::to_wstring(device.port)),
                             ms, parkedPid);
    }
    if (WaitForSingleObject(pi.hProcess, DWORD(seconds * 1000) + 10000) != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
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
void ShippedAgainstBare(HWND dialog, int* port, int unixPid) {
    sim::Profile idle = sim::ShapedProfile("Idle", 0, 0, 0, 0);
    double window = std::max(options.windowSeconds, 4.0) * 1000;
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
            std::vector<double> rates, bareRates, ratios, perValue, barePerValue;
            Cost program, bare;
            for (int r = 0; r < options.repeats; ++r) {
                // Park the program on an idle device, run the bare loop on the other cable.
                if (!StartDevice(sims[1 - *port], idle, true)) continue;
                *port = 1 - *port;
                ChangePortTo(dialog, *port);
                Sleep(400);
                DeviceProcess& device = sims[1 - *port];
                if (!StartDevice(device, profile, timing == 1)) continue;
                bare = BareProcessCost(device, window, unixPid);
                // Then the program on that cable, against the device at power-on again.
                if (!StartDevice(device, profile, timing == 1)) continue;
                *port = 1 - *port;
                ChangePortTo(dialog, *port);
                if (!WaitForPolling(device, 10000)) continue;
                Sleep(300);
                program = MeasureWindow(device, unixPid, window);
                if (bare.rate <= 0 || program.rate <= 0) continue;
                rates.push_back(program.rate);
                bareRates.push_back(bare.rate);
                ratios.push_back(program.rate / bare.rate);
                perValue.push_back(program.PerValue());
                barePerValue.push_back(bare.PerValue());
            }
            const char* values = changing ? "every value changing each round" : "values holding still";
            const char* how = timing ? "line timing" : "instant device";
            if (ratios.empty()) {
                Figure("2", Format("polling, %s, %s: no pair of runs measured", values, how));
                continue;
            }
            double ratio = Quantile(ratios, 0.5);
            std::string spread = Format("p50 of %zu pairs %.3f (%.3f..%.3f)", ratios.size(), ratio,
                                        Quantile(ratios, 0), Quantile(ratios, 1));
            double limit = LineLimit(displayShape);
            if (timing)
                Figure(
                    "2",
                    Format("polling as users run it, %s, %s, %s: quarn.exe %.1f values/s, bare loop process "
                           "%.1f/s, %s of bare; line limit %.1f/s",
                           displayShape.name, values, how, Quantile(rates, 0.5), Quantile(bareRates, 0.5),
                           spread.c_str(), limit),
                    ">= 0.99 of bare", ratio >= 0.99);
            else
                Figure(
                    "2",
                    Format("polling as users run it, %s, %s, %s: quarn.exe %.1f values/s, bare loop process "
                           "%.1f/s, %s of bare",
                           displayShape.name, values, how, Quantile(rates, 0.5), Quantile(bareRates, 0.5),
                           spread.c_str()),
                    ">= 0.9 of bare", ratio >= 0.9);
            double cost = Quantile(perValue, 0.5) / Quantile(barePerValue, 0.5);
            std::string text = Format(
                "CPU per value, %s, %s: quarn.exe %s of one core at %.1f values/s; bare loop process %s "
                "at %.1f/s; per value %.3f ms against %.3f ms (p50 of %zu): %.2fx the bare loop's",
                values, how, Shares(program).c_str(), program.rate, Shares(bare).c_str(), bare.rate,
                Quantile(perValue, 0.5), Quantile(barePerValue, 0.5), perValue.size(), cost);
            if (!timing)
                Figure("5", text);
            else if (changing)
                Figure("5", text, "at most 1.5x", cost <= 1.5);
            else
                Figure("5", text, "about 1.1x (at most 1.2x)", cost <= 1.2);
            Note(Format(
                "not counted: the device process %.1f %% with quarn.exe, %.1f %% with the bare loop (%s); "
                "this benchmark's process, asleep, %.1f %% and %.1f %%; quarn.exe parked while the bare "
                "loop ran %.1f %%",
                program.deviceCpu / program.ms * 100, bare.deviceCpu / bare.ms * 100,
                options.devicePrefix.empty() ? "in the measured prefix: the Wine server's share includes "
                                               "the device's"
                                             : "in a prefix of its own, with its own Wine server",
                program.benchCpu / program.ms * 100, bare.benchCpu / bare.ms * 100,
                bare.parkedCpu / bare.ms * 100));
            if (timing && !(cost <= (changing ? 1.5 : 1.2)))
                Note(Format(
                    "over the bare loop per value: quarn.exe's own %.3f ms, the Wine server's %.3f ms",
                    program.processCpu / double(program.values) - bare.processCpu / double(bare.values),
                    program.serverCpu / double(program.values) - bare.serverCpu / double(bare.values)));
            if (!(ratio >= (timing ? 0.99 : 0.9)))
                Note(Format(
                    "quarn.exe's CPU per value beside the bare loop's: %.3f ms against %.3f ms of its own, "
                    "%.3f ms against %.3f ms of the Wine server",
                    program.processCpu / double(program.values), bare.processCpu / double(bare.values),
                    program.serverCpu / double(program.values), bare.serverCpu / double(bare.values)));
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
        if (Wanted('2') || Wanted('5')) {
            ShippedAgainstBare(dialog, &port, unixPid);
            // Back to the default device, through a fresh connection.
            devices[0]->SetProfile(sim::DefaultProfile());
            devices[1]->SetProfile(sim::SecondProfile());
            devices[0]->SetFaults(MakeFaults(true));
            devices[1]->SetFaults(MakeFaults(true));
            if (port != 0)
                change();
            else {
                change();
                change();
            }
            WaitForPhase(*devices[0], sim::Phase::polling, 10000);
        }
        // The process as a whole: the Unix figure counts every thread of it; the Wine server's
        // share beside it.
        auto share = [&](double ms) {
            double before = UnixCpuMs(unixPid), server = UnixCpuMs(options.wineserverPid), t = NowMs();
            Sleep(DWORD(ms));
            double wall = NowMs() - t;
            return std::make_pair((UnixCpuMs(unixPid) - before) / wall,
                                  (UnixCpuMs(options.wineserverPid) - server) / wall);
        };
        auto total = [](std::pair<double, double> cpu) {
            return cpu.first + (std::isnan(cpu.second) ? 0 : cpu.second);
        };
        std::pair<double, double> quiet = {NAN, NAN};
        if (Wanted('5')) {
            sim::Faults silent = MakeFaults(true);
            silent.silent = true;
            devices[0]->SetFaults(silent);
            Sleep(1000);
            quiet = share(6000);
            devices[0]->SetFaults(MakeFaults(true));
            Figure(
                "5",
                Format(
                    "quarn.exe polling a silent device (default profile): %.2f %% of one core, Wine server "
                    "%.2f %%",
                    quiet.first * 100, quiet.second * 100),
                "silent < 2 %", total(quiet) < 0.02);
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
        // Last, since COM1 stays unplugged: the adapter pulled, as the system and Wine show it. The
        // port leaves the Ports class first (Wine would open a COM port whose pty is gone as the
        // machine's first serial port), then the cable's pty pair ends.
        if (Wanted('5')) {
            if (port != 0) change();
            WaitForPhase(*devices[0], sim::Phase::polling, 10000);
            const char* failed = nullptr;
            if (!RemovePort(L"COM1")) failed = "COM1 could not be taken out of the Ports class";
            DWORD_PTR answer = 0;
            SendMessageTimeoutW(dialog, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, SMTO_ABORTIFHUNG, 5000,
                                &answer);
            if (!failed) failed = EndCable(L"com1", L"com21");
            if (failed) {
                Figure("5", Format("quarn.exe with its port lost: %s", failed));
            } else {
                // The device's end of the cable is as dead as the program's: the simulator would
                // spin on it, in this process and in the Wine server counted for quarn.exe.
                devices[0]->Stop();
                Sleep(2000); // past the failed exchange, into the wait for the port
                auto lost = share(6000);
                Figure(
                    "5",
                    Format("quarn.exe with its port lost (the cable's pty pair ended): %.2f %% of one core, "
                           "Wine server %.2f %% (silent device: %.2f %% + %.2f %%)",
                           lost.first * 100, lost.second * 100, quiet.first * 100, quiet.second * 100),
                    "no more than a silent device",
                    std::isnan(total(quiet)) ? -1 : total(lost) <= total(quiet));
            }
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
    double window = std::max(options.windowSeconds, 4.0) * 1000;
    int seconds = int(window / 1000) + 4;
    sim::Profile profile = DisplayProfile(true);
    int perRound = displayShape.count8 + displayShape.count16;
    devices[0]->Stop();
    devices[1]->Stop();
    DeviceProcess device;
    std::vector<double> rates, bareRates, ratios, lineRates, perValue, barePerValue;
    Cost read, bare;
    for (int r = 0; r < options.repeats; ++r) {
        if (!StartDevice(device, profile, true)) continue;
        bare = BareProcessCost(device, window, 0);
        if (!StartDevice(device, profile, true)) continue;
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE out =
            CreateFileW(csv.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
        if (out == INVALID_HANDLE_VALUE) continue;
        std::wstring line = L"\"" + readOut + L"\" COM1 --watch --seconds " + std::to_wstring(seconds);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out;
        startup.hStdError = out;
        PROCESS_INFORMATION pi{};
        bool started = CreateProcessW(readOut.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &pi);
        CloseHandle(out);
        if (!started) continue;
        if (WaitForPolling(device, 10000)) {
            Sleep(300);
            read = MeasureWindow(device, UnixPid(readOut + L" COM1 --watch"), window);
        }
        if (WaitForSingleObject(pi.hProcess, DWORD(seconds) * 1000 + 10000) != WAIT_OBJECT_0)
            TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        // Its own account: rounds between its first and its last line.
        std::string text = ReadWhole(csv);
        long lines = 0, first = -1, last = -1;
        for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
            size_t start = text.rfind("\n", at - 1);
            long ms = atol(text.c_str() + (start == std::string::npos ? 0 : start + 1));
            if (lines++ == 1) first = ms;
            last = ms;
        }
        if (bare.rate <= 0 || read.rate <= 0 || lines < 3 || last <= first) continue;
        rates.push_back(read.rate);
        bareRates.push_back(bare.rate);
        ratios.push_back(read.rate / bare.rate);
        lineRates.push_back(double(lines - 2) * 1000 / double(last - first));
        perValue.push_back(read.PerValue());
        barePerValue.push_back(bare.PerValue());
    }
    StopDevice(device);
    DeleteFileW(csv.c_str());
    devices[0]->Start(L"COM21");
    devices[1]->Start(L"COM22");
    if (ratios.empty()) {
        Figure("7", "quarn-read --watch: no pair of runs measured");
        return;
    }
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
