// The simulated controller over the rig's virtual cable: the test talks from COM1 the way the
// program does, the device (in process, or quarn-sim.exe) serves COM21.
#include "sim/sim.h"
#include "support/text.h"
#include "support/counters.h"
#include "support/leaks.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using support::NowMs;

// The program's end of the cable: opened and configured as the program does, one request and
// one answer at a time, completion awaited on the port handle itself.
class ProgramEnd {
  public:
    bool Open(const wchar_t* path = L"\\\\.\\COM1") {
        port_ = sim::OpenSerialPort(path);
        if (port_ == INVALID_HANDLE_VALUE) return false;
        // Unlike the program, the test starts each case from an empty line.
        PurgeComm(port_, PURGE_RXCLEAR | PURGE_TXCLEAR);
        return true;
    }
    ~ProgramEnd() {
        if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    }
    bool Write(uint8_t request) {
        buffer_ = request;
        OVERLAPPED ov{};
        DWORD count = 0;
        if (!WriteFile(port_, &buffer_, 1, &count, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING || WaitForSingleObject(port_, 100) != WAIT_OBJECT_0) {
                CancelIo(port_);
                GetOverlappedResult(port_, &ov, &count, TRUE);
                return false;
            }
            GetOverlappedResult(port_, &ov, &count, FALSE);
        }
        return count == 1;
    }
    // The next byte on the line within ms, or -3.
    int Read(DWORD ms = 200) {
        OVERLAPPED ov{};
        DWORD count = 0;
        if (!ReadFile(port_, &buffer_, 1, &count, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING || WaitForSingleObject(port_, ms) != WAIT_OBJECT_0) {
                CancelIo(port_);
                GetOverlappedResult(port_, &ov, &count, TRUE);
                return -3;
            }
            GetOverlappedResult(port_, &ov, &count, FALSE);
        }
        return count == 1 ? buffer_ : -4;
    }
    int ExchangeOnce(uint8_t request, DWORD ms = 200) { return Write(request) ? Read(ms) : -1; }
    // With the program's one retry when the answer is missing.
    int Exchange(uint8_t request) {
        int r = ExchangeOnce(request);
        return r == -3 || r == -4 ? ExchangeOnce(request) : r;
    }
    // Handshake and name transfer; the name's units, or "" when the length is outside 2..30.
    std::string Greet(int* handshake = nullptr) {
        int h = Exchange(0xD6);
        if (handshake) *handshake = h;
        if (h != 0xDA) return "<no handshake>";
        Exchange(0x02);
        int n = Exchange(0x64);
        std::string name;
        if (n < 2 || n > 30) return name;
        for (int i = 0; i < n; ++i) {
            int u = Exchange(0x64);
            name += u < 0 ? '?' : (char)u;
        }
        return name;
    }

  private:
    HANDLE port_ = INVALID_HANDLE_VALUE;
    uint8_t buffer_ = 0;
};

class Cable : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(device.Start(L"COM21")) << "COM21 cannot be opened: run inside the rig";
        ASSERT_TRUE(program.Open()) << "COM1 cannot be opened: run inside the rig";
    }
    void TearDown() override { device.Stop(); }
    void SetFaults(void (*change)(sim::Faults&)) {
        sim::Faults f;
        change(f);
        device.SetFaults(f);
    }
    sim::Device device{sim::DefaultProfile()};
    ProgramEnd program;
};

TEST_F(Cable, AnswersHandshakeAndNameTransferAndLogsTheRequests) {
    int handshake = 0;
    EXPECT_EQ(program.Greet(&handshake), "LX-40 Linearachse");
    EXPECT_EQ(handshake, 0xDA);
    std::vector<sim::LogEntry> log = device.Log();
    ASSERT_EQ(log.size(), 3u + 17u);
    EXPECT_EQ(log[0].request, 0xD6);
    EXPECT_EQ(log[0].answer, 0xDA);
    EXPECT_EQ(log[0].phase, sim::Phase::powerOn);
    EXPECT_EQ(log[1].request, 0x02);
    EXPECT_EQ(log[2].request, 0x64);
    EXPECT_EQ(log[2].answer, 17);
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i].what, sim::LogEntry::answered);
        EXPECT_GE(log[i].ms, log[i - 1].ms);
        EXPECT_GE(log[i].answeredMs, log[i].ms);
    }
    device.ClearLog();
    EXPECT_TRUE(device.Log().empty());
    EXPECT_EQ(program.Exchange(0x01), 2);
    EXPECT_EQ(device.Requests(), std::vector<uint8_t>{0x01});
}

// Every byte value crosses the cable unchanged both ways: 128 one-byte parameters whose limits
// are the bytes 0..255, fetched with 0x64 as the program does.
TEST_F(Cable, EveryByteValueCrossesTheCable) {
    sim::Profile p = sim::ShapedProfile("AB", 128, 0, 0, 0);
    for (int r = 0; r < 128; ++r) {
        p.params[r].min = r;
        p.params[r].max = 128 + r;
    }
    device.SetProfile(p);
    ASSERT_EQ(program.Greet(), "AB");
    for (int i = 0; i < 5; ++i) program.Exchange(0x01);
    for (int b = 0; b < 256; ++b) ASSERT_EQ(program.Exchange(0x64), b);
    EXPECT_EQ(program.Exchange(0x11), 0x11 + 2) << "current value of parameter row 17";
}

TEST_F(Cable, LineTimingTakesTwoByteTimesPlusTurnaround) {
    const double turnarounds[] = {0, 10};
    for (double turnaround : turnarounds) {
        SCOPED_TRACE(turnaround);
        sim::Faults f;
        f.lineTiming = true;
        f.turnaroundMs = turnaround;
        device.SetFaults(f);
        device.Reset();
        std::vector<double> times;
        for (int i = 0; i < 15; ++i) {
            double start = NowMs();
            ASSERT_EQ(program.ExchangeOnce(0xD6), 0xDA);
            times.push_back(NowMs() - start);
        }
        std::sort(times.begin(), times.end());
        double median = times[times.size() / 2];
        printf("line timing, turnaround %.0f ms: median %.2f ms, min %.2f, max %.2f\n", turnaround, median,
               times[0], times.back());
        EXPECT_GE(times[0], 2 * sim::byteTimeMs + turnaround - 1.1);
        EXPECT_GE(median, 3.5 + turnaround);
        EXPECT_LE(median, 60 + turnaround);
    }
}

TEST_F(Cable, SilentDeviceAnswersNothingAndLogsTheRequests) {
    SetFaults([](sim::Faults& f) { f.silent = true; });
    EXPECT_EQ(program.Exchange(0xD6), -3);
    ASSERT_TRUE(device.WaitForRequests(2, 1000));
    std::vector<sim::LogEntry> log = device.Log();
    ASSERT_EQ(log.size(), 2u) << "the program's retry is the second request";
    for (const sim::LogEntry& e : log) {
        EXPECT_EQ(e.request, 0xD6);
        EXPECT_EQ(e.answer, -1);
        EXPECT_EQ(e.what, sim::LogEntry::silent);
    }
    // Silence can end while serving; the device has not moved on meanwhile.
    device.SetFaults(sim::Faults());
    EXPECT_EQ(program.Greet(), "LX-40 Linearachse");
}

TEST_F(Cable, HandshakeFaults) {
    SetFaults([](sim::Faults& f) {
        f.handshake = sim::Faults::wrong;
        f.wrongHandshake = 0x5A;
    });
    EXPECT_EQ(program.Exchange(0xD6), 0x5A);
    EXPECT_EQ(program.ExchangeOnce(0x02), -3) << "still waiting for a handshake";
    SetFaults([](sim::Faults& f) { f.handshake = sim::Faults::none; });
    EXPECT_EQ(program.Exchange(0xD6), -3);
    device.SetFaults(sim::Faults());
    EXPECT_EQ(program.Exchange(0xD6), 0xDA);
}

// The retry written while the device holds back its late answer is logged when it arrived.
TEST_F(Cable, LateAnswerArrivesAfterTheProgramHasGivenUp) {
    SetFaults([](sim::Faults& f) {
        f.lateMs = 350;
        f.lateTimes = 1;
    });
    double start = NowMs();
    EXPECT_EQ(program.ExchangeOnce(0xD6), -3);
    double retried = NowMs() - start;
    ASSERT_TRUE(program.Write(0xD6));
    int late = program.Read(1000);
    double took = NowMs() - start;
    EXPECT_EQ(late, 0xDA);
    EXPECT_GE(took, 340);
    EXPECT_LE(took, 1000);
    EXPECT_EQ(program.Read(1000), 0xDA) << "the retry's own answer";
    std::vector<sim::LogEntry> log = device.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].what, sim::LogEntry::late);
    EXPECT_GE(log[0].answeredMs - log[0].ms, 349);
    EXPECT_EQ(log[1].what, sim::LogEntry::answered);
    // Written about 200 ms after the first; heard then, not once the late answer had gone at 350.
    EXPECT_GE(log[1].ms - log[0].ms, retried - 60);
    EXPECT_LT(log[1].ms - log[0].ms, 330) << "heard only after the late answer went out";
    printf("late answer: %.1f ms after the request; retry heard %.1f ms after it\n", took,
           log[1].ms - log[0].ms);
}

// The name length comes late: the program's retry takes it, every unit is then read one request
// late but right, and the surplus 0x64 at the end of the transfer goes unanswered, which puts
// the line back in step for the counts.
TEST_F(Cable, LateAnswerInATransferRealignsAtItsEnd) {
    SetFaults([](sim::Faults& f) {
        f.lateMs = 300;
        f.lateEvery = 3;
        f.lateTimes = 1;
    });
    EXPECT_EQ(program.Greet(), "LX-40 Linearachse");
    EXPECT_EQ(program.Exchange(0x01), 2);
    EXPECT_EQ(program.Exchange(0x01), 4);
    std::vector<sim::LogEntry> log = device.Log();
    ASSERT_EQ(log.size(), 3u + 18u + 2u);
    EXPECT_EQ(log[2].what, sim::LogEntry::late);
    EXPECT_EQ(log[20].what, sim::LogEntry::ignored);
    EXPECT_EQ(log[20].phase, sim::Phase::counts);
}

// Every 2nd answer is lost, but the program's retry is answered with what the lost answer would
// have been: the transfer does not advance twice.
TEST_F(Cable, DroppedAnswersAreGivenToTheRetry) {
    SetFaults([](sim::Faults& f) { f.dropEvery = 2; });
    EXPECT_EQ(program.Greet(), "LX-40 Linearachse");
    EXPECT_EQ(program.Exchange(0x01), 2);
    EXPECT_EQ(program.Exchange(0x01), 4);
    int dropped = 0, answered = 0;
    for (const sim::LogEntry& e : device.Log()) {
        dropped += e.what == sim::LogEntry::dropped;
        answered += e.what == sim::LogEntry::answered;
    }
    EXPECT_EQ(dropped, answered - 1) << "every second answer after the handshake";
    EXPECT_EQ(answered, 3 + 17 + 2);
}

TEST_F(Cable, FallsSilentAfterNRequests) {
    device.SetProfile(sim::ShapedProfile("ABCDE", 1, 0, 0, 0));
    SetFaults([](sim::Faults& f) { f.silentAfter = 4; });
    EXPECT_EQ(program.Greet(), "A????") << "handshake, 0x02, the length and one unit are answered";
    std::vector<sim::LogEntry> log = device.Log();
    ASSERT_GE(log.size(), 5u);
    for (size_t i = 0; i < 4; ++i) EXPECT_GE(log[i].answer, 0) << i;
    for (size_t i = 4; i < log.size(); ++i) EXPECT_EQ(log[i].what, sim::LogEntry::silent) << i;
}

TEST_F(Cable, GarbageComesFromASeededSource) {
    auto garbage = [&] {
        SetFaults([](sim::Faults& f) {
            f.garbagePercent = 100;
            f.garbageSeed = 99;
        });
        std::vector<int> answers;
        for (int i = 0; i < 12; ++i) answers.push_back(program.ExchangeOnce(0xD6));
        return answers;
    };
    std::vector<int> first = garbage(), second = garbage();
    EXPECT_EQ(first, second);
    EXPECT_NE(std::count(first.begin(), first.end(), 0xDA), 12);
    for (const sim::LogEntry& e : device.Log()) EXPECT_EQ(e.what, sim::LogEntry::garbage);
}

// 200 values make 0xD6 a polling request (value row 169) as well as the handshake.
TEST_F(Cable, AfterAnIdlePauseAHandshakeStartsANewConnection) {
    const sim::Profile p = sim::ShapedProfile("AB", 0, 0, 200, 0);
    const int row169 = 0x10 + 169;
    device.SetProfile(p);
    // A pause the device takes for the end of a connection.
    const int pauseMs = sim::Faults{}.idleResetMs + 200;
    auto connect = [&] {
        for (uint8_t r : sim::ProtocolRequests(p, 0)) ASSERT_GE(program.Exchange(r), 0);
    };
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(program.Exchange(0xD6), row169) << "no pause: a value row";
    Sleep(pauseMs);
    EXPECT_EQ(program.Exchange(0x2D), 0x10) << "a held-up worker's poll goes on";
    Sleep(pauseMs);
    EXPECT_EQ(program.Exchange(0xD6), 0xDA) << "after a pause: a new connection";
    EXPECT_TRUE(device.Log().back().afterIdleReset);
    EXPECT_EQ(program.Greet(), "AB");

    SetFaults([](sim::Faults& f) { f.idleResetMs = 0; });
    device.Reset();
    ASSERT_NO_FATAL_FAILURE(connect());
    Sleep(pauseMs);
    EXPECT_EQ(program.Exchange(0xD6), row169) << "idle reset off";
}

// While the cable is out the device hears nothing; plugged back it is at power-on, or where it
// was with unplugKeepsPlace.
TEST_F(Cable, PulledCableLosesTheRequestsMeanwhile) {
    for (bool keepsPlace : {false, true}) {
        SCOPED_TRACE(keepsPlace ? "keeps its place" : "power-on");
        sim::Faults f;
        f.unplugKeepsPlace = keepsPlace;
        device.SetFaults(f);
        EXPECT_EQ(program.Greet(), "LX-40 Linearachse");
        device.ClearLog();
        const int unplugMs = 600;
        device.Unplug(unplugMs);
        Sleep(unplugMs / 6);
        EXPECT_EQ(program.Exchange(0x01), -3);
        Sleep(unplugMs + 200);
        EXPECT_EQ(program.ExchangeOnce(0x01), keepsPlace ? 2 : -3) << "the first count";
        EXPECT_EQ(device.Requests(), std::vector<uint8_t>{0x01}) << "what was sent meanwhile never arrives";
    }
    EXPECT_EQ(program.Greet(), "LX-40 Linearachse");
    const int unplugMs = 400;
    SetFaults([](sim::Faults& f) {
        f.unplugAfter = 1;
        f.unplugMs = unplugMs;
    });
    EXPECT_EQ(program.ExchangeOnce(0x01), -3);
    EXPECT_EQ(program.ExchangeOnce(0x01), -3);
    Sleep(unplugMs + 300);
    EXPECT_EQ(program.Exchange(0xD6), 0xDA);
    std::vector<sim::LogEntry> log = device.Log();
    EXPECT_EQ(log[log.size() - 2].what, sim::LogEntry::unplugged);
    EXPECT_EQ(log.back().phase, sim::Phase::powerOn);
}

// A serving device holds a fixed set of handles whatever happens on the line, and Stop gives
// them back together with its thread.
TEST(DeviceHandles, ServingHoldsAFixedSetAndStopReleasesIt) {
    const support::Resources before = support::MeasureResources();
    const long threadsBefore = before.threads;
    ASSERT_GT(before.handles, 0);
    {
        ProgramEnd program;
        sim::Device device;
        ASSERT_TRUE(device.Start(L"COM21"));
        ASSERT_TRUE(program.Open());
        ASSERT_EQ(program.Greet(), "LX-40 Linearachse");
        const support::Resources serving = support::MeasureResources();
        EXPECT_EQ(support::ThreadCount(), threadsBefore + 1);
        sim::Faults f;
        f.silent = true;
        device.SetFaults(f);
        EXPECT_EQ(program.Exchange(0x01), -3);
        f = sim::Faults();
        f.lateMs = 250;
        f.lateTimes = 1;
        device.SetFaults(f);
        EXPECT_EQ(program.ExchangeOnce(0x01), -3);
        EXPECT_EQ(program.Read(500), 2);
        const int unplugMs = 200;
        device.Unplug(unplugMs);
        Sleep(unplugMs + 300);
        EXPECT_EQ(program.Exchange(0xD6), 0xDA);
        support::ExpectResourcesBack(serving, "after silence, a late answer and a pulled cable");
        device.Stop();
        EXPECT_TRUE(device.Start(L"COM21")) << "a stopped device can serve again";
        EXPECT_EQ(program.Exchange(0xD6), 0xDA);
    }
    // Waits for the threads that are ending, and names by type what is left over.
    support::ExpectResourcesBack(before, "a device served and stopped");
}

// quarn-sim.exe started as the run command starts it, with a profile file and a log file.
TEST(Standalone, AnswersHandshakeAndNameTransfer) {
    std::string exe = support::HostPath(QUARN_SIM_EXE);
    std::string profile = support::HostPath(QUARN_SIM_SOURCE "/sim/profiles/second.txt");
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    std::string logPath = std::string(dir) + "quarn-sim-test.log";
    DeleteFileA(logPath.c_str());
    std::string command =
        "\"" + exe + "\" COM21 --profile \"" + profile + "\" --log \"" + logPath + "\" --seconds 60";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process))
        << command;
    ProgramEnd program;
    ASSERT_TRUE(program.Open());
    // The process needs a moment to open its port: greet until it answers.
    int handshake = -3;
    for (int i = 0; i < 50 && handshake != 0xDA; ++i) handshake = program.Exchange(0xD6);
    ASSERT_EQ(handshake, 0xDA);
    EXPECT_EQ(program.Greet(), "\x09QZ-7 Tisch");
    EXPECT_EQ(program.Exchange(0x01), 0) << "no one-byte parameters";
    EXPECT_EQ(program.Exchange(0x01), 2);
    // The device writes an answer's log line after the answer: the last one may still be coming.
    std::string log;
    auto readLog = [&] {
        log.clear();
        FILE* f = fopen(logPath.c_str(), "rb");
        if (!f) return false;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) log.append(buffer, n);
        fclose(f);
        return log.find("0x01 -> 0x02 answered counts") != std::string::npos;
    };
    support::WaitUntil(readLog);
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, 5000);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    DeleteFileA(logPath.c_str());
    ASSERT_FALSE(log.empty()) << logPath;
    EXPECT_NE(log.find("0xD6 -> 0xDA answered powerOn"), std::string::npos) << log;
    EXPECT_NE(log.find("0x64 -> 0x0B answered name"), std::string::npos) << log;
    EXPECT_NE(log.find("0x01 -> 0x02 answered counts"), std::string::npos) << log;
}

// Runs quarn-sim.exe with the arguments until it ends by itself; its exit code, or -1 when it
// could not be started or did not end within 20 s.
long RunSimToItsEnd(const std::string& arguments) {
    std::string command = "\"" + support::HostPath(QUARN_SIM_EXE) + "\" " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return -1;
    DWORD code = DWORD(-1);
    if (WaitForSingleObject(process.hProcess, 20000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &code);
    else
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return long(code);
}

TEST(Standalone, EndsByItselfAfterSecondsAndFreesThePort) {
    EXPECT_EQ(RunSimToItsEnd("COM21 --seconds 1"), 0);
    sim::Device device;
    EXPECT_TRUE(device.Start(L"COM21"));
}

TEST(Standalone, RejectsABadProfile) {
    EXPECT_EQ(RunSimToItsEnd("COM21 --profile Z:\\nonexistent\\profile.txt"), 2);
}

} // namespace
