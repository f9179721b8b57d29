// quarn-bench: how fast and how lean the program is against the simulated controller on the
// virtual cable (COM1 <-> COM21, COM2 <-> COM22). Prints one line per figure with its goal; it
// reports and never fails. The stages, in order: A the line alone (line.cpp), B the program's
// dialog in this process (dialog.cpp), C the shipped quarn.exe as a process (process.cpp).
#include <cstdio>
#include <cwchar>
#include <string>

#include "bench.h"

using namespace bench;

namespace {

const char usage[] =
    "usage: quarn-bench [--soak-minutes M (10)] [--window-seconds S (3)] [--repeats N (3)] [--only 1234567] "
    "[--stages ABC] [--program quarn.exe] [--wineserver-pid PID] [--device-prefix DIR]\n"
    "       stages: A the line alone, B the dialog in this process, C quarn.exe (and quarn-read.exe) as a "
    "process\n"
    "       --device-prefix: a Wine prefix (Unix path) of its own for the devices of figures 2 and 5, with\n"
    "       COM21 and COM22 mapped to the cables as here (rig/bench makes one)\n"
    "       quarn-bench --bare-loop PORT --seconds S   (the bare loop's own process, PORT 0 is COM1)\n";

// A whole number or a decimal from an argument; false when it is not one.
bool Number(const wchar_t* text, double* out) {
    wchar_t* end = nullptr;
    double value = wcstod(text, &end);
    if (!*text || *end || !(value >= 0)) return false;
    *out = value;
    return true;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    double bareLoopPort = -1, bareSeconds = -1;
    std::string stages = "ABC";
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        double value = 0;
        bool more = i + 1 < argc && Number(argv[i + 1], &value);
        if (a == L"--only" && i + 1 < argc) {
            std::wstring w = argv[++i];
            options.only.assign(w.begin(), w.end());
            if (options.only.find_first_not_of("1234567") != std::string::npos || options.only.empty()) {
                printf("--only takes figure numbers 1 to 7\n%s", usage);
                return 2;
            }
            continue;
        }
        if (a == L"--stages" && i + 1 < argc) {
            std::wstring w = argv[++i];
            stages.assign(w.begin(), w.end());
            if (stages.find_first_not_of("ABC") != std::string::npos || stages.empty()) {
                printf("--stages takes the letters A, B and C\n%s", usage);
                return 2;
            }
            continue;
        }
        if (a == L"--program" && i + 1 < argc) {
            options.program = argv[++i];
            continue;
        }
        if (a == L"--device-prefix" && i + 1 < argc) {
            options.devicePrefix = argv[++i];
            // A shell runs the devices there; the path goes into it between single quotes.
            if (options.devicePrefix[0] != L'/' ||
                options.devicePrefix.find_first_of(L"'\"") != std::wstring::npos) {
                printf("--device-prefix takes an absolute Unix path without quotes\n%s", usage);
                return 2;
            }
            continue;
        }
        if (!more) {
            printf("%s", usage);
            return 2;
        }
        ++i;
        if (a == L"--soak-minutes")
            options.soakMinutes = value;
        else if (a == L"--window-seconds" && value > 0)
            options.windowSeconds = value;
        else if (a == L"--repeats" && value >= 1)
            options.repeats = int(value);
        else if (a == L"--wineserver-pid")
            options.wineserverPid = int(value);
        else if (a == L"--bare-loop" && value < 255)
            bareLoopPort = value;
        else if (a == L"--seconds" && value > 0)
            bareSeconds = value;
        else {
            printf("%s", usage);
            return 2;
        }
    }
    if ((bareLoopPort >= 0) != (bareSeconds > 0)) {
        printf("--bare-loop and --seconds go together\n%s", usage);
        return 2;
    }
    if (bareLoopPort >= 0) return BareLoopProcess(int(bareLoopPort), bareSeconds);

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
    auto staged = [&](char stage) { return stages.find(stage) != std::string::npos; };
    if (staged('A') && (Wanted('1') || Wanted('2') || Wanted('4'))) StageLine();
    if (staged('B') && (Wanted('2') || Wanted('3') || Wanted('4') || Wanted('5'))) StageDialog();
    // The read-out first: the process stage ends with COM1 unplugged.
    if (staged('C') && Wanted('7')) StageReadOut();
    if (staged('C') && (Wanted('2') || Wanted('5') || Wanted('6'))) StageProcess();
    first.Stop();
    second.Stop();
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\brv");
    Summary();
    return 0;
}
