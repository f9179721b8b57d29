// quarn-bench: what the stages share. The clock, statistics and output; the options; the two
// simulated devices and the profiles they play; the bare write-wait-read line that every figure
// is held against; the Unix side of a Wine process (its CPU time and memory from /proc).
//   line.cpp     stage A: the line alone, and where one live value's time goes (breakdown)
//   dialog.cpp   stage B: the program's dialog inside this process (breakdown)
//   process.cpp  stage C: the shipped quarn.exe as a process, against a bare loop as a process
//   main.cpp     options, the stages in order, and the bare loop's own process (--bare-loop)
//
// The figures (--only takes 1 to 7; the lettered ones come with their number):
//   figure  what it measures                                                        stage file
//   1       exchange overhead, instant device: Exchange against the bare loop       line.cpp
//   2b      polling, quiet window: Exchange+SetCell loop against the bare loop      line.cpp
//   2c      the same loop on the program's dialog (breakdown)                       dialog.cpp
//   2d      the program's dialog polling in process, the bare loop beside it        dialog.cpp
//   2       polling rate as users run it: quarn.exe against the bare loop process   process.cpp
//   3       stop latency: a port change to the new connection's first request       dialog.cpp
//   4       responsiveness while polling: WM_NULL round trips to the dialog         dialog.cpp
//   5       CPU per value, quarn.exe and the Wine server, against the bare loop     process.cpp
//           and, after the soak, CPU with the port lost beside a silent device's
//   5d      CPU while polling a silent device, in process (breakdown)               dialog.cpp
//   6       size of quarn.exe and its footprint across the soak                     process.cpp
//   7       quarn-read.exe --watch as a process against the bare loop process        process.cpp
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "sim/sim.h"
#include "support/text.h"
#include "support/wait.h"

namespace bench {

// ---- clock, statistics, output ----

using support::NowMs;
double Quantile(std::vector<double> v, double q);
double Maximum(const std::vector<double>& v);
// One figure: what was measured, then the goal and whether it was met ("" when it has none, met -1
// when it could not be judged); missedAs names a missed goal in the summary (default: the goal).
void Figure(const char* id, const std::string& text, const char* goal = "", int met = -1,
            const std::string& missedAs = "");
// The closing line: how many goals were judged, and each one missed.
void Summary();
void Note(const std::string& text);
std::string Format(const char* format, ...);
int Random(int below);

// ---- options ----

struct Options {
    double soakMinutes = 10;
    double windowSeconds = 3;
    int repeats = 3;
    std::wstring program; // quarn.exe
    std::string only = "1234567";
    int wineserverPid = 0; // the Unix process of this prefix's Wine server, 0: not known
    // A Wine prefix of the devices' own (a Unix path) that maps COM21 and COM22 like this one, so
    // that this prefix's Wine server does not serve them; empty: they run in this prefix.
    std::wstring devicePrefix;
};
extern Options options;
bool Wanted(char figure);

// ---- devices and profiles ----

extern sim::Device* devices[2]; // [0] on COM21 (program's COM1), [1] on COM22 (program's COM2)

struct Shape {
    const char* name;
    int count8;  // one-byte values
    int count16; // two-byte values
};
extern const Shape shapes[];
extern const int shapeCount;
extern const int mixedShape;

// Values that move with time (triangles), in the given shape.
sim::Profile MakeProfile(const Shape& shape);
// Two parameters and four one-byte values that change with every reading (changing) or never.
sim::Profile DisplayProfile(bool changing);
extern const Shape displayShape;
sim::Faults MakeFaults(bool lineTiming);
// Live values per second the line allows for a shape.
double LineLimit(const Shape& s);
bool WaitForPhase(sim::Device& device, sim::Phase phase, int timeoutMs);
// Values read per second in a device's log.
double PolledRate(const std::vector<sim::LogEntry>& log);
double PolledRate(sim::Device& device);
// Answered polling requests in a log (each two-byte value counts once).
long PolledValues(const std::vector<sim::LogEntry>& log);

// How long the line lies idle between the device's answer and the next request: what the
// polling side spends per value (between) and inside a two-byte value (within).
struct Gaps {
    std::vector<double> between, within;
};
void AddGaps(const std::vector<sim::LogEntry>& log, Gaps* gaps);

// ---- a bare line: the least one can do to exchange a byte ----

HANDLE OpenBare(int index);
int BareExchange(HANDLE port, BYTE command);
// Takes a device from power-on to polling the way the program does, with bare exchanges and the
// counts the device answers; the value counts come back in values8 and values16.
bool BareGreet(HANDLE port, int* values8 = nullptr, int* values16 = nullptr);

// Ways of polling one table: the bare loop, the program's loop, and the program's loop with the
// cell update made while the next answer travels.
enum class Loop {
    bare,       // bare exchanges, no window
    program,    // Exchange / Exchange16, then SetCell sent to the window
    overlapped, // the same, but the previous value's SetCell is sent while the next answer travels
};
// Polls rows 0.. of the shape for ms milliseconds on portHandle (or port for the bare loop).
void PollFor(Loop loop, HANDLE port, HWND table, const Shape& s, double ms);

// ---- windows and processes ----

// Rows labelled 1..count, as a connection without stored labels fills them.
void NumberRows(HWND table, int count);
// Picks the port box entry of the port index and tells the dialog, as a user's pick does.
bool ChangePortTo(HWND dialog, int index);
double ThreadCpuMs(HANDLE thread);
double ProcessCpuMs(HANDLE process);

// Under Wine a Windows process is a Unix process; its /proc entry is reached through drive Z:.
using support::ReadWhole;
// The newest Unix process whose command line holds text (case and slashes aside); 0: none.
int UnixPid(const std::wstring& text);
// User and system time of a Unix process, in milliseconds; NAN when unknown.
double UnixCpuMs(int pid);
// A line of /proc/<pid>/status in kB ("RssAnon:"), or -1.
long StatusKb(int pid, const char* key);

// ---- the stages ----

void StageLine();
void StageDialog();
void StageProcess();
// Figure 7: quarn-read.exe --watch as a process against the bare loop as a process.
void StageReadOut();
// The bare loop as a process of its own (quarn-bench --bare-loop N --seconds S): greets the
// device on COM(N+1) and polls it with bare exchanges for S seconds. Returns the exit code.
int BareLoopProcess(int port, double seconds);

} // namespace bench
