// quarn-read.exe as a script runs it, in a process of its own, against the simulated controller on
// the far end of COM1: what it writes, what the device was sent, what the registry holds
// afterwards, and how it ends (its exit code and its one line).
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "portreg.h"
#include "sim/sim.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/registry.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using Lines = std::vector<std::string>;
using support::ReadWhole;

// The buffer allows three bytes for each UTF-16 unit, the most a unit can need: a surrogate pair
// takes four bytes for its two units. The length is passed explicitly, so a NUL inside the text is
// converted like any other unit. Empty text makes the call return 0, and the result is an empty
// string; the extra byte keeps &out[0] a real element even then.
std::string Utf8(const std::wstring& text) {
    std::string out(text.size() * 3 + 1, '\0');
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), &out[0], int(out.size()),
                                   nullptr, nullptr);
    out.resize(size_t(size > 0 ? size : 0));
    return out;
}

// The search goes on behind the text just inserted, so a replacement that contains what it
// replaces ends: " max " becomes " max 0" once and is not found again. from must not be empty,
// since an empty pattern matches at every position, the end included.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Cuts at CRLF only, so a lone CR or LF stays inside its line. An unfinished tail is dropped:
// "ab\r\ncd" gives just "ab". That lets a test count whole lines while the program is still
// writing, and it makes a last line without its CRLF show up as a missing one.
Lines SplitLines(const std::string& text) {
    Lines lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) break; // a line is only whole with its end
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Builds a name only; no file is created. The process id keeps test programs that run side by side
// apart, and the serial number keeps the calls within one program apart, so two calls with the
// same ending give different paths. GetTempPathW ends the folder with a backslash, so none is
// added here.
std::wstring TempPath(const wchar_t* what) {
    static int serial;
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + L"quarn-read-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++serial) + L"-" + what;
}

// quarn-read.exe with these arguments; its standard output and error go to files that the test
// reads while it runs. It shares the test's console (for control events) in a process group of
// its own.
class ReadProcess {
  public:
    // Creates both files, hands them to the program as inheritable handles and gives up its own.
    // If either file cannot be created the program is not started, which callers learn from
    // Started().
    explicit ReadProcess(const std::wstring& arguments)
        : out_(TempPath(L"out.txt")), err_(TempPath(L"err.txt")) {
        support::EmptyProgramEnds();
        // The third member is bInheritHandle: without it the handles would mean nothing in the
        // child. Sharing for reading lets Out() and Err() open the files while the child still has
        // them open for writing.
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE out = CreateFileW(out_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 CREATE_ALWAYS, 0, nullptr);
        HANDLE err = CreateFileW(err_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 CREATE_ALWAYS, 0, nullptr);
        if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE)
            process_.Start(L"\"" + support::Widen(support::HostPath(QUARN_READ_EXE)) + L"\" " + arguments,
                           L"", CREATE_NEW_PROCESS_GROUP, out, err);
        // The child holds inherited handles of its own by now, so closing these does not cut off
        // its output. They are closed whether or not the start was tried.
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
        if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    }
    // The process has to end first: the files were opened without FILE_SHARE_DELETE, so they
    // cannot be deleted while the child still has them open.
    ~ReadProcess() {
        process_.End();
        DeleteFileW(out_.c_str());
        DeleteFileW(err_.c_str());
    }
    // One object owns the process and its two files; a copy would end the process and delete the
    // files a second time, under the first one's feet.
    ReadProcess(const ReadProcess&) = delete;
    ReadProcess& operator=(const ReadProcess&) = delete;
    bool Started() const { return process_.Started(); }
    DWORD Id() const { return process_.Id(); }
    // The exit code, or STILL_ACTIVE when it has not ended within timeoutMs.
    DWORD Wait(int timeoutMs = 60000) const { return process_.Wait(timeoutMs); }
    // Reads the file from its beginning on every call, so a later call returns the earlier text
    // and whatever has been added since. The text is gone with the object, because the destructor
    // deletes the file.
    std::string Out() const { return ReadWhole(out_); }
    std::string Err() const { return ReadWhole(err_); }

  private:
    std::wstring out_, err_;
    support::ChildProcess process_;
};

// How a run ended. When the program outlasts the wait, code holds STILL_ACTIVE (259), which none
// of the expected exit codes equals, so a hanging run fails its test.
struct Finished {
    DWORD code;
    std::string out, err;
};

// Runs the program to its end, for at most the 60 seconds that Wait allows by default. The output
// is read after the wait, when it is complete, and copied into the result before the ReadProcess
// goes and takes the files with it.
Finished RunRead(const std::wstring& arguments) {
    ReadProcess read(arguments);
    EXPECT_TRUE(read.Started());
    DWORD code = read.Wait();
    return {code, read.Out(), read.Err()};
}

// Waits until a device started as a process of its own serves the far end of COM1: the test
// greets it itself until it answers, then lets the line fall quiet, so that the read-out after it
// must succeed at its first try.
bool WaitUntilServed(int timeoutMs) {
    // Sharing mode 0 opens the port for this test alone, so no read-out may be using it now, and
    // the handle must be closed again before the next one starts.
    HANDLE port =
        CreateFileW(L"\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) return false;
    // The cable is a pty pair, which takes no line settings.
    COMMTIMEOUTS timeouts = {0, 0, 300, 0, 300};
    // If the timeouts cannot be set, nothing is greeted and the result is false. With them, a read
    // that gets nothing comes back after 300 ms as a success with a count of 0, so the count, not
    // the return value alone, tells whether a byte came.
    bool answered =
        SetCommTimeouts(port, &timeouts) &&
        support::WaitUntil(
            [&] {
                // Each try sends one greeting and waits once for its answer. Tries made before the
                // device was up may be answered later, so several answers can be on their way when
                // the first 0xDA is seen.
                BYTE greeting = 0xD6, answer = 0;
                DWORD count = 0;
                if (!WriteFile(port, &greeting, 1, &count, nullptr) || count != 1) return false;
                return ReadFile(port, &answer, 1, &count, nullptr) && count == 1 && answer == 0xDA;
            },
            timeoutMs);
    // A greeting's answer still on its way comes within the quiet time.
    BYTE late;
    // Starts at 1 only to enter the loop. Late answers are read and thrown away until one read
    // passes its 300 ms without a byte; left in the line, they would be taken for answers to the
    // next program's requests. The loop is skipped if nothing ever answered.
    DWORD count = 1;
    while (answered && count == 1 && ReadFile(port, &late, 1, &count, nullptr)) {
    }
    CloseHandle(port);
    return answered;
}

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns one. When loading fails the test is marked as failed but goes on with the profile as far
// as it was filled.
sim::Profile ProfileFile(const char* name) {
    sim::Profile profile;
    std::string error;
    EXPECT_TRUE(sim::LoadProfile(support::HostPath(std::string(QUARN_SOURCE_DIR "/sim/profiles/") + name),
                                 profile, &error))
        << error;
    return profile;
}

// What a read-out should say: the device's rows with the labels the dialog gives them, and a
// round of values as the device's log has them (-1: no answer).
struct Row {
    // One row of either table. A negative number stands for none and is printed as null in JSON
    // and as ? in text. Rows of the values table have no limits, so their min and max stay unused.
    std::wstring label;
    int value, min, max;
};
// The whole read-out in the order in which it is printed. An absent name becomes null in JSON,
// which differs from a name that is empty.
struct Reading {
    std::optional<std::wstring> name;
    std::vector<Row> params, values;
};

// The stored labels are one list that runs through the parameters and then on through the values.
// Rows beyond its end are labelled with their number within their own table. With two parameters,
// four values and four labels, the parameters take the first two, values 1 and 2 take the others,
// and values 3 and 4 are called "3" and "4".
Reading Expected(const sim::Profile& profile, const std::vector<std::wstring>& stored) {
    Reading r;
    r.name = support::Widen(profile.name);
    size_t next = 0;
    // Each call uses up one stored label, so it must be called once for each row and in table
    // order.
    auto label = [&](size_t row) { return next < stored.size() ? stored[next++] : std::to_wstring(row + 1); };
    for (size_t i = 0; i < profile.params.size(); ++i) {
        const sim::Param& p = profile.params[i];
        r.params.push_back({label(i), p.value, p.min, p.max});
    }
    // No value is known yet: a caller fills in what the device's log shows was answered, and a row
    // left at -1 is expected to be reported as unanswered.
    for (size_t i = 0; i < profile.values.size(); ++i) r.values.push_back({label(i), -1, 0, 0});
    return r;
}

// The values of polling round `round` from the device's log of a connection without faults.
std::vector<int> RoundFromLog(const sim::Profile& profile, const std::vector<sim::LogEntry>& log, int round) {
    // The number of requests up to the end of the rounds before this one is also the index of this
    // round's first entry. That holds only while the log has exactly one entry for each request,
    // which a repeated request would upset.
    size_t at = sim::ProtocolRequests(profile, round).size();
    std::vector<int> values;
    for (const sim::Value& v : profile.values) {
        int value = at < log.size() ? log[at++].answer : -1;
        // A wide value takes two log entries, the high byte first: answers 2 and 1 give 2 * 256 +
        // 1 = 513. If the log ends before either half, the value is -1.
        if (v.wide) value = at < log.size() && value >= 0 ? value * 256 + log[at++].answer : -1;
        values.push_back(value);
    }
    return values;
}

// Builds the expected text of a JSON string, quotes included. Units are converted one by one,
// which suits characters of a single UTF-16 unit, as the labels and names here are; the halves of
// a surrogate pair would not survive it.
std::string JsonText(const std::wstring& text) {
    std::string out = "\"";
    for (wchar_t unit : text) {
        if (unit == L'"' || unit == L'\\') {
            out += '\\';
            out += char(unit);
        } else if (unit < 32) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04X", unsigned(unit));
            out += escaped;
        } else {
            out += Utf8(std::wstring(1, unit));
        }
    }
    return out + "\"";
}

// Only negative numbers become null; 0 is a reading like any other.
std::string JsonNumber(int value) {
    return value < 0 ? "null" : std::to_string(value);
}

// The exact bytes of the JSON read-out, so blanks, order of the members and CRLF are all part of
// what is tested. Rows are numbered from 1 in each table, and the comma goes before every row but
// the first.
std::string Json(const Reading& r) {
    std::string out = "{\r\n  \"port\": \"COM1\",\r\n  \"name\": " + (r.name ? JsonText(*r.name) : "null") +
                      ",\r\n  \"parameters\": [";
    for (size_t i = 0; i < r.params.size(); ++i) {
        const Row& p = r.params[i];
        out += std::string(i ? "," : "") + "\r\n    {\"row\": " + std::to_string(i + 1) +
               ", \"label\": " + JsonText(p.label) + ", \"value\": " + JsonNumber(p.value) +
               ", \"min\": " + JsonNumber(p.min) + ", \"max\": " + JsonNumber(p.max) + "}";
    }
    // An empty table closes on the line that opens it, as "parameters": []; one with rows has its
    // closing bracket on a line of its own.
    out += r.params.empty() ? "],\r\n  \"values\": [" : "\r\n  ],\r\n  \"values\": [";
    for (size_t i = 0; i < r.values.size(); ++i)
        out += std::string(i ? "," : "") + "\r\n    {\"row\": " + std::to_string(i + 1) +
               ", \"label\": " + JsonText(r.values[i].label) +
               ", \"value\": " + JsonNumber(r.values[i].value) + "}";
    return out + (r.values.empty() ? "]\r\n}\r\n" : "\r\n  ]\r\n}\r\n");
}

// The text counterpart of JsonNumber, with the caller choosing the sign for a missing number.
std::string Field(int value, const char* none) {
    return value < 0 ? none : std::to_string(value);
}

// The text read-out's lines of a table: the row number, the label, then the numbers at the end.
Lines TextRows(const Reading& r) {
    // Parameters come as row|label|value|min|max and values as row|label|value. The bars replace
    // the printed column widths, so a comparison with TextRowsOf depends on the contents and not
    // on the padding.
    Lines lines;
    for (size_t i = 0; i < r.params.size(); ++i)
        lines.push_back(std::to_string(i + 1) + "|" + Utf8(r.params[i].label) + "|" +
                        Field(r.params[i].value, "?") + "|" + Field(r.params[i].min, "?") + "|" +
                        Field(r.params[i].max, "?"));
    for (size_t i = 0; i < r.values.size(); ++i)
        lines.push_back(std::to_string(i + 1) + "|" + Utf8(r.values[i].label) + "|" +
                        Field(r.values[i].value, "?"));
    return lines;
}

// The same lines taken from what the read-out printed: a row is a line that begins with its number;
// the columns are separated by blanks, the label being everything between the number and the
// numbers at the end.
Lines TextRowsOf(const std::string& out, size_t paramCount) {
    Lines rows;
    Lines lines = SplitLines(out);
    for (const std::string& line : lines) {
        // Skips blank lines and those that begin with anything but a digit from 1 to 9. Rows are
        // numbered from 1, so no row starts with 0.
        if (line.empty() || line[0] < '1' || line[0] > '9') continue;
        std::vector<std::string> words;
        size_t at = 0;
        while (at < line.size()) {
            size_t end = line.find(' ', at);
            if (end == std::string::npos) end = line.size();
            // Two blanks side by side give an empty piece, which is left out. Padding therefore
            // vanishes, and several blanks inside a label count as one.
            if (end > at) words.push_back(line.substr(at, end - at));
            at = end + 1;
        }
        // The rows collected so far tell which table the line belongs to: the first paramCount
        // rows end in three numbers (value, min, max), those after them in one.
        size_t numbers = rows.size() < paramCount ? 3 : 1;
        // A row needs its number, at least one word of label and its closing numbers, so five
        // words for a parameter. A shorter one is returned alone and marked, so that the failed
        // comparison shows the offending line.
        if (words.size() < numbers + 2) return {"malformed: " + line};
        std::string label = words[1];
        // Words between the first label word and the closing numbers belong to the label. "2
        // Schritt, fein 4 0 9" has six words and three numbers, so only word 2 is added here, and
        // the row becomes "2|Schritt, fein|4|0|9".
        for (size_t i = 2; i + numbers < words.size(); ++i) label += " " + words[i];
        std::string row = words[0] + "|" + label;
        for (size_t i = words.size() - numbers; i < words.size(); ++i) row += "|" + words[i];
        rows.push_back(row);
    }
    return rows;
}

// The name the default device gives itself, and also the name of the registry value that holds its
// labels: the tests store labels under it and expect the read-out to find them there.
const wchar_t deviceName[] = L"LX-40 Linearachse";

// Labels left by one test would change the rows another expects, so the registry is reset on both
// sides of each test: before, in case an earlier run was cut short, and after, so that nothing
// stays behind.
class ReadOut : public ::testing::Test {
  protected:
    void SetUp() override { support::ResetRegistry(); }
    void TearDown() override { support::ResetRegistry(); }
};

// Runs the same device through text and JSON, with and without labels, and with a device that
// falls silent in the middle of the round. The simulated device sits at COM21, the other end of
// the cable whose near end the program opens as COM1.
TEST_F(ReadOut, TextAndJsonGiveTheDeviceWithItsStoredLabelsAndOneRound) {
    struct Case {
        const char* what;
        std::vector<std::wstring> stored; // labels stored under the device's name
        int answered; // polling requests answered before the device falls silent (-1: all)
        bool json;
    };
    // Eight labels for ten rows: six parameters take the first six, the first two values take the
    // rest, and values 3 and 4 fall back to their numbers. The comma, quotes, backslash and degree
    // sign are there to test escaping and UTF-8.
    const std::vector<std::wstring> labels = {L"Modus",         L"Schritt, fein",  L"Hub \"max\"",
                                              L"Tempo",         L"Beschl.\\Rampe", L"Ruhestrom",
                                              L"Temp. \u00b0C", L"Zustand"};
    const Case cases[] = {
        {"default profile, no labels, text", {}, -1, false},
        {"default profile, no labels, JSON", {}, -1, true},
        {"stored labels, text", labels, -1, false},
        {"stored labels, JSON", labels, -1, true},
        {"silent after the first value, JSON", labels, 1, true},
        {"silent after the first value, text", {}, 1, false},
    };
    sim::Profile profile = ProfileFile("default.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::ResetRegistry();
        std::vector<BYTE> stored = support::MultiString(c.stored);
        if (!c.stored.empty())
            support::WriteValue(deviceName, REG_MULTI_SZ, stored.data(), DWORD(stored.size()));
        sim::Device device(profile);
        // The requests made before the first polling round. This is both the count after which a
        // fault can strike the polling and the index of the first polled value in the log.
        size_t before = sim::ProtocolRequests(profile, 0).size();
        if (c.answered >= 0) {
            sim::Faults faults;
            // With answered at 1 the device answers the whole opening and one polling request,
            // then nothing more.
            faults.silentAfter = int(before) + c.answered;
            device.SetFaults(faults);
        }
        ASSERT_TRUE(device.Start(L"COM21"));
        // The text runs give the port in small letters, so these cases also show that its name is
        // accepted in either case.
        Finished read = RunRead(c.json ? L"COM1 --json" : L"com1");
        std::vector<sim::LogEntry> log = device.Log();
        device.Stop();
        EXPECT_EQ(read.code, 0u) << read.err;
        EXPECT_EQ(read.err, "");

        Reading expected = Expected(profile, c.stored);
        std::vector<uint8_t> requests;
        for (const sim::LogEntry& e : log) requests.push_back(e.request);
        // The complete request list is compared, so an additional, repeated or reordered request
        // fails the test as much as a missing one.
        if (c.answered < 0) {
            EXPECT_EQ(requests, sim::ProtocolRequests(profile, 1)) << "the dialog's requests, one round";
            std::vector<int> round = RoundFromLog(profile, log, 0);
            for (size_t i = 0; i < round.size(); ++i) expected.values[i].value = round[i];
        } else {
            // The first value answered; every later one asked for twice, as the dialog does.
            std::vector<uint8_t> wanted = sim::ProtocolRequests(profile, 0);
            // 0x2D gets its answer and is sent once; 0x2E, 0x2F and 0x30 get none and are each
            // sent twice before the read-out moves on, which makes seven requests.
            wanted.insert(wanted.end(), {0x2D, 0x2E, 0x2E, 0x2F, 0x2F, 0x30, 0x30});
            EXPECT_EQ(requests, wanted);
            // Guards the index in the next statement: without an entry at that place the test has
            // to stop here rather than read past the end of the log.
            ASSERT_GT(log.size(), before);
            // Only the first value gets a number. The others keep the -1 from Expected and must be
            // printed as null or ?; the run still ends with exit code 0.
            expected.values[0].value = log[before].answer;
        }
        // JSON is compared byte for byte. Text goes through TextRowsOf, which drops the lines that
        // are not rows, so the device's name has to be looked for on its own.
        if (c.json) {
            EXPECT_EQ(read.out, Json(expected));
        } else {
            EXPECT_EQ(TextRowsOf(read.out, expected.params.size()), TextRows(expected)) << read.out;
            EXPECT_NE(read.out.find("LX-40 Linearachse"), std::string::npos) << read.out;
        }
        // Read only: the registry holds what it held.
        EXPECT_EQ(support::ValueNames(),
                  c.stored.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{deviceName});
        // The list of names shows that no value was added or removed; the bytes show that the one
        // stored was not rewritten with other contents.
        if (!c.stored.empty()) {
            EXPECT_EQ(support::ReadValue(deviceName)->data, stored);
        }
    }
}

// The JSON writer's escaping stated as it must read: quotes and backslashes escaped, a control
// unit as \u and its four hex digits, other units as UTF-8.
TEST_F(ReadOut, JsonEscapesQuotesBackslashesAndControlUnits) {
    // One parameter and one value, so the first stored label goes to the parameter and the second,
    // with the tab and the control unit 0x1F, to the value.
    sim::Profile profile = sim::ShapedProfile("Zeichen", 1, 0, 1, 0);
    std::vector<BYTE> stored = support::MultiString({L"Hub \"max\"", L"C:\\Achse\tTab\x1F \u00b0C"});
    support::WriteValue(L"Zeichen", REG_MULTI_SZ, stored.data(), DWORD(stored.size()));
    sim::Device device(profile);
    ASSERT_TRUE(device.Start(L"COM21"));
    Finished read = RunRead(L"COM1 --json");
    device.Stop();
    EXPECT_EQ(read.code, 0u) << read.err;
    // Written out by hand instead of being built with Json(), so that a mistake in the test's own
    // JsonText cannot agree with the same mistake in the program. In the line that is no raw
    // string the literal is split after \xB0, because the C that follows is a hex digit and would
    // be read as part of the escape.
    const Lines json = {
        R"({)",
        R"(  "port": "COM1",)",
        R"(  "name": "Zeichen",)",
        R"(  "parameters": [)",
        R"(    {"row": 1, "label": "Hub \"max\"", "value": 2, "min": 0, "max": 1})",
        R"(  ],)",
        R"(  "values": [)",
        "    {\"row\": 1, \"label\": \"C:\\\\Achse\\u0009Tab\\u001F \xC2\xB0"
        "C\", \"value\": 16}",
        R"(  ])",
        R"(})",
    };
    std::string expected;
    for (const std::string& line : json) expected += line + "\r\n";
    EXPECT_EQ(read.out, expected);
}

// Ctrl+C is tried from outside (read_stop.py): under Wine no console control event can be sent
// to a process from another Windows program without a console.
TEST_F(ReadOut, WatchWritesEachRoundAsALineAtOnceInTheDialogsPollingOrder) {
    sim::Profile profile = ProfileFile("counting.txt");
    // Four labels for two parameters and four values: the trace lists values only, so its header
    // starts with the third label and ends with the bare row numbers 3 and 4.
    std::vector<BYTE> stored = support::MultiString({L"Modus", L"Stufe", L"Eins", L"Zwei, \"2\""});
    support::WriteValue(L"Zaehler", REG_MULTI_SZ, stored.data(), DWORD(stored.size()));
    sim::Device device(profile);
    ASSERT_TRUE(device.Start(L"COM21"));
    ReadProcess read(L"COM1 --watch --seconds 3");
    ASSERT_TRUE(read.Started());
    // Each line is out as soon as its round is: several come while the read-out still runs.
    ASSERT_TRUE(support::WaitUntil([&] { return SplitLines(read.Out()).size() >= 6; }, 30000)) << read.Err();
    // A timeout of 0 asks without waiting. That the program is still running shows that the lines
    // seen so far were written as they arose and not all together at its end.
    EXPECT_EQ(read.Wait(0), STILL_ACTIVE);
    DWORD code = read.Wait();
    // Taken after the program has ended, so that the log covers every request it made and can be
    // set against every line it wrote.
    std::vector<sim::LogEntry> log = device.Log();
    device.Stop();
    EXPECT_EQ(code, 0u) << read.Err();
    EXPECT_EQ(read.Err(), "");

    Lines lines = SplitLines(read.Out());
    ASSERT_GE(lines.size(), 6u);
    // A field that holds a comma or a quote is put in quotes, with the quotes inside it doubled:
    // Zwei, "2" becomes "Zwei, ""2""". The other fields stay bare.
    EXPECT_EQ(lines[0], "ms,Eins,\"Zwei, \"\"2\"\"\",3,4");
    // The device was asked as the dialog asks, a line for each whole round; the seconds end it
    // as a round would begin.
    size_t rounds = lines.size() - 1;
    std::vector<uint8_t> requests;
    for (const sim::LogEntry& e : log) requests.push_back(e.request);
    EXPECT_EQ(requests, sim::ProtocolRequests(profile, int(rounds)));
    // Lies below the first time, 0, so that the first round passes the comparison with the one
    // before it.
    long previous = -1;
    for (size_t round = 0; round < rounds; ++round) {
        std::vector<int> values = RoundFromLog(profile, log, int(round));
        std::string wanted;
        for (int v : values) wanted += "," + std::to_string(v);
        const std::string& line = lines[round + 1];
        size_t comma = line.find(',');
        ASSERT_NE(comma, std::string::npos) << line;
        // The first field is the time in milliseconds; the rest of the line, from its first comma
        // on, is compared as text with the values from the log.
        long ms = std::stol(line.substr(0, comma));
        if (round == 0) {
            EXPECT_EQ(ms, 0);
        }
        // Over a pty a whole round can take less than a millisecond: times never fall.
        EXPECT_GE(ms, previous) << "times rise: " << line;
        EXPECT_LT(ms, 3000);
        previous = ms;
        EXPECT_EQ(line.substr(comma), wanted) << "round " << round;
    }
}

TEST_F(ReadOut, WatchSecondsEndsAfterThemWithEmptyFieldsForASilentDevice) {
    sim::Profile profile = ProfileFile("default.txt");
    sim::Device device(profile);
    sim::Faults faults;
    // Enough answers for the opening and two whole rounds, so that the silence begins exactly at
    // the start of the third.
    faults.silentAfter = int(sim::ProtocolRequests(profile, 2).size());
    device.SetFaults(faults);
    ASSERT_TRUE(device.Start(L"COM21"));
    double started = support::NowMs();
    Finished read = RunRead(L"COM1 --watch --seconds 3");
    double took = support::NowMs() - started;
    device.Stop();
    EXPECT_EQ(read.code, 0u) << read.err;
    // The time is measured around the whole process, start and end included, so it can only be
    // longer than the three seconds asked for. An upper limit is not tested, as it would depend on
    // how busy the machine is.
    EXPECT_GE(took, 3000);
    Lines lines = SplitLines(read.out);
    // The header, the two answered rounds and at least one round of silence. This also keeps the
    // index 3 below within the list.
    ASSERT_GE(lines.size(), 4u) << read.out;
    EXPECT_EQ(lines[0], "ms,1,2,3,4");
    // Two answered rounds, then lines of empty fields every 4 x 400 ms.
    EXPECT_EQ(lines[3].substr(lines[3].find(',')), ",,,,");
    EXPECT_EQ(lines.back().substr(lines.back().find(',')), ",,,,");
    // std::stol stops at the first comma, so this reads the time of the last line: no round is
    // reported at or after the end of the three seconds.
    EXPECT_LT(std::stol(lines.back()), 3000);
}

// A round trip: a device in this process is read and saved as a profile, then the simulator
// program serves that profile and is read in turn. Both JSON outputs must agree to the byte, so
// whatever the profile failed to carry, such as a name with control bytes or a value of two bytes,
// would show as a difference.
TEST_F(ReadOut, AProfileOfTheDeviceServedByTheSimulatorReadsTheSame) {
    struct Case {
        const char* file; // of sim/profiles, or null for text
        const char* text;
        std::vector<std::wstring> stored;
        const char* nameLine; // the name as the profile must give it
    };
    const Case cases[] = {
        {"default.txt",
         "",
         {L"Modus", L"Schritt \"fein\"", L"Gr\u00f6\u00dfe"},
         "name \"LX-40 Linearachse\"\r\n"},
        {"cutname.txt", "", {}, "name \"\\x05Hub-3 xyz\"\r\n"},
        {nullptr,
         "name \"AB\\x00C\\xE4\"\nparam16 P min 1 max 300 value 2\nvalue8 V const 7\n",
         {},
         "name \"AB\\x00C\\xE4\"\r\n"},
        {nullptr, "name \"\"\nnamelength 31\nvalue16 V const 513\n", {}, "name \"\"\r\nnamelength 31\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : c.text);
        support::ResetRegistry();
        sim::Profile profile;
        if (c.file) {
            profile = ProfileFile(c.file);
        } else {
            ASSERT_TRUE(sim::ParseProfile(c.text, profile));
        }
        // The labels are stored under the name in its shown form, which can differ from the raw
        // bytes of the profile: the names here include ones with a NUL and with the byte 0x05.
        std::wstring shown = support::ShownName(profile.name);
        std::vector<BYTE> stored = support::MultiString(c.stored);
        if (!c.stored.empty())
            support::WriteValue(shown.c_str(), REG_MULTI_SZ, stored.data(), DWORD(stored.size()));
        std::wstring file = TempPath(L"profile.txt");
        std::string original;
        {
            // This device exists only within the block, so that it is gone before the simulator
            // process takes over the same COM21.
            sim::Device device(profile);
            ASSERT_TRUE(device.Start(L"COM21"));
            Finished read = RunRead(L"COM1 --json --profile \"" + file + L"\"");
            EXPECT_EQ(read.code, 0u) << read.err;
            original = read.out;
        }
        std::string written = ReadWhole(file);
        // nameLine includes its CRLF, so the name must be the last thing on its line, with
        // unprintable bytes written as escapes such as \x05.
        EXPECT_NE(written.find(c.nameLine), std::string::npos) << written;
        // The shipped simulator serves the profile; the read-out of it is the same, to the byte.
        std::wstring command = L"\"" + support::Widen(support::HostPath(QUARN_SIM_EXE)) +
                               L"\" COM21 --profile \"" + file + L"\"";
        support::ChildProcess sim;
        // Takes whatever the first run left in the cable out of it before the new process starts
        // listening there.
        support::EmptyCableQueues();
        ASSERT_TRUE(sim.Start(command));
        ASSERT_TRUE(WaitUntilServed(30000)) << "quarn-sim.exe never answered a greeting";
        Finished replay = RunRead(L"COM1 --json");
        sim.End(0);
        EXPECT_EQ(replay.code, 0u) << replay.err;
        // The labels come from the registry, which has not changed between the two runs, so any
        // difference would stem from the device as the profile describes it.
        EXPECT_EQ(replay.out, original);
        DeleteFileW(file.c_str());
    }
}

// Every case is a process of its own and must end with its code and exactly one line on standard
// error. Code 2 stands for bad arguments, 3 for a port that is not there, 4 for a device that did
// not answer as it should and 1 for a file that could not be written.
TEST_F(ReadOut, EachFailureEndsWithItsCodeAndOneLine) {
    struct Case {
        const char* what;
        std::wstring arguments;
        int device; // 0: none, 1: answers, 2: silent, 3: wrong greeting
        DWORD code;
        const char* says; // a part of the one line on standard error
    };
    const Case cases[] = {
        {"no port", L"--json", 1, 2, "no port given"},
        {"not a port name", L"LPT1", 1, 2, "'LPT1' is no port name"},
        {"COM0", L"COM0", 1, 2, "'COM0' is no port name"},
        {"beyond COM256", L"COM257", 1, 2, "'COM257' is no port name"},
        {"two ports", L"COM1 COM2", 1, 2, "one port only"},
        {"an unknown option", L"COM1 --baud 9600", 1, 2, "unknown option '--baud'"},
        {"--seconds without --watch", L"COM1 --seconds 5", 1, 2, "--seconds goes with --watch"},
        {"--seconds without a number", L"COM1 --watch --seconds", 1, 2, "--seconds needs a whole number"},
        {"--seconds 0", L"COM1 --watch --seconds 0", 1, 2, "--seconds needs a whole number"},
        {"--json with --watch", L"COM1 --json --watch", 1, 2, "--json and --watch do not go together"},
        {"--profile without a file", L"COM1 --profile", 1, 2, "--profile needs a file name"},
        {"--compare with --watch", L"COM1 --watch --compare axis.txt", 1, 2,
         "--compare and --watch do not go together"},
        {"--compare without a file", L"COM1 --compare", 1, 2, "--compare needs the file of a profile"},
        {"--plot without --watch", L"COM1 --plot trace.svg", 1, 2, "--plot goes with --watch"},
        {"--summary without --watch", L"COM1 --summary", 1, 2, "--summary goes with --watch"},
        {"--excel with --json", L"COM1 --json --excel", 1, 2, "--json and --excel do not go together"},
        {"--output without a file", L"COM1 --output", 1, 2, "--output needs a file name"},
        {"--list with a port", L"--list COM1", 1, 2, "--list looks at every port"},
        {"--find with --watch", L"--find --watch", 1, 2, "--find goes only with --json and --output"},
        {"a port that is not there", L"COM9", 0, 3, "COM9: not there"},
        {"a silent device", L"COM1", 2, 4, "COM1: no device answered the greeting 0xD6"},
        {"a device of another kind", L"COM1 --json", 3, 4, "answered the greeting 0xD6 with 0xDB, not 0xDA"},
        {"a profile that cannot be written", L"COM1 --profile C:\\no\\such\\folder\\axis.txt", 1, 1,
         "cannot write the profile C:\\no\\such\\folder\\axis.txt: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Device device(sim::DefaultProfile());
        sim::Faults faults;
        // The two faults are separate: device 2 never answers at all, device 3 answers the
        // greeting but with the wrong byte. Both are set before the device starts, so that the
        // very first greeting meets them.
        faults.silent = c.device == 2;
        faults.handshake = c.device == 3 ? sim::Faults::wrong : sim::Faults::normal;
        device.SetFaults(faults);
        if (c.device) {
            ASSERT_TRUE(device.Start(L"COM21"));
        }
        Finished read = RunRead(c.arguments);
        EXPECT_EQ(read.code, c.code);
        Lines lines = SplitLines(read.err);
        // SplitLines counts only lines that end in CRLF, so a message without its line end fails
        // here too.
        ASSERT_EQ(lines.size(), 1u) << read.err;
        // rfind with position 0 can match only at the very beginning, which makes this a test for
        // a prefix.
        EXPECT_EQ(lines[0].rfind("quarn-read: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        // A usable device is waiting in all of these cases, so its empty log shows that the
        // arguments are judged before the port is opened, and not merely that nobody was there to
        // hear.
        if (c.code == 2) {
            EXPECT_EQ(read.out, "");
            EXPECT_TRUE(device.Log().empty()) << "bad arguments touch no port";
        }
        // A profile that cannot be written does not cost the user the read-out itself: it is on
        // standard output although the exit code reports the failure.
        if (c.code == 1) {
            EXPECT_NE(read.out.find("LX-40 Linearachse"), std::string::npos) << "the read-out came";
        }
        device.Stop();
    }
    // --help: every option and every exit code, on standard output, exit code 0.
    Finished help = RunRead(L"--help");
    EXPECT_EQ(help.code, 0u);
    EXPECT_EQ(help.err, "");
    for (const char* part :
         {"--json", "--watch", "--seconds N", "--profile FILE", "--help", "--list", "--find",
          "--compare REFERENCE", "--plot FILE.svg", "--summary", "--excel", "--output FILE",
          "sends the greeting 0xD6 once", "Exit codes: 0", "; 1 ", "; 2 ", "; 3 ", "; 4 ", "; 5 "})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
}

// Reduces a log to the bytes the device was sent, in the order they came, so that they can be
// compared with a written-out list.
std::vector<uint8_t> RequestsOf(const std::vector<sim::LogEntry>& log) {
    std::vector<uint8_t> requests;
    for (const sim::LogEntry& e : log) requests.push_back(e.request);
    return requests;
}

// The rig's ports come back however a test of other ports ends.
struct RigPortsBack {
    // A destructor, so that the ports are restored even when an ASSERT leaves the test early. It
    // uses EXPECT because GoogleTest's fatal assertions cannot be used in a destructor. Tests
    // declare it first, so it runs after their devices have been destroyed.
    ~RigPortsBack() { EXPECT_TRUE(support::RestoreRigPorts()); }
};

// Each name is kept twice: as UTF-16 for registering the port and as UTF-8 for comparing the
// output. The sharp s of the second one, C3 9F, shows that the names are not written in the
// console's code page.
const wchar_t ch340[] = L"USB-SERIAL CH340 (COM1)";
const wchar_t onboard[] = L"Kommunikationsanschlu\u00df (COM2)";
const char ch340Utf8[] = "USB-SERIAL CH340 (COM1)";
const char onboardUtf8[] = "Kommunikationsanschlu\xC3\x9F (COM2)";

TEST_F(ReadOut, ListGivesEveryPortWithItsFriendlyNameAndSendsNothing) {
    RigPortsBack back;
    // The machine's own ports would otherwise appear in the list; with them removed, the expected
    // output can be stated in full.
    ASSERT_TRUE(support::RemoveEveryPort());
    ASSERT_TRUE(RegisterPort(L"COM1", ch340));
    ASSERT_TRUE(RegisterPort(L"COM2", onboard));
    sim::Device device(sim::DefaultProfile());
    // A device that would answer is listening on COM1 throughout, so that its empty log at the end
    // shows that listing sends nothing.
    ASSERT_TRUE(device.Start(L"COM21"));
    Finished text = RunRead(L"--list");
    Finished json = RunRead(L"--list --json");
    std::vector<sim::LogEntry> log = device.Log();
    device.Stop();
    EXPECT_EQ(text.code, 0u) << text.err;
    EXPECT_EQ(text.out, std::string("COM1  ") + ch340Utf8 + "\r\nCOM2  " + onboardUtf8 + "\r\n");
    EXPECT_EQ(json.code, 0u) << json.err;
    EXPECT_EQ(json.out, std::string("[\r\n  {\"port\": \"COM1\", \"friendlyName\": \"") + ch340Utf8 +
                            "\"},\r\n  {\"port\": \"COM2\", \"friendlyName\": \"" + onboardUtf8 +
                            "\"}\r\n]\r\n");
    EXPECT_EQ(text.err + json.err, "");
    EXPECT_TRUE(log.empty()) << "the device heard nothing";
}

TEST_F(ReadOut, FindGreetsEachPortOnceAndNamesTheDevicesThatAnswer) {
    RigPortsBack back;
    ASSERT_TRUE(support::RemoveEveryPort());
    ASSERT_TRUE(RegisterPort(L"COM1", ch340));
    ASSERT_TRUE(RegisterPort(L"COM2", onboard));
    sim::Profile profile = sim::DefaultProfile();
    Finished found;
    std::vector<sim::LogEntry> log;
    {
        // Only COM1 has a device behind it, and only within this block. The second search, after
        // the block, therefore meets silence on both ports and has to end with exit code 4.
        sim::Device device(profile);
        ASSERT_TRUE(device.Start(L"COM21"));
        found = RunRead(L"--find");
        log = device.Log();
    }
    // Nobody took the greetings sent to COM2, nor, below, those to COM1.
    support::EmptyCableQueues();
    Finished none = RunRead(L"--find --json");
    support::EmptyCableQueues();

    EXPECT_EQ(found.code, 0u) << found.err;
    EXPECT_EQ(found.err, "");
    EXPECT_EQ(found.out, std::string("COM1  device \"LX-40 Linearachse\"  (") + ch340Utf8 +
                             ")\r\nCOM2  no answer  (" + onboardUtf8 + ")\r\n");
    // The greeting and the name, nothing else.
    std::vector<uint8_t> wanted = {0xD6, 0x02, 0x64};
    wanted.insert(wanted.end(), profile.name.size(), 0x64);
    EXPECT_EQ(RequestsOf(log), wanted);

    EXPECT_EQ(none.code, 4u);
    // A search without success still delivers its complete result on standard output; only the
    // exit code and the line on standard error say that no device was found.
    EXPECT_EQ(
        none.out,
        std::string("[\r\n  {\"port\": \"COM1\", \"friendlyName\": \"") + ch340Utf8 +
            "\", \"state\": \"silent\", \"name\": null},\r\n  {\"port\": \"COM2\", \"friendlyName\": \"" +
            onboardUtf8 + "\", \"state\": \"silent\", \"name\": null}\r\n]\r\n");
    Lines lines = SplitLines(none.err);
    ASSERT_EQ(lines.size(), 1u) << none.err;
    EXPECT_EQ(lines[0], "quarn-read: no device of this kind answered on any port");
}

// Writes the bytes as they are, without converting line ends, and replaces a file that exists. The
// ASSERT leaves only this function, so a test goes on after a failure here, though it is marked as
// failed.
void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr));
    CloseHandle(file);
}

TEST_F(ReadOut, CompareWritesOnlyWhatDiffersFromTheReference) {
    // The reference: a snapshot of the default device, rows labelled as the dialog stored them.
    std::vector<BYTE> stored = support::MultiString({L"Modus", L"Mikroschritt", L"Hub", L"Tempo"});
    support::WriteValue(deviceName, REG_MULTI_SZ, stored.data(), DWORD(stored.size()));
    std::wstring snapshot = TempPath(L"reference.txt");
    {
        sim::Device device(sim::DefaultProfile());
        ASSERT_TRUE(device.Start(L"COM21"));
        // The reference is made by the program itself, so the test also shows that what --profile
        // writes can be read by --compare.
        Finished read = RunRead(L"COM1 --profile \"" + snapshot + L"\"");
        ASSERT_EQ(read.code, 0u) << read.err;
    }
    sim::Profile same = sim::DefaultProfile();
    sim::Profile changed = same;
    // Index 2 is row 3, Hub, with 1800 in the reference; index 3 is row 4, Tempo, with a maximum
    // of 3000. One value and one limit are changed, so that both kinds of difference are reported
    // in a single run.
    changed.params[2].value = 1900;
    changed.params[3].max = 3100;
    sim::Profile renamed = same;
    renamed.name = "LX-41 Linearachse";
    // One row fewer at the end of each table: six parameters become five and four values three.
    // The one-byte counts in the expected lines stay at 2, because the rows removed are two-byte
    // ones.
    sim::Profile shorter = same;
    shorter.params.pop_back();
    shorter.values.pop_back();
    struct Case {
        const char* what;
        // A reference, not a copy, so the profiles above have to live as long as the table of
        // cases.
        const sim::Profile& device;
        bool json;
        // Differences end with 5, so that a script can tell them from a failed read-out. Without
        // any, the code is 0 and the text form writes nothing, while JSON still writes an empty
        // array.
        DWORD code;
        std::string out;
    };
    const Case cases[] = {
        {"the same device", same, false, 0, ""},
        {"the same device, JSON", same, true, 0, "[]\r\n"},
        {"a value and a maximum changed", changed, false, 5,
         "parameter 3 Hub, value: reference 1800, device 1900\r\n"
         "parameter 4 Tempo, maximum: reference 3000, device 3100\r\n"},
        {"a value and a maximum changed, JSON", changed, true, 5,
         "[\r\n  {\"what\": \"value\", \"row\": 3, \"label\": \"Hub\", \"reference\": 1800, \"device\": "
         "1900},\r\n"
         "  {\"what\": \"maximum\", \"row\": 4, \"label\": \"Tempo\", \"reference\": 3000, \"device\": "
         "3100}\r\n]\r\n"},
        {"another name", renamed, false, 5,
         "name: reference \"LX-40 Linearachse\", device \"LX-41 Linearachse\"\r\n"},
        {"a row fewer in each table", shorter, false, 5,
         "parameters: reference 6 (2 one-byte), device 5 (2 one-byte)\r\n"
         "values: reference 4 (2 one-byte), device 3 (2 one-byte)\r\n"},
    };
    // The snapshot as a text editor saves it again: with a byte-order mark.
    std::wstring edited = TempPath(L"edited.txt");
    // Only the JSON cases use this copy; the text cases read the file as it was written. Between
    // them, both forms of the reference are tested.
    WriteFileBytes(edited, "\xEF\xBB\xBF" + ReadWhole(snapshot));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Device device(c.device);
        ASSERT_TRUE(device.Start(L"COM21"));
        Finished read =
            RunRead(L"COM1 --compare \"" + (c.json ? edited : snapshot) + (c.json ? L"\" --json" : L"\""));
        EXPECT_EQ(read.code, c.code) << read.err;
        EXPECT_EQ(read.out, c.out);
        EXPECT_EQ(read.err, "");
    }

    // A reference that cannot be read is a bad argument, with its line, before the port is touched.
    std::wstring broken = TempPath(L"broken.txt");
    WriteFileBytes(broken, "name \"LX-40\"\nparam8 Modus min 0 max 3 value 1\nparam8 Stufe max 300\n");
    struct Bad {
        std::wstring file;
        std::string says;
    };
    const Bad bad[] = {
        {broken, " line 3: out of range for the item: 300"},
        {L"C:\\no\\such\\reference.txt", ": cannot be read ("},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.says);
        sim::Device device(same);
        ASSERT_TRUE(device.Start(L"COM21"));
        Finished read = RunRead(L"COM1 --compare \"" + b.file + L"\"");
        EXPECT_EQ(read.code, 2u);
        EXPECT_EQ(read.out, "");
        // The prefix includes the path and what follows it directly, so the message has to name
        // the file before its reason. The wording after that, such as the system's own error text,
        // is left open.
        EXPECT_EQ(read.err.rfind("quarn-read: reference " + Utf8(b.file) + b.says, 0), 0u) << read.err;
        EXPECT_EQ(SplitLines(read.err).size(), 1u) << read.err;
        EXPECT_TRUE(device.Log().empty()) << "the port was touched";
    }
    DeleteFileW(snapshot.c_str());
    DeleteFileW(edited.c_str());
    DeleteFileW(broken.c_str());
}

// A trace of a value that counts up with every reading, one that holds still and one that never
// answers.
const char traceProfile[] = "name Spur\n"
                            "value8 Z count value 0 step 1\n"
                            "value8 F const 7\n"
                            "value8 S silent\n";
// The third label holds a semicolon: it has to be quoted where semicolons separate the fields and
// may stay bare where commas do.
const std::vector<std::wstring> traceLabels = {L"Z\u00e4hler", L"Fest", L"Stumm; leer"};

// Adds a running device and its labels to the registry handling of ReadOut. If an ASSERT in SetUp
// fails, GoogleTest does not run the body of the test, so the tests can use device without
// checking it.
class Trace : public ReadOut {
  protected:
    void SetUp() override {
        // Has to come first: it resets the registry and would wipe out the labels if it ran after
        // they were stored.
        ReadOut::SetUp();
        ASSERT_TRUE(sim::ParseProfile(traceProfile, profile));
        std::vector<BYTE> stored = support::MultiString(traceLabels);
        support::WriteValue(L"Spur", REG_MULTI_SZ, stored.data(), DWORD(stored.size()));
        // Created here and held by a pointer, because the device needs the profile, which is not
        // parsed before SetUp runs.
        device = std::make_unique<sim::Device>(profile);
        ASSERT_TRUE(device->Start(L"COM21"));
    }
    sim::Profile profile;
    std::unique_ptr<sim::Device> device;
};

// Prints a number given in hundredths: 700 becomes 7.00 and 1205 becomes 12.05. Meant for numbers
// from 0 up, since a negative one would put a second minus sign behind the point.
std::string Fixed2(long long hundredths) {
    char text[32];
    snprintf(text, sizeof text, "%lld.%02lld", hundredths / 100, hundredths % 100);
    return text;
}

// The counter of each trace line after the first field, which must be followed by ",7," (sep ',')
// or ";7;": it rises with every round, by more than one where a late answer made the read-out ask
// again (the device counts every reading it answers).
std::vector<long long> RisingCounts(const Lines& lines, char sep) {
    std::vector<long long> counts;
    // What has to follow the counter: the constant 7 and then an empty field for the value that
    // never answers. A good line is "0,5,7,", with the time 0 and the count 5.
    const std::string rest = std::string(1, sep) + "7" + sep;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        size_t at = line.find(sep);
        // If the line has no separator at all, end becomes npos too, and the checks below treat
        // both cases alike.
        size_t end = at == std::string::npos ? at : line.find(sep, at + 1);
        EXPECT_TRUE(end != std::string::npos && end > at + 1 && line.substr(end) == rest) << line;
        // A malformed line has been reported by now and is left out, because std::stoll would
        // throw on an empty field. The result is then shorter than the number of rounds.
        if (end == std::string::npos || end <= at + 1) continue;
        long long count = std::stoll(line.substr(at + 1, end - at - 1));
        EXPECT_TRUE(counts.empty() ? count >= 0 : count > counts.back()) << "line " << i << ": " << line;
        counts.push_back(count);
    }
    return counts;
}

TEST_F(Trace, SummaryGivesEachValuesFiguresOnStandardError) {
    Finished read = RunRead(L"COM1 --watch --seconds 3 --summary");
    EXPECT_EQ(read.code, 0u) << read.err;
    Lines lines = SplitLines(read.out);
    ASSERT_GE(lines.size(), 3u) << read.out;
    long long rounds = (long long)lines.size() - 1;
    std::vector<long long> counts = RisingCounts(lines, ',');
    ASSERT_EQ((long long)counts.size(), rounds);
    // The counter has eight bits and starts again after 255. Below that it only rises, which is
    // what allows the first count to be taken as the minimum and the last as the maximum.
    ASSERT_LT(counts.back(), 256) << "the counter must not wrap";
    long long sum = 0;
    for (long long count : counts) sum += count;
    std::string of = " of " + std::to_string(rounds);
    // The mean is rounded to hundredths before printing: counts 0, 1, 2 and 3 give 6 * 100 / 4 =
    // 150, printed as 1.50. The value that never answers has no figures, only question marks, and
    // as many dropouts as there were rounds.
    Lines summary = {
        "value 1 Z\xC3\xA4hler: min " + std::to_string(counts.front()) + ", max " +
            std::to_string(counts.back()) + ", mean " +
            Fixed2(std::llround(double(sum) * 100 / double(rounds))) + ", dropouts 0" + of,
        "value 2 Fest: min 7, max 7, mean 7.00, dropouts 0" + of,
        "value 3 Stumm; leer: min ?, max ?, mean ?, dropouts " + std::to_string(rounds) + of,
    };
    EXPECT_EQ(SplitLines(read.err), summary);
}

TEST_F(Trace, ExcelAndOutputWriteTheBytesSpreadsheetsAndPowerShellRead) {
    const std::string bom = "\xEF\xBB\xBF";
    // The table is separated by semicolons, with no limits for values. The silent value's field is
    // empty, without the ? of the text read-out, and the label that contains a semicolon is in
    // quotes.
    const std::string table =
        "Port;COM1\r\nDevice;Spur\r\n\r\nTable;Row;Name;Value;Minimum;Maximum\r\n"
        "Value;1;Z\xC3\xA4hler;0;;\r\nValue;2;Fest;7;;\r\nValue;3;\"Stumm; leer\";;;\r\n";
    // The same device for Json(): the counter at its first reading, the constant, and -1 for the
    // value that never answers. There are no parameters, so that table is expected to be empty.
    Reading reading{std::wstring(L"Spur"),
                    {},
                    {{traceLabels[0], 0, 0, 0}, {traceLabels[1], 7, 0, 0}, {traceLabels[2], -1, 0, 0}}};
    std::wstring file = TempPath(L"output");
    struct Case {
        const char* what;
        std::wstring arguments;
        bool toFile;
        std::string bytes; // what the file or standard output holds
    };
    const Case cases[] = {
        {"the read-out for Excel, on standard output", L"COM1 --excel", false, bom + table},
        {"the read-out for Excel, into a file", L"COM1 --excel --output \"" + file + L"\"", true,
         bom + table},
        {"JSON into a file: UTF-8 without a mark", L"COM1 --json --output \"" + file + L"\"", true,
         Json(reading)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case expects the counter at 0, but the device counts each reading it answers, so
        // it has to be put back before each run.
        device->Reset();
        Finished read = RunRead(c.arguments);
        EXPECT_EQ(read.code, 0u) << read.err;
        EXPECT_EQ(read.err, "");
        EXPECT_EQ(c.toFile ? ReadWhole(file) : read.out, c.bytes);
        if (c.toFile) {
            EXPECT_EQ(read.out, "") << "nothing on standard output";
        }
    }

    device->Reset();
    Finished watch = RunRead(L"COM1 --watch --seconds 1 --excel --output \"" + file + L"\"");
    EXPECT_EQ(watch.code, 0u) << watch.err;
    EXPECT_EQ(watch.out, "");
    std::string bytes = ReadWhole(file);
    ASSERT_EQ(bytes.rfind(bom + "ms;Z\xC3\xA4hler;Fest;\"Stumm; leer\"\r\n", 0), 0u) << bytes;
    Lines lines = SplitLines(bytes.substr(bom.size()));
    ASSERT_GE(lines.size(), 2u) << bytes;
    // SplitLines drops a tail without CRLF, so the lines joined again equal the file only if its
    // last line is finished as well.
    std::string joined;
    for (const std::string& line : lines) joined += line + "\r\n";
    EXPECT_EQ(joined, bytes.substr(bom.size())) << "every line ends in CRLF, and only there";
    RisingCounts(lines, ';');

    // Nothing read: the trace before stays as it was.
    Finished missing = RunRead(L"COM9 --excel --output \"" + file + L"\"");
    EXPECT_EQ(missing.code, 3u) << missing.err;
    EXPECT_EQ(ReadWhole(file), bytes) << "the earlier file was changed";
    Finished unwritable = RunRead(L"COM1 --output C:\\no\\such\\folder\\axis.txt");
    EXPECT_EQ(unwritable.code, 1u);
    EXPECT_EQ(unwritable.err.rfind("quarn-read: cannot write C:\\no\\such\\folder\\axis.txt: ", 0), 0u)
        << unwritable.err;
    DeleteFileW(file.c_str());
}

// True for folders as well as files. Any failure to get the attributes counts as not there.
bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// No temporary's attributes on a file the read-out wrote.
void ExpectOrdinary(const std::wstring& path) {
    // For a missing file the result is INVALID_FILE_ATTRIBUTES, which has every bit set, so the
    // second check fails along with the first.
    DWORD attributes = GetFileAttributesW(path.c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << Utf8(path);
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY), 0u)
        << Utf8(path) << ": " << attributes;
}

// The last good read-out of an axis is what a support call needs: a read-out that fails leaves
// every file it was to write as it was, byte for byte, and one that succeeds replaces them whole.
TEST_F(ReadOut, AFailedReadOutLeavesTheEarlierFilesAsTheyWere) {
    const std::wstring output = TempPath(L"axis.json"), profile = TempPath(L"axis.txt"),
                       plot = TempPath(L"trace.svg");
    const std::wstring files[3] = {output, profile, plot};
    const std::string earlier[3] = {"{\"earlier\": \"read-out\"}\r\n", "name \"earlier\"\r\n",
                                    "<svg>earlier</svg>\r\n"};
    for (int i = 0; i < 3; ++i) WriteFileBytes(files[i], earlier[i]);
    // Each piece begins with a blank, so that they can be appended to a command in any
    // combination.
    const std::wstring o = L" --output \"" + output + L"\"", p = L" --profile \"" + profile + L"\"",
                       s = L" --plot \"" + plot + L"\"";
    sim::Faults silent, otherKind;
    silent.silent = true;
    otherKind.handshake = sim::Faults::wrong;
    struct Case {
        const char* what;
        std::wstring arguments;
        // Points to one of the two sets of faults above. A null pointer means that the device
        // object is created but never started.
        const sim::Faults* device; // null: none on the cable
        DWORD code;
    };
    const Case cases[] = {
        {"a port that is not there", L"COM9 --json" + o + p, nullptr, 3},
        {"a silent device", L"COM1 --json" + o + p, &silent, 4},
        {"a device of another kind", L"COM1 --excel" + o, &otherKind, 4},
        {"a trace of a silent device", L"COM1 --watch --seconds 1 --summary" + o + s, &silent, 4},
        {"a trace on a port that is not there", L"COM9 --watch" + o + s, nullptr, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Device device(sim::DefaultProfile());
        if (c.device) {
            device.SetFaults(*c.device);
            ASSERT_TRUE(device.Start(L"COM21"));
        }
        Finished read = RunRead(c.arguments);
        device.Stop();
        EXPECT_EQ(read.code, c.code) << read.err;
        EXPECT_EQ(SplitLines(read.err).size(), 1u) << read.err;
        // All three files are checked in every case, also those the command did not name.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ReadWhole(files[i]), earlier[i]) << Utf8(files[i]);
            EXPECT_FALSE(Exists(files[i] + L".tmp")) << "a temporary file is left";
        }
    }

    // Whole read-outs replace them; a file of the temporary's name that is the user's stays.
    WriteFileBytes(output + L".tmp", "mine");
    {
        sim::Device device(sim::DefaultProfile());
        ASSERT_TRUE(device.Start(L"COM21"));
        Finished read = RunRead(L"COM1 --json" + o + p);
        EXPECT_EQ(read.code, 0u) << read.err;
        EXPECT_EQ(read.out, "");
        device.Reset();
        Finished trace = RunRead(L"COM1 --watch --seconds 1" + s);
        EXPECT_EQ(trace.code, 0u) << trace.err;
    }
    // Only the beginnings are compared, enough to show that new contents took the place of the
    // earlier ones; the exact layout is the subject of other tests.
    EXPECT_EQ(ReadWhole(output).rfind("{\r\n  \"port\": \"COM1\",\r\n  \"name\": \"LX-40 Linearachse\"", 0),
              0u)
        << ReadWhole(output);
    EXPECT_EQ(ReadWhole(profile).rfind("# The device on COM1", 0), 0u) << ReadWhole(profile);
    EXPECT_NE(ReadWhole(plot).find("</svg>"), std::string::npos) << ReadWhole(plot);
    EXPECT_EQ(ReadWhole(output + L".tmp"), "mine");
    for (const std::wstring& file : files) {
        ExpectOrdinary(file);
        EXPECT_FALSE(Exists(file + L".1.tmp")) << "a temporary file is left";
        DeleteFileW(file.c_str());
    }
    DeleteFileW((output + L".tmp").c_str());
}

// Labels a technician writes for limit switches, and worse: Excel would evaluate them.
TEST_F(ReadOut, ExcelShowsLabelsThatBeginAsFormulasAsTextAndThePlainCsvKeepsThem) {
    // Six values and no parameters, one label for each opening character under test: plus, minus,
    // equals, at sign, tab and carriage return.
    sim::Profile profile = sim::ShapedProfile("Zeichen", 0, 0, 6, 0);
    std::vector<BYTE> stored =
        support::MultiString({L"+Endschalter", L"-Endschalter", L"=1+1", L"@Ref", L"\tTab", L"\rZeile"});
    support::WriteValue(L"Zeichen", REG_MULTI_SZ, stored.data(), DWORD(stored.size()));
    sim::Device device(profile);
    ASSERT_TRUE(device.Start(L"COM21"));
    struct Case {
        std::wstring arguments;
        std::string begins; // the first line after the mark
    };
    // With --excel each of these labels gets an apostrophe in front; the plain CSV leaves them
    // unchanged. The last label is quoted in both, because it contains a carriage return, while a
    // tab alone needs no quotes.
    const Case cases[] = {
        {L"COM1 --watch --seconds 1 --excel",
         "ms;'+Endschalter;'-Endschalter;'=1+1;'@Ref;'\tTab;\"'\rZeile\"\r\n"},
        {L"COM1 --watch --seconds 1", "ms,+Endschalter,-Endschalter,=1+1,@Ref,\tTab,\"\rZeile\"\r\n"},
        {L"COM1 --excel", "Port;COM1\r\nDevice;Zeichen\r\n\r\nTable;Row;Name;Value;Minimum;Maximum\r\n"
                          "Value;1;'+Endschalter;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.arguments));
        device.Reset();
        Finished read = RunRead(c.arguments);
        EXPECT_EQ(read.code, 0u) << read.err;
        // Takes off the byte-order mark if there is one, so that all cases can be compared from
        // their first visible character.
        std::string out = read.out.rfind("\xEF\xBB\xBF", 0) == 0 ? read.out.substr(3) : read.out;
        EXPECT_EQ(out.substr(0, c.begins.size()), c.begins) << out;
    }
}

TEST_F(ReadOut, AReferenceWithLeadingZerosIsReadAsDecimal) {
    sim::Profile same = sim::DefaultProfile();
    std::string text = sim::ProfileText(same);
    // Every number of a parameter line as a person may type it: 090, 01800; a hex one too.
    std::string edited;
    // The profile text has plain LF ends, which SplitLines does not cut at, so they are turned
    // into CRLF for the split and back into LF when the lines are put together again.
    for (const std::string& line : SplitLines(ReplaceAll(text, "\n", "\r\n"))) {
        std::string out = line;
        if (line.rfind("param", 0) == 0) {
            // Puts zeros before the numbers: a maximum of 3000 becomes 03000. A reader that took a
            // leading zero for octal would find another number or stop at a digit 8 or 9, and the
            // comparison would then not come out equal.
            out = ReplaceAll(out, " min ", " min 00");
            out = ReplaceAll(out, " max ", " max 0");
        }
        edited += out + "\n";
    }
    // 0x708 is 7 * 256 + 8 = 1800, so the hex number means the same value as before.
    edited = ReplaceAll(edited, " value 1800", " value 0x708");
    // Makes sure that the edit took place: had the replacements matched nothing, the unedited text
    // would pass the test without testing anything.
    ASSERT_NE(edited.find(" max 03000"), std::string::npos) << edited;
    std::wstring reference = TempPath(L"edited.txt");
    WriteFileBytes(reference, edited);
    sim::Device device(same);
    ASSERT_TRUE(device.Start(L"COM21"));
    Finished read = RunRead(L"COM1 --compare \"" + reference + L"\"");
    EXPECT_EQ(read.code, 0u) << read.err << read.out << edited;
    EXPECT_EQ(read.out, "");
    EXPECT_EQ(read.err, "");
    DeleteFileW(reference.c_str());
}

const wchar_t bluetooth[] =
    L"Standardm\u00e4\u00dfige serielle \u00dcberbr\u00fcckung \u00fcber Bluetooth (COM5)";
// The literal is split because a hex escape takes in all hex digits that follow it: the b of
// "berbr" and the c of "ckung" would become part of the byte before them.
const char bluetoothUtf8[] = "Standardm\xC3\xA4\xC3\x9F"
                             "ige serielle \xC3\x9C"
                             "berbr\xC3\xBC"
                             "ckung \xC3\xBC"
                             "ber Bluetooth (COM5)";

// What each port gets and says: a silent one hears the greeting once, nothing more; a device of
// another kind is named by its answer; a Bluetooth port is left out of a search of every port
// (its open may block while its partner is away) but greeted when it is named; a search can be
// aimed at some ports, in their order, into a file.
TEST_F(ReadOut, FindGreetsASilentPortOnceLeavesBluetoothOutAndCanBeAimed) {
    RigPortsBack back;
    ASSERT_TRUE(support::RemoveEveryPort());
    ASSERT_TRUE(RegisterPort(L"COM1", ch340));
    ASSERT_TRUE(RegisterPort(L"COM2", onboard));
    // The friendly name alone does not decide the case: the port is registered under the BTHENUM
    // enumerator, the one Windows uses for Bluetooth devices.
    ASSERT_TRUE(RegisterPort(L"COM5", bluetooth,
                             L"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0000\\7&1A2B3C4D&0&"
                             L"000000000000_00000005"));
    // Registered without a friendly name, so its line in the result ends without one in
    // parentheses. COM300 is likewise nameless and lies beyond COM256, the last port the program
    // opens.
    ASSERT_TRUE(RegisterPort(L"COM9"));
    ASSERT_TRUE(RegisterPort(L"COM300"));
    sim::Profile profile = sim::DefaultProfile();
    Finished every;
    std::vector<sim::LogEntry> otherLog, silentLog;
    {
        // COM21 is the far end of COM1 and COM22 that of COM2, so a single search meets a device
        // that answers wrongly and one that does not answer at all.
        sim::Device other(profile), silent(profile);
        sim::Faults wrong, none;
        wrong.handshake = sim::Faults::wrong;
        none.silent = true;
        other.SetFaults(wrong);
        silent.SetFaults(none);
        ASSERT_TRUE(other.Start(L"COM21"));
        ASSERT_TRUE(silent.Start(L"COM22"));
        every = RunRead(L"--find");
        otherLog = other.Log();
        silentLog = silent.Log();
    }
    EXPECT_EQ(every.code, 4u) << every.err;
    // In the system's order, which puts the Bluetooth enumerator's devices where it likes.
    Lines said = SplitLines(every.out);
    // Sorted as text, not by number, so COM300 comes before COM5. The expected list is written in
    // that order.
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said,
              (Lines{std::string("COM1  another kind of device: it answered the greeting with 0xDB  (") +
                         ch340Utf8 + ")",
                     std::string("COM2  no answer  (") + onboardUtf8 + ")",
                     "COM300  cannot be opened: quarn-read opens COM1 to COM256",
                     std::string("COM5  left out: a Bluetooth port (quarn-read --find COM5 greets it)  (") +
                         bluetoothUtf8 + ")",
                     "COM9  not there"}))
        << every.out;
    EXPECT_EQ(SplitLines(every.err), Lines{"quarn-read: no device of this kind answered on any port"});
    EXPECT_EQ(RequestsOf(otherLog), std::vector<uint8_t>{0xD6})
        << "the greeting, nothing after a wrong answer";
    EXPECT_EQ(RequestsOf(silentLog), std::vector<uint8_t>{0xD6}) << "one byte to a port that does not answer";

    // Aimed, into a file that held an earlier search: only these ports, in this order.
    support::EmptyCableQueues();
    std::wstring file = TempPath(L"found.json");
    WriteFileBytes(file, "[]\r\n");
    Finished aimed;
    std::vector<sim::LogEntry> log;
    {
        sim::Device device(profile);
        ASSERT_TRUE(device.Start(L"COM21"));
        // The ports are named out of numerical order and one in small letters: the result must
        // keep the order given and write the name as COM1. One device among them is enough for
        // exit code 0, although the other two ports yield nothing.
        aimed = RunRead(L"--find COM2 com1 COM7 --json --output \"" + file + L"\"");
        log = device.Log();
    }
    support::EmptyCableQueues();
    EXPECT_EQ(aimed.code, 0u) << aimed.err;
    EXPECT_EQ(aimed.out + aimed.err, "");
    EXPECT_EQ(
        ReadWhole(file),
        std::string("[\r\n  {\"port\": \"COM2\", \"friendlyName\": \"") + onboardUtf8 +
            "\", \"state\": \"silent\", \"name\": null},\r\n  {\"port\": \"COM1\", \"friendlyName\": \"" +
            ch340Utf8 +
            "\", \"state\": \"device\", \"name\": \"LX-40 Linearachse\"},\r\n  {\"port\": \"COM7\", "
            "\"friendlyName\": null, \"state\": \"not there\", \"name\": null}\r\n]\r\n");
    std::vector<uint8_t> wanted = {0xD6, 0x02, 0x64};
    wanted.insert(wanted.end(), profile.name.size(), 0x64);
    EXPECT_EQ(RequestsOf(log), wanted);
    DeleteFileW(file.c_str());

    // Named, the Bluetooth port is greeted (the rig has nothing behind it).
    Finished named = RunRead(L"--find COM5");
    EXPECT_EQ(named.code, 4u) << named.err;
    // The message is now that the port is not there instead of that it was left out, which shows
    // that naming the port gets it tried.
    EXPECT_EQ(named.out, std::string("COM5  not there  (") + bluetoothUtf8 + ")\r\n");
}

TEST_F(ReadOut, MessagesPointTheRightWay) {
    struct Case {
        std::wstring arguments;
        DWORD code;
        const char* says;
    };
    const Case cases[] = {
        {L"COM1 --watch 3", 2,
         "'3' after --watch: its time is given with --seconds, e.g. --watch --seconds 60"},
        {L"COM1 --find", 2, "--find: the ports to greet come after it, e.g. --find COM3 COM5"},
        {L"--find COM1 com1", 2, "com1 is given twice"},
        {L"--find LPT1", 2, "'LPT1' is no port name"},
        {L"--find COM3 --list", 2, "--list and --find do not go together"},
        {L"COM9", 3, "COM9: not there: the system lists no such port (quarn-read --list shows the ports)"},
        {L"COM9 --json", 3, "COM9: not there: the system lists no such port"},
    };
    // One device serves all cases, and its log is looked at once at the end, so a single byte sent
    // in any of them would fail the test.
    sim::Device device(sim::DefaultProfile());
    ASSERT_TRUE(device.Start(L"COM21"));
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.arguments));
        Finished read = RunRead(c.arguments);
        EXPECT_EQ(read.code, c.code);
        Lines lines = SplitLines(read.err);
        ASSERT_EQ(lines.size(), 1u) << read.err;
        EXPECT_EQ(lines[0].rfind(std::string("quarn-read: "), 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_EQ(read.out, "");
    }
    EXPECT_TRUE(device.Log().empty()) << "no port was touched";
}

// quarn-read COM1 --watch | head: once the reader has gone, the read-out ends as at Ctrl+C, with
// the port closed, exit code 0 and not a word.
TEST_F(ReadOut, AReaderThatClosesStandardOutputEndsTheReadOutQuietly) {
    sim::Device device(sim::DefaultProfile());
    ASSERT_TRUE(device.Start(L"COM21"));
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE reader = nullptr, writer = nullptr;
    // The security attributes apply to both ends, so both handles can be inherited at first.
    ASSERT_TRUE(CreatePipe(&reader, &writer, &inherit, 0));
    // The child must not inherit the reading end: if it held a copy, the pipe would still have a
    // reader after the test closed its own, and the program's writes would never fail.
    SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    std::wstring errors = TempPath(L"err.txt");
    HANDLE err = CreateFileW(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    support::EmptyProgramEnds();
    support::ChildProcess read;
    ASSERT_TRUE(read.Start(L"\"" + support::Widen(support::HostPath(QUARN_READ_EXE)) + L"\" COM1 --watch",
                           L"", CREATE_NEW_PROCESS_GROUP, writer, err));
    // Leaves the child as the only writer, so that the pipe breaks when it ends and the wait below
    // notices.
    CloseHandle(writer);
    CloseHandle(err);
    std::string got;
    ASSERT_TRUE(support::WaitUntil(
        [&] {
            // Looks before reading, because ReadFile on an empty pipe would block and the 30
            // seconds could not run out.
            DWORD ready = 0;
            // Fails once the child has ended and the pipe is drained. That ends the wait early,
            // which is why the number of lines is checked again after it.
            if (!PeekNamedPipe(reader, nullptr, 0, nullptr, &ready, nullptr)) return true;
            char buffer[4096];
            DWORD count = 0;
            if (ready > 0 && ReadFile(reader, buffer, sizeof buffer, &count, nullptr))
                got.append(buffer, count);
            // The header and two rounds, so the program is known to be in the middle of its
            // polling when the reader goes.
            return SplitLines(got).size() >= 3;
        },
        30000))
        << got;
    ASSERT_GE(SplitLines(got).size(), 3u) << got;
    // From here on the pipe has no reader, and the program's next write fails. Nothing else tells
    // it to stop, because it was started without --seconds.
    CloseHandle(reader);
    DWORD code = read.Wait(60000);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(ReadWhole(errors), "");
    DeleteFileW(errors.c_str());
}

// What --help says is the one account of the options and exit codes: the README's and LIESMICH's
// sections on the read-out and quarn-read(1) give its usage lines as they stand, name every option
// it names and no other of the read-out's, and every exit code.
TEST(Usage, TheReadmeLiesmichAndManPageSayWhatHelpSays) {
    Finished help = RunRead(L"--help");
    ASSERT_EQ(help.code, 0u);
    Lines usage;
    for (const std::string& line : SplitLines(help.out)) {
        // "usage: " and the indentation of the lines below it are both seven characters long, so
        // cutting seven leaves each line beginning with the program's name, as the documents give
        // it.
        if (line.rfind("usage: ", 0) == 0) {
            usage.push_back(line.substr(7));
        } else if (line.rfind("       quarn-read ", 0) == 0) {
            usage.push_back(line.substr(7));
        }
    }
    ASSERT_EQ(usage.size(), 4u) << help.out;
    // Collects the names of the long options in a text, sorted and each only once. A name ends at
    // the first character that is neither a small letter nor a dash, so "--seconds N" gives
    // "--seconds".
    auto options = [](const std::string& text) {
        std::vector<std::string> found;
        for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
            // An option begins with a letter; a rule of dashes is none.
            if ((at > 0 && text[at - 1] == '-') || at + 2 >= text.size() || text[at + 2] < 'a' ||
                text[at + 2] > 'z')
                continue;
            size_t end = at + 2;
            while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '-')) ++end;
            std::string option = text.substr(at, end - at);
            if (option.size() > 2 && std::find(found.begin(), found.end(), option) == found.end())
                found.push_back(option);
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    std::vector<std::string> helpOptions = options(help.out);
    // The text from one heading up to the next. Without a closing heading it runs to the end;
    // without the opening one it is empty, which the loop below reports as a failure before
    // anything is compared.
    auto section = [](const std::string& text, const std::string& from, const std::string& to) {
        size_t begin = text.find(from);
        size_t end = text.find(to, begin == std::string::npos ? 0 : begin + from.size());
        return begin == std::string::npos ? std::string() : text.substr(begin, end - begin);
    };
    std::string readme = ReadWhole(support::Widen(support::HostPath(QUARN_SOURCE_DIR "/README.md")));
    std::string liesmich =
        ReadWhole(support::Widen(support::HostPath(QUARN_SOURCE_DIR "/docs/LIESMICH.txt")));
    std::string man = ReadWhole(support::Widen(support::HostPath(QUARN_SOURCE_DIR "/linux/quarn-read.1")));
    // The page as man shows it: no dashes escaped, no font changes.
    man = ReplaceAll(ReplaceAll(ReplaceAll(ReplaceAll(man, "\\-", "-"), "\\fB", ""), "\\fI", ""), "\\fR", "");
    man = ReplaceAll(man, "\\fP", "");
    struct Document {
        const char* name;
        std::string text;
        // Options that may appear in this document although the read-out does not know them; any
        // other unknown name is an error.
        std::vector<std::string> ownOptions; // of the launcher and scripts it also speaks of
        const char* exitCodes;               // where its exit codes begin
    };
    const Document documents[] = {
        {"README.md",
         section(readme, "## The device on the command line", "\n## "),
         {"--port", "--trace"},
         "Exit codes"},
        {"LIESMICH.txt",
         section(liesmich, "Das Ger\xC3\xA4t auf der Kommandozeile", "Ausprobieren ohne Ger\xC3\xA4t"),
         {},
         "Exit-Codes"},
        {"quarn-read.1", man, {"--port", "--check"}, ".SH EXIT STATUS"},
    };
    for (const Document& d : documents) {
        SCOPED_TRACE(d.name);
        ASSERT_FALSE(d.text.empty());
        for (const std::string& line : usage) EXPECT_NE(d.text.find(line), std::string::npos) << line;
        std::vector<std::string> named = options(d.text);
        // Both directions are checked: first that the document names every option of the help
        // text, then that it names none that the help text lacks, so an option added or dropped in
        // only one place is noticed.
        for (const std::string& option : helpOptions)
            EXPECT_NE(std::find(named.begin(), named.end(), option), named.end())
                << option << " is not named";
        for (const std::string& option : named)
            EXPECT_TRUE(std::find(helpOptions.begin(), helpOptions.end(), option) != helpOptions.end() ||
                        std::find(d.ownOptions.begin(), d.ownOptions.end(), option) != d.ownOptions.end())
                << option << " is not the read-out's";
        size_t at = d.text.find(d.exitCodes);
        ASSERT_NE(at, std::string::npos);
        // Only the paragraph in which the exit codes begin, up to the next blank line, so that a
        // number elsewhere in the document does not count.
        std::string codes = d.text.substr(at, d.text.find("\n\n", at) - at);
        for (const char* code : {"0 ", "; 1 ", "; 2 ", "; 3 ", "; 4 ", "; 5 "})
            EXPECT_NE(codes.find(code), std::string::npos) << "exit code '" << code << "' in: " << codes;
    }
}

} // namespace
