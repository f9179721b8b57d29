// quarn-sim.exe: serves the simulated controller on one COM port until it is killed, the console
// is closed, or --seconds have passed. Prints nothing but errors. With --print-profile FILE it
// prints the profile as JSON instead, for readers of the device's data outside C++.
#include "sim/sim.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Global because the console handler is given no pointer of ours and runs on a thread of its own.
HANDLE quitEvent = nullptr;

// Returning TRUE keeps the default handler from ending the process on Ctrl+C, so main can stop the
// device and close the log.
BOOL WINAPI OnConsoleEvent(DWORD) {
    SetEvent(quitEvent);
    return TRUE;
}

const char usage[] =
    "usage: quarn-sim PORT [options]   e.g. quarn-sim COM21 --profile sim/profiles/default.txt\n"
    "  --profile FILE        what the device reports (default: the built-in axis)\n"
    "  --seconds N           end after N seconds (default: run until killed)\n"
    "  --log FILE            write every request, answer and time to FILE, a line each\n"
    "  --idle-reset MS       after MS without a request 0xD6 starts a new connection (500)\n"
    "  --line-timing         answer after 4800 baud 8E1 byte times (2 x 2.29 ms)\n"
    "  --turnaround MS       extra pause before each answer\n"
    "  --silent              answer nothing\n"
    "  --handshake MODE      normal, none, or wrong (answered with --wrong-handshake, default 0xDB)\n"
    "  --wrong-handshake B   the byte a wrong handshake answers\n"
    "  --late MS             answers MS late; --late-every K: only every K-th answer;\n"
    "                        --late-times N: only the first N of them\n"
    "  --drop-every K        every K-th answer is not sent\n"
    "  --garbage PERCENT     this share of answers are random bytes; --garbage-seed S\n"
    "  --silent-after N      answer nothing after the N-th request\n"
    "  --unplug-after N      pull the cable after the N-th request, for --unplug-ms MS (default 1000)\n"
    "  --unplug-keeps-place  plugged back, the device goes on where it was (else: power-on)\n"
    "or: quarn-sim --print-profile FILE   the profile as JSON on stdout\n";

// Base 0 accepts decimal, hexadecimal and octal: "0xDB" is 219 and "010" is 8. Empty text and
// trailing characters, as in "12x", are refused and leave out unchanged.
bool Int(const char* text, int& out) {
    char* end = nullptr;
    long v = strtol(text, &end, 0);
    if (!*text || *end) return false;
    out = (int)v;
    return true;
}

// The lowest and highest value a live value can show: its motion's bounds within its width.
void ValueRange(const sim::Value& v, int* lowest, int* highest) {
    const int top = v.wide ? 65535 : 255;
    const sim::Motion& m = v.motion;
    // A kind not named below is taken to stay at its value.
    int lo = m.value, hi = m.value;
    // Value 240 with step 30 gives 210 to 270, which the clamp below cuts to 255 for a one-byte
    // value.
    if (m.kind == sim::Motion::sine) lo = m.value - m.step, hi = m.value + m.step;
    if (m.kind == sim::Motion::triangle || m.kind == sim::Motion::drift) lo = m.lo, hi = m.hi;
    // A counter can pass through the full width, whatever its starting value.
    if (m.kind == sim::Motion::count) lo = 0, hi = top;
    *lowest = lo < 0 ? 0 : lo > top ? top : lo;
    *highest = hi < 0 ? 0 : hi > top ? top : hi;
}

// {"name": [units], "nameLength": n, "params": [{"wide", "min", "max", "value"}],
//  "values": [{"wide", "lowest", "highest"}]}: the name as numbers, since it may hold any byte.
int PrintProfile(const char* path) {
    sim::Profile p;
    std::string error;
    if (!sim::LoadProfile(path, p, &error)) {
        fprintf(stderr, "quarn-sim: %s: %s\n", path, error.c_str());
        return 2;
    }
    printf("{\"name\": [");
    // The cast prints bytes above 127 as 128 to 255 instead of as negative numbers.
    for (size_t i = 0; i < p.name.size(); ++i) printf("%s%d", i ? ", " : "", (unsigned char)p.name[i]);
    // A negative nameLength stands for the real size. Otherwise the profile's own number is
    // printed, even where it differs from the count of units above.
    printf("], \"nameLength\": %d,\n \"params\": [", p.nameLength < 0 ? (int)p.name.size() : p.nameLength);
    for (size_t i = 0; i < p.params.size(); ++i) {
        const sim::Param& r = p.params[i];
        printf("%s{\"wide\": %s, \"min\": %d, \"max\": %d, \"value\": %d}", i ? ",\n  " : "",
               r.wide ? "true" : "false", r.min, r.max, r.value);
    }
    printf("],\n \"values\": [");
    for (size_t i = 0; i < p.values.size(); ++i) {
        int lowest, highest;
        ValueRange(p.values[i], &lowest, &highest);
        printf("%s{\"wide\": %s, \"lowest\": %d, \"highest\": %d}", i ? ",\n  " : "",
               p.values[i].wide ? "true" : "false", lowest, highest);
    }
    printf("]}\n");
    // Output is buffered, so a failed write, to a full disk for example, may show only at the
    // flush.
    return fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

// Exits with 0 after a normal end, 1 when the system refuses something (event, log file, port) and
// 2 for bad arguments or an unreadable profile.
int main(int argc, char** argv) {
    // Looked at before the port, because a first argument that begins with '-' is otherwise
    // refused.
    if (argc >= 2 && !strcmp(argv[1], "--print-profile")) {
        if (argc != 3) {
            fputs(usage, stderr);
            return 2;
        }
        return PrintProfile(argv[2]);
    }
    if (argc < 2 || argv[1][0] == '-') {
        fputs(usage, stderr);
        return 2;
    }
    std::string port = argv[1];
    sim::Profile profile = sim::DefaultProfile();
    sim::Faults faults;
    // Set here so that --unplug-after alone really pulls the cable: Device does so only for a
    // positive time.
    faults.unplugMs = 1000;
    int seconds = 0;
    std::string logPath;
    for (int i = 2; i < argc; ++i) {
        std::string opt = argv[i];
        auto flag = [&](const char* name) { return opt == name; };
        // The options without a value must be tested first, since whatever gets past them takes
        // the next argument as its value.
        if (flag("--line-timing")) {
            faults.lineTiming = true;
            continue;
        }
        if (flag("--unplug-keeps-place")) {
            faults.unplugKeepsPlace = true;
            continue;
        }
        if (flag("--silent")) {
            faults.silent = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "quarn-sim: %s needs a value\n%s", opt.c_str(), usage);
            return 2;
        }
        const char* value = argv[++i];
        int n = 0;
        // Tried for any value, but a failure counts only from the !number test on. Options that
        // take text or a fraction must therefore stand before that test in the chain, and
        // whole-number ones after it.
        bool number = Int(value, n);
        bool ok = true;
        if (flag("--profile")) {
            std::string error;
            if (!sim::LoadProfile(value, profile, &error)) {
                fprintf(stderr, "quarn-sim: %s\n", error.c_str());
                return 2;
            }
        } else if (flag("--log")) {
            // Only remembered here: the file is opened once all options have been accepted, so a
            // mistyped command does not empty an old log.
            logPath = value;
        } else if (flag("--handshake")) {
            if (!strcmp(value, "normal"))
                faults.handshake = sim::Faults::normal;
            else if (!strcmp(value, "none"))
                faults.handshake = sim::Faults::none;
            else if (!strcmp(value, "wrong"))
                faults.handshake = sim::Faults::wrong;
            else
                ok = false;
        } else if (flag("--turnaround")) {
            // Read as a floating-point number, so that 2.5 ms can be given. Negative values are
            // refused here because the test below is not reached.
            char* end = nullptr;
            faults.turnaroundMs = strtod(value, &end);
            ok = *value && !*end && faults.turnaroundMs >= 0;
        } else if (!number || n < 0) {
            ok = false;
        } else if (flag("--seconds")) {
            seconds = n;
        } else if (flag("--idle-reset")) {
            faults.idleResetMs = n;
        } else if (flag("--wrong-handshake")) {
            // Only the low eight bits are kept: 0x1DB answers 0xDB.
            faults.wrongHandshake = (uint8_t)n;
        } else if (flag("--late")) {
            faults.lateMs = n;
        } else if (flag("--late-every")) {
            faults.lateEvery = n;
        } else if (flag("--late-times")) {
            faults.lateTimes = n;
        } else if (flag("--drop-every")) {
            faults.dropEvery = n;
        } else if (flag("--garbage")) {
            faults.garbagePercent = n;
        } else if (flag("--garbage-seed")) {
            faults.garbageSeed = (uint32_t)n;
        } else if (flag("--silent-after")) {
            faults.silentAfter = n;
        } else if (flag("--unplug-after")) {
            faults.unplugAfter = n;
        } else if (flag("--unplug-ms")) {
            faults.unplugMs = n;
        } else {
            // An unknown option ends up here, together with the argument after it.
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "quarn-sim: bad option %s %s\n%s", opt.c_str(), value, usage);
            return 2;
        }
    }

    // Manual reset and created before the handler is installed, so a Ctrl+C during start-up is
    // remembered and ends the wait below at once.
    quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!quitEvent) return 1;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    sim::Device device(profile);
    // The faults, the limit and the log file are set before Start, because requests can be served
    // from then on and the first must already meet them.
    device.SetFaults(faults);
    device.SetLogLimit(0); // it may run for hours: the log goes to the file only
    if (!logPath.empty() && !device.SetLogFile(logPath)) {
        fprintf(stderr, "quarn-sim: cannot write %s\n", logPath.c_str());
        return 1;
    }
    // Widened character by character, which suits plain ASCII names such as COM21.
    if (!device.Start(std::wstring(port.begin(), port.end()))) {
        fprintf(stderr, "quarn-sim: cannot open %s (error %lu)\n", port.c_str(), GetLastError());
        return 1;
    }
    // 5 seconds wait 5000 ms, and 0 waits until the event is set. Either way the device is then
    // stopped in order.
    WaitForSingleObject(quitEvent, seconds > 0 ? (DWORD)seconds * 1000 : INFINITE);
    device.Stop();
    return 0;
}
