// The serial line over the virtual cable: the line settings the device needs, and the three
// exchanges against a scripted far end on COM21, with their time limits and their retries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "link/serial.h"
#include "support/far_end.h"
#include "support/import_hook.h"
#include "support/ports.h"
#include "support/wait.h"

namespace {

using support::FarAnswer;
using support::FarEnd;

using support::NowMs;

DCB LineOf(HANDLE port) {
    DCB line = {};
    line.DCBlength = sizeof(line);
    EXPECT_TRUE(GetCommState(port, &line));
    return line;
}

class Line : public ::testing::Test {
  protected:
    void SetUp() override {
        settings = Settings{};
        OpenLine();
        ASSERT_NE(portHandle, nullptr) << "COM1 of the rig";
        // What an earlier test left on the cable is no business of this one.
        PurgeComm(portHandle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    }
    void TearDown() override {
        if (portHandle) CloseHandle(portHandle);
        portHandle = nullptr;
    }
};

// What the program hands the driver, seen at the calls themselves: a pty keeps neither parity
// nor a byte size other than 8, so reading the line back cannot show everything.
struct LineCalls {
    static DCB reported, written;
    static int gets, sets;
    // Reports abort-on-error set, as another program can leave it: Wine's driver keeps no such flag.
    static bool abortLeftSet;
    // The originals: the names themselves lead through the patched table back here.
    static BOOL(WINAPI* get)(HANDLE, DCB*);
    static BOOL(WINAPI* set)(HANDLE, DCB*);
    static BOOL WINAPI Get(HANDLE port, DCB* line) {
        ++gets;
        BOOL ok = get(port, line);
        if (abortLeftSet) line->fAbortOnError = TRUE;
        reported = *line;
        return ok;
    }
    static BOOL WINAPI Set(HANDLE port, DCB* line) {
        ++sets;
        written = *line;
        return set(port, line);
    }
};
DCB LineCalls::reported, LineCalls::written;
int LineCalls::gets, LineCalls::sets;
bool LineCalls::abortLeftSet;
BOOL(WINAPI* LineCalls::get)(HANDLE, DCB*);
BOOL(WINAPI* LineCalls::set)(HANDLE, DCB*);

TEST(OpenLine, ConfiguresTheLineAsTheDeviceNeedsIt) {
    HANDLE fresh = CreateFileW(L"\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    // Odd settings of the driver's, which the program must neither need nor keep.
    DCB odd = LineOf(fresh);
    odd.BaudRate = 9600, odd.Parity = ODDPARITY, odd.fParity = FALSE, odd.StopBits = TWOSTOPBITS;
    odd.fOutxCtsFlow = TRUE, odd.fOutxDsrFlow = TRUE, odd.fInX = TRUE, odd.fOutX = TRUE;
    odd.fAbortOnError = TRUE;
    SetCommState(fresh, &odd);
    COMMTIMEOUTS some = {10, 20, 30, 40, 50};
    SetCommTimeouts(fresh, &some);
    CloseHandle(fresh);

    LineCalls::gets = LineCalls::sets = 0;
    {
        support::ImportHook get("kernel32.dll", "GetCommState", reinterpret_cast<void*>(&LineCalls::Get));
        support::ImportHook set("kernel32.dll", "SetCommState", reinterpret_cast<void*>(&LineCalls::Set));
        ASSERT_TRUE(get.Installed() && set.Installed());
        LineCalls::get = reinterpret_cast<BOOL(WINAPI*)(HANDLE, DCB*)>(get.Original());
        LineCalls::set = reinterpret_cast<BOOL(WINAPI*)(HANDLE, DCB*)>(set.Original());
        settings = Settings{};
        LineCalls::abortLeftSet = true;
        OpenLine();
        LineCalls::abortLeftSet = false;
    }
    ASSERT_NE(portHandle, nullptr);
    ASSERT_EQ(LineCalls::gets, 1);
    ASSERT_EQ(LineCalls::sets, 1);
    const DCB& in = LineCalls::reported;
    DCB out = LineCalls::written;
    EXPECT_EQ(in.DCBlength, 28u);
    EXPECT_EQ(out.DCBlength, 28u);
    EXPECT_EQ(out.BaudRate, 4800u);
    EXPECT_EQ(out.ByteSize, 8);
    EXPECT_EQ(out.Parity, EVENPARITY);
    EXPECT_EQ(out.fParity, 1u);
    EXPECT_EQ(out.StopBits, ONESTOPBIT);
    EXPECT_EQ(out.fOutxCtsFlow, 0u);
    EXPECT_EQ(out.fOutxDsrFlow, 0u);
    EXPECT_EQ(out.fDsrSensitivity, 0u);
    EXPECT_EQ(out.fInX, 0u);
    EXPECT_EQ(out.fOutX, 0u);
    // One line error would otherwise end every read and write until ClearCommError.
    ASSERT_EQ(in.fAbortOnError, 1u);
    EXPECT_EQ(out.fAbortOnError, 0u);
    // Everything else is what the driver reported, field by field.
    DCB expected = in;
    expected.BaudRate = 4800, expected.ByteSize = 8, expected.Parity = EVENPARITY, expected.fParity = 1;
    expected.StopBits = ONESTOPBIT, expected.fOutxCtsFlow = 0, expected.fOutxDsrFlow = 0;
    expected.fDsrSensitivity = 0, expected.fInX = 0, expected.fOutX = 0, expected.fAbortOnError = 0;
    EXPECT_EQ(memcmp(&out, &expected, sizeof(DCB)), 0);

    // And what the line reports now, as far as a pty holds it.
    DCB now = LineOf(portHandle);
    EXPECT_EQ(now.BaudRate, 4800u);
    EXPECT_EQ(now.ByteSize, 8);
    EXPECT_EQ(now.StopBits, ONESTOPBIT);
    EXPECT_EQ(now.fOutxCtsFlow, 0u);
    EXPECT_EQ(now.fOutxDsrFlow, 0u);
    EXPECT_EQ(now.fInX, 0u);
    EXPECT_EQ(now.fOutX, 0u);
    COMMTIMEOUTS timeouts;
    ASSERT_TRUE(GetCommTimeouts(portHandle, &timeouts));
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 0u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);
    CloseHandle(portHandle);
    portHandle = nullptr;
}

// A driver that cannot report the line: the program does not take what GetCommState left in the
// record but sets the line up from a zeroed one (binary mode, DTR and RTS raised, as a freshly
// opened port has them, and the usual XON and XOFF characters: Windows refuses a record whose two
// are the same), and the line works.
static BOOL WINAPI GetCommStateFails(HANDLE, DCB* line) {
    memset(line, 0xCC, sizeof *line);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

TEST(OpenLine, SetsTheLineUpFromAZeroedRecordWhenTheDriverCannotReportIt) {
    LineCalls::gets = LineCalls::sets = 0;
    settings = Settings{};
    {
        support::ImportHook get("kernel32.dll", "GetCommState", reinterpret_cast<void*>(&GetCommStateFails));
        support::ImportHook set("kernel32.dll", "SetCommState", reinterpret_cast<void*>(&LineCalls::Set));
        ASSERT_TRUE(get.Installed() && set.Installed());
        LineCalls::set = reinterpret_cast<BOOL(WINAPI*)(HANDLE, DCB*)>(set.Original());
        OpenLine();
    }
    ASSERT_NE(portHandle, nullptr) << "the port stays open";
    ASSERT_EQ(LineCalls::sets, 1);
    DCB expected = {};
    expected.DCBlength = sizeof(DCB);
    expected.fBinary = TRUE;
    expected.fDtrControl = DTR_CONTROL_ENABLE;
    expected.fRtsControl = RTS_CONTROL_ENABLE;
    expected.XonChar = 0x11;
    expected.XoffChar = 0x13;
    expected.BaudRate = 4800, expected.ByteSize = 8, expected.Parity = EVENPARITY, expected.fParity = TRUE;
    expected.StopBits = ONESTOPBIT;
    EXPECT_EQ(memcmp(&LineCalls::written, &expected, sizeof(DCB)), 0)
        << "nothing of the driver's record is kept";
    // Whether the driver takes it cannot be seen here: on the rig's ptys Wine's SetCommState
    // fails (tcsetattr EINVAL) once a line has been set up before, whatever the record holds.
    EXPECT_NE(LineCalls::written.XonChar, LineCalls::written.XoffChar) << "a record Windows refuses";
    EXPECT_EQ(LineCalls::written.BaudRate, 4800u);
    // And the line carries an exchange.
    PurgeComm(portHandle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    {
        FarEnd device(support::AnswerInOrder({0x5A}));
        ASSERT_TRUE(device.Opened());
        EXPECT_EQ(ExchangeOnce(0x41), 0x5A);
        EXPECT_EQ(device.Requests(), std::vector<uint8_t>{0x41});
    }
    CloseHandle(portHandle);
    portHandle = nullptr;
}

struct OpenCall {
    std::wstring path;
    DWORD access, share, disposition, flags;
    bool security, templateFile;
};
std::vector<OpenCall> openCalls;
HANDLE(WINAPI* realCreateFile)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
HANDLE WINAPI RecordOpen(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD flags, HANDLE templateFile) {
    openCalls.push_back(
        {path, access, share, disposition, flags, security != nullptr, templateFile != nullptr});
    return realCreateFile(path, access, share, security, disposition, flags, templateFile);
}

TEST(OpenLine, OpensThePortOfTheStoredIndexForOverlappedUseAlone) {
    struct Case {
        uint8_t port;
        const wchar_t* path;
        bool opens;
    };
    const Case cases[] = {
        {0, L"\\\\.\\COM1", true},   {1, L"\\\\.\\COM2", true},
        {8, L"\\\\.\\COM9", false}, // absent in the rig
        {20, L"\\\\.\\COM21", true}, {255, L"\\\\.\\COM256", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        openCalls.clear();
        portHandle = INVALID_HANDLE_VALUE;
        settings.port = c.port;
        {
            support::ImportHook hook("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&RecordOpen));
            ASSERT_TRUE(hook.Installed());
            realCreateFile = reinterpret_cast<decltype(realCreateFile)>(hook.Original());
            OpenLine();
        }
        ASSERT_EQ(openCalls.size(), 1u);
        const OpenCall& call = openCalls[0];
        EXPECT_EQ(call.path, c.path);
        EXPECT_EQ(call.access, DWORD(GENERIC_READ | GENERIC_WRITE));
        EXPECT_EQ(call.share, 0u);
        EXPECT_EQ(call.disposition, DWORD(OPEN_EXISTING));
        EXPECT_EQ(call.flags, DWORD(FILE_FLAG_OVERLAPPED));
        EXPECT_FALSE(call.security);
        EXPECT_FALSE(call.templateFile);
        EXPECT_EQ(portHandle != nullptr, c.opens) << "a port that cannot be opened leaves no handle";
        EXPECT_NE(portHandle, INVALID_HANDLE_VALUE);
        if (portHandle) CloseHandle(portHandle);
        portHandle = nullptr;
    }
    settings = Settings{};
}

TEST(Exchange, WriteThatFailsAtOnceIsNotRepeated) {
    // Not a port at all: WriteFile fails at once, without anything pending to cancel.
    portHandle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    double start = NowMs();
    EXPECT_EQ(Exchange(0x41), writeFailed);
    EXPECT_EQ(Exchange16(0x41), writeFailed);
    EXPECT_LE(NowMs() - start, 90) << "no wait of 100 ms";
    CloseHandle(portHandle);
    portHandle = nullptr;
}

// Answers request i as the table says (beyond it: nothing).
FarEnd::Script Table(std::vector<FarAnswer> answers) {
    return [answers](uint8_t, size_t index) { return index < answers.size() ? answers[index] : FarAnswer{}; };
}

const FarAnswer none{-1, 0};

TEST_F(Line, Exchanges) {
    enum Call { once, twice, wide };
    struct Case {
        const char* what;
        Call call;
        uint8_t command;
        std::vector<FarAnswer> answers;
        int result;
        std::vector<uint8_t> requests;
        double minMs, maxMs; // how long the call takes
    };
    const Case cases[] = {
        {"an answer at once", once, 0x41, {{0x99, 0}}, 0x99, {0x41}, 0, 150},
        {"a silent device: no answer after 200 ms", once, 0x41, {}, noAnswer, {0x41}, 180, 1000},
        {"a silent device: the request is written twice", twice, 0xD6, {}, noAnswer, {0xD6, 0xD6}, 370, 2000},
        {"an answer on the second attempt is returned",
         twice,
         0x02,
         {none, {0x07, 0}},
         0x07,
         {0x02, 0x02},
         180,
         1200},
        {"an answer at once is not asked for again", twice, 0x02, {{0x00, 0}}, 0x00, {0x02}, 0, 150},
        {"a two-byte item: high byte, then 0x64 for the low one",
         wide,
         0x03,
         {{0x01, 0}, {0x02, 0}},
         258,
         {0x03, 0x64},
         0,
         300},
        {"a two-byte item with 0xFF 0xFF", wide, 0x2E, {{0xFF, 0}, {0xFF, 0}}, 65535, {0x2E, 0x64}, 0, 300},
        {"a two-byte item whose first part fails sends no 0x64",
         wide,
         0x03,
         {},
         noAnswer,
         {0x03, 0x03},
         370,
         2000},
        {"a two-byte item whose low byte comes on the repeat",
         wide,
         0x03,
         {{0x01, 0}, none, {0x00, 0}},
         256,
         {0x03, 0x64, 0x64},
         180,
         1500},
        {"a two-byte item whose low byte never comes",
         wide,
         0x03,
         {{0x01, 0}},
         noAnswer,
         {0x03, 0x64, 0x64},
         370,
         2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PurgeComm(portHandle, PURGE_RXCLEAR | PURGE_TXCLEAR);
        FarEnd device(Table(c.answers));
        ASSERT_TRUE(device.Opened());
        double start = NowMs();
        int result = c.call == once    ? ExchangeOnce(c.command)
                     : c.call == twice ? Exchange(c.command)
                                       : Exchange16(c.command);
        double took = NowMs() - start;
        EXPECT_EQ(result, c.result);
        EXPECT_GE(took, c.minMs);
        EXPECT_LE(took, c.maxMs);
        device.WaitForRequests(c.requests.size() + 1, 100); // a surplus request would show
        EXPECT_EQ(device.Requests(), c.requests);
    }
}

TEST_F(Line, LateAnswerIsTakenByTheNextRequestAndEveryLaterOneIsLate) {
    // The device answers each request with its byte plus one; the first answer comes 300 ms late.
    FarEnd device([](uint8_t request, size_t index) { return FarAnswer{request + 1, index == 0 ? 300 : 0}; });
    ASSERT_TRUE(device.Opened());
    EXPECT_EQ(ExchangeOnce(10), noAnswer);
    EXPECT_EQ(ExchangeOnce(20), 11);
    EXPECT_EQ(ExchangeOnce(30), 21);
    EXPECT_EQ(ExchangeOnce(40), 31);
    EXPECT_EQ(Exchange(50), 41) << "an answer waiting in the queue is no failure, so no repeat";
    // The last request's own answer is not waited for: the far end may read it a moment later.
    device.WaitForRequests(5, 5000);
    EXPECT_EQ(device.Requests(), (std::vector<uint8_t>{10, 20, 30, 40, 50}));
}

TEST_F(Line, LateAnswerInAnExchangeIsTakenByItsRepeat) {
    FarEnd device([](uint8_t request, size_t index) { return FarAnswer{request + 1, index == 0 ? 300 : 0}; });
    ASSERT_TRUE(device.Opened());
    EXPECT_EQ(Exchange(10), 11) << "the late answer to the first attempt";
    EXPECT_EQ(Exchange(20), 11) << "the answer to the repeated request";
    EXPECT_EQ(Exchange(30), 21);
    device.WaitForRequests(4, 5000);
    EXPECT_EQ(device.Requests(), (std::vector<uint8_t>{10, 10, 20, 30}));
}

// Writes to the port until a write stays pending, first in blocks and then byte by byte, and
// cancels that write: the cable then holds as much as it can and nobody drains it. A write counts
// as held only after fullAfterMs: on a busy machine the cable's relay can stand still for a tenth
// of a second with room left, and the byte-sized writes after such a stall all went through.
const DWORD fullAfterMs = 1000;
struct Fill {
    long long written = 0;
    bool held = false;
    // Of the writes made: done (at once or within fullAfterMs), and failed, with the last error.
    int done = 0, failed = 0;
    DWORD lastError = 0;
};
Fill FillCable() {
    static BYTE filler[4096];
    Fill fill;
    // Blocks until the cable is about full, then single bytes: at most a block's room is left.
    for (auto [block, most] : {std::pair<DWORD, int>{sizeof(filler), 4096}, {1, 2 * int(sizeof(filler))}}) {
        fill.held = false;
        for (int i = 0; i < most && !fill.held; ++i) {
            OVERLAPPED write = {};
            write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            DWORD count = 0;
            bool pending = false;
            if (!WriteFile(portHandle, filler, block, &count, &write)) {
                DWORD error = GetLastError();
                pending = error == ERROR_IO_PENDING;
                if (!pending) ++fill.failed, fill.lastError = error;
            }
            if (pending && WaitForSingleObject(write.hEvent, fullAfterMs) != WAIT_OBJECT_0) {
                CancelIo(portHandle);
                fill.held = true;
            }
            if (GetOverlappedResult(portHandle, &write, &count, TRUE) || fill.held) {
                fill.written += count;
                if (!fill.held) ++fill.done;
            } else if (pending) {
                ++fill.failed, fill.lastError = GetLastError();
            }
            CloseHandle(write.hEvent);
        }
        if (!fill.held) break;
    }
    return fill;
}

TEST_F(Line, WriteThatDoesNotCompleteFailsAfterAHundredMillisecondsAndIsNotRepeated) {
    // Nobody reads the far end, so the cable's buffers fill and a request byte cannot go out.
    Fill fill = FillCable();
    ASSERT_TRUE(fill.held) << "no write to the unread cable stayed pending: " << fill.done << " writes done, "
                           << fill.failed << " failed (last error " << fill.lastError << "), " << fill.written
                           << " bytes taken";
    long long filled = fill.written;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt == 0 ? "Exchange" : "ExchangeOnce");
        double start = NowMs();
        int result = attempt == 0 ? Exchange(0x41) : ExchangeOnce(0x42);
        double took = NowMs() - start;
        EXPECT_EQ(result, writeFailed);
        EXPECT_GE(took, 90);
        EXPECT_LE(took, 1000) << "one attempt of 100 ms, not repeated";
    }
    CloseHandle(portHandle);
    portHandle = nullptr;
    // Every filler byte written is still on its way to COM21: all of it must be taken off, or the
    // next device on that end reads it as requests. On a busy machine the cable's relay can be
    // held up for seconds.
    EXPECT_GE(support::DrainPort(L"COM21", filled, 60000), filled) << "the filler left on the cable";
}

} // namespace
