// The simulated linear-axis controller: the device's side of the one-byte protocol.
//
//   Profile, ParseProfile, ProfileText, LoadProfile, DefaultProfile: what the device reports (name, tables,
//       limits, current values, live values that move); the text format is in sim/README.md.
//   Model: the pure protocol machine, one request byte in, one answer byte (or none) out.
//   Faults: what goes wrong on the device's side (silence, wrong handshake, late, dropped and
//       garbage answers, falling silent, a pulled cable, real line timing).
//   Device: serves the far end of a COM port (e.g. COM21 of the COM1 <-> COM21 cable) from a
//       thread of its own, with faults changeable while serving and a log of every request.
//
// In a test:
//     sim::Device device(sim::DefaultProfile());      // or a Profile built in code / loaded
//     ASSERT_TRUE(device.Start(L"COM21"));             // opens the port and starts serving
//     ... the program opens COM1 and talks ...
//     device.WaitForRequests(10, 2000);               // optional: wait until 10 requests arrived
//     std::vector<sim::LogEntry> log = device.Log();  // every request byte, answer and time
//     device.SetFaults(faults);                       // e.g. faults.silent = true: mid-poll silence
//     device.Reset();                                 // power-on state, live values from 0
//     device.Stop();                                  // closes the port; the destructor stops too
//
// On a socat cable the device never sees the program close the port. After a pause of
// Faults::idleResetMs (500 ms by default) without requests, a 0xD6 is therefore taken as a new
// connection's handshake whatever the phase (even where it would be a row request); any other
// request after a pause goes on where the device was, since the program never pauses while
// connected unless its worker is held up (it waits for the UI thread on every table update).
#pragma once
#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// How a live value moves with time (milliseconds since the device was started or reset).
struct Motion {
    enum Kind {
        constant, // value
        triangle, // lo -> hi -> lo in periodMs: an axis going back and forth
        sine,     // value (centre) +- step (amplitude), one turn in periodMs
        drift,    // starts at value, every periodMs moves by a seeded random step in [-step, step],
                  // kept within lo..hi: a drifting temperature
        count,    // starts at value and moves on by step with every reading, whatever the time,
                  // wrapping within the item's width: a value that changes every polling round
        silent,   // never answered
    };
    Kind kind = constant;
    int value = 0;
    int lo = 0;
    int hi = 0;
    int step = 0;
    int periodMs = 1000;
};

// One row of the parameters table: its limits and current value.
struct Param {
    std::string label; // not sent by the device; the row name a user would give it
    bool wide = false; // a two-byte item (sent high byte first)
    int min = 0;
    int max = 0;
    int value = 0;
};

// One row of the values table.
struct Value {
    std::string label;
    bool wide = false;
    Motion motion;
};

// What a device reports. The one-byte items must come before the two-byte ones in each list;
// the counts the device sends are the numbers of one-byte and two-byte items (at most 255 each).
struct Profile {
    std::string name;    // the units of the name transfer (bytes 0..255); may begin with a
                         // length unit below 32 and may contain 0
    int nameLength = -1; // the length byte sent first; -1: name.size(). Outside 2..30 the device
                         // sends only the length (the program then fetches no units)
    std::vector<Param> params;
    std::vector<Value> values;
    uint8_t openAnswer = 0x06; // answer to 0x02 (the program ignores it)
    uint8_t fifthCount = 0;    // answer to the fifth 0x01 (the program ignores it)
    uint32_t seed = 1;         // for drifting values

    uint8_t ParamCount8() const;
    uint8_t ParamCount16() const;
    uint8_t ValueCount8() const;
    uint8_t ValueCount16() const;
};

// Parses the text format (sim/README.md). On failure returns false and, when error is given,
// puts "line N: what" into it.
bool ParseProfile(const std::string& text, Profile& out, std::string* error = nullptr);
// The profile in the text format, every field that differs from its default written: what
// ParseProfile reads back as the same profile (for files that a simulator process serves).
std::string ProfileText(const Profile& profile);
// Reads a file (a Windows path, e.g. Z:\work\...\default.txt) and parses it.
bool LoadProfile(const std::string& path, Profile& out, std::string* error = nullptr);
// The axis that sim/profiles/default.txt describes, built in code.
Profile DefaultProfile();
// A second, different device (another name and shape), as sim/profiles/second.txt.
Profile SecondProfile();
// A profile with the given counts and every other field made up: param row r has min r,
// max r + 1, value r + 2 (masked to the item's width); value row r is constant 0x10 + r.
Profile ShapedProfile(const std::string& name, int paramCount8, int paramCount16, int valueCount8,
                      int valueCount16);

// The request bytes a program must send to this device in a connection without faults: the
// handshake, the name transfer (units only for a length of 2..30), five 0x01, the limits, the
// current value of each parameter row (row totals taken modulo 256), then pollRounds rounds of
// polling. What a device log of a clean connection starts with.
std::vector<uint8_t> ProtocolRequests(const Profile& profile, int pollRounds);

// Where the device is in the sequence of one connection.
enum class Phase {
    powerOn,     // waits for the handshake 0xD6; nothing else is answered
    greeted,     // handshake answered; waits for 0x02
    name,        // name transfer open: 0x64 gives the length, then the units
    counts,      // 0x01 gives the four counts, then the fifth (ignored) answer
    limits,      // 0x64 gives the limits
    paramValues, // every byte is a parameter row (0x00 + row); 0x64 after a two-byte item
    polling,     // every byte is a value row (0x2D + row); 0x64 after a two-byte item
};
const char* PhaseName(Phase phase);

// The protocol machine. Not thread-safe; Device guards its own.
//
// Rules the device follows:
// - The state advances only when an answer is given. A request that is not answered (silence,
//   a dropped answer: see Device) leaves it as it was, so the program's repeated request gets the
//   answer the first one should have had and no transfer advances twice.
// - An answered request that the program repeats (its answer came late) is answered afresh, as a
//   real device would; within a transfer that advances it, and every later answer of that
//   connection is then one request late, as the program expects of a late answer.
// - A request that means nothing in the current phase gets no answer, with two exceptions: 0xD6
//   (unless it is a valid item request there) starts over with the handshake, and 0x02 before
//   the counts (re)opens the name transfer. A 0x01 in the name phase ends the name transfer and
//   gives the first count.
// - The phase moves on by itself at the end of each transfer; the parameter values phase ends
//   once the last parameter row has been answered (a request that is no parameter row but is a
//   value row moves it on as well).
class Model {
  public:
    explicit Model(Profile profile = DefaultProfile());
    // Back to power-on; live values start again from time 0 (nowMs is the new time 0).
    void Reset(double nowMs = 0);
    // Back to power-on for a new connection; live values go on moving.
    void Hangup();
    // The answer to one request at nowMs (milliseconds on the caller's clock), or none.
    std::optional<uint8_t> Answer(uint8_t request, double nowMs);
    // True when request would be taken as the handshake in the current phase.
    bool IsHandshake(uint8_t request) const;
    Phase phase() const { return phase_; }
    const Profile& profile() const { return profile_; }
    // The live value of a value row at nowMs, clipped to its width.
    int LiveValue(int row, double nowMs);

  private:
    std::optional<uint8_t> Item(int row, bool param, double nowMs);
    Profile profile_;
    std::vector<uint8_t> nameBytes_;  // length byte and units
    std::vector<uint8_t> limitBytes_; // the whole limits stream
    Phase phase_ = Phase::powerOn;
    size_t index_ = 0;             // position within the current transfer
    int pendingLow_ = -1;          // low byte still owed for a two-byte item, or -1
    bool pendingParamEnd_ = false; // that low byte ends the parameter values phase
    double zeroMs_ = 0;
    std::vector<long long> driftTick_;
    std::vector<int> driftValue_;
    std::vector<long long> readings_; // readings of each value row since Reset, for count
};

// What goes wrong on the device's side. Every field is a setting; 0 or false is "not at all".
struct Faults {
    bool silent = false; // no request is answered
    // The handshake answered rightly, wrongly (with wrongHandshake), or not at all.
    enum Handshake { normal, wrong, none } handshake = normal;
    uint8_t wrongHandshake = 0xDB;
    // Answers are sent lateMs late: every lateEvery-th answer (1: all), the first lateTimes of
    // them (0: no limit). Beyond 200 ms the program has given up on the answer.
    int lateMs = 0;
    int lateEvery = 1;
    int lateTimes = 0;
    int dropEvery = 0;      // every k-th answer is not sent (the device does not move on)
    int garbagePercent = 0; // this share of answers is replaced by bytes of a seeded source
    uint32_t garbageSeed = 1;
    int silentAfter = 0; // requests after the N-th are not answered
    // After the unplugAfter-th request (not answered) the port is closed for unplugMs and opened
    // again: a cable pulled and plugged back (Device::Unplug does it at once). Plugged back, the
    // device is at power-on, as one powered by the line would be; with unplugKeepsPlace it goes
    // on where it was.
    int unplugAfter = 0;
    int unplugMs = 0;
    bool unplugKeepsPlace = false;
    // 4800 baud 8E1: the request takes 11 bit times to arrive and the answer as long to go out,
    // plus turnaroundMs (which also applies without lineTiming).
    bool lineTiming = false;
    double turnaroundMs = 0;
    // After this long without a request 0xD6 starts a new connection in any phase.
    int idleResetMs = 500;
};
// Counters of faults (every k-th, after N) start again whenever SetFaults is called.

// 11 bit times at 4800 baud, in milliseconds.
constexpr double byteTimeMs = 11.0 * 1000.0 / 4800.0;

struct LogEntry {
    double ms = 0; // when the request arrived, milliseconds since Start
    uint8_t request = 0;
    int answer = -1;       // the byte sent, or -1 when nothing was sent
    double answeredMs = 0; // when the answer went out (0 when none)
    enum What {
        answered,
        ignored,   // the request means nothing in this phase
        silent,    // silent, silentAfter, or handshake == none
        dropped,   // dropEvery
        garbage,   // answered with a random byte
        late,      // answered lateMs late
        unplugged, // the cable was pulled after this request
    } what = answered;
    Phase phase = Phase::powerOn; // the phase the request arrived in
    bool afterIdleReset = false;  // a 0xD6 after an idle pause: taken as a new connection
};
const char* WhatName(LogEntry::What what);

// Start, Stop and Serving belong to one thread (the test's); every other member may be called
// from any thread, also while the device is serving.
class Device {
  public:
    explicit Device(Profile profile = DefaultProfile());
    ~Device(); // stops
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Opens the port ("COM21" or "\\.\COM21") and starts serving it on a thread. False when
    // the port cannot be opened or the device is already serving.
    bool Start(const std::wstring& port = L"COM21");
    // Stops serving and closes the port. Does nothing when not serving.
    void Stop();
    bool Serving() const;
    // Back to the power-on state (the log is kept).
    void Reset();
    // Replaces the profile and resets the device.
    void SetProfile(const Profile& profile);
    void SetFaults(const Faults& faults);
    Faults GetFaults() const;
    // Pulls the cable now: closes the port for ms and opens it again (asynchronously). Plugged
    // back, the device is at power-on unless Faults::unplugKeepsPlace.
    void Unplug(int ms);

    std::vector<LogEntry> Log() const;
    std::vector<uint8_t> Requests() const; // just the request bytes of the log
    void ClearLog();
    // Waits until the log holds at least n entries (counted from the last ClearLog); false after
    // timeoutMs.
    bool WaitForRequests(size_t n, int timeoutMs) const;
    // The log keeps the newest entries up to this many (1,000,000 at first; 0: none kept, for
    // a long-running device that writes a log file only).
    void SetLogLimit(size_t maxEntries);
    // From now on every log entry is also written to this file (made anew) as a line, see
    // sim/README.md. False when it cannot be made.
    bool SetLogFile(const std::string& path);
    // The phase the device is in now.
    Phase CurrentPhase() const;

  private:
    struct Inner;
    std::unique_ptr<Inner> inner_;
};

// Opens a COM port ("\\\\.\\COM21") for overlapped use with the device's line settings: 4800 baud,
// 8 data bits, even parity, one stop bit, no flow control, no time-outs (a read waits for its
// byte). INVALID_HANDLE_VALUE when it cannot be opened. Both ends of the cable use it.
HANDLE OpenSerialPort(const std::wstring& path);

// One log entry as the text line of the log file: "12.345 0x64 -> 0x05 answered name".
std::string FormatLogEntry(const LogEntry& entry);

} // namespace sim
