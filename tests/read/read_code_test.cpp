// The read-out's own code in process: its command-line splitter and its text writers, linked as
// quarn-read.exe links them (quarn_read and the shared code), each fed a table of cases.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/results.h"
#include "read/arguments.h"
#include "read/output.h"
#include "read/report.h"

namespace {

struct SplitCase {
    // A whole command line, program name included; the expected arguments leave that name out.
    const wchar_t* line;
    std::vector<std::wstring> arguments;
};

TEST(Arguments, SplitAsTheCRunTimeSplits) {
    // Backslashes are literal unless a quote follows them. Before a quote each pair becomes one
    // backslash, and an odd one left over makes the quote literal: a\\\"b gives a\"b, while in
    // "a\\"b the pair gives one backslash and the quote closes the quoted part, so the result is
    // a\b. A doubled quote inside quotes gives one quote, and a quote left open runs to the end of
    // the line.
    const SplitCase cases[] = {
        {L"quarn-read.exe", {}},
        {L"quarn-read.exe COM3 --json", {L"COM3", L"--json"}},
        {L"\"C:\\Program Files\\quarn-read.exe\" COM3", {L"COM3"}},
        {L"quarn-read \t COM3 \t ", {L"COM3"}},
        {L"quarn-read --output \"a b.txt\" x\"y z\"", {L"--output", L"a b.txt", L"xy z"}},
        {L"quarn-read \"\"", {L""}},
        {L"quarn-read C:\\dir\\ a\\\\b", {L"C:\\dir\\", L"a\\\\b"}},
        {L"quarn-read a\\\"b", {L"a\"b"}},
        {L"quarn-read \"a\\\\\"b", {L"a\\b"}},
        {L"quarn-read a\\\\\\\"b", {L"a\\\"b"}},
        {L"quarn-read \"a\"\"b\"", {L"a\"b"}},
        {L"quarn-read \"open to the end", {L"open to the end"}},
    };
    for (const SplitCase& c : cases) {
        wchar_t text[64];
        const wchar_t* arguments[8];
        int count = SplitCommandLine(c.line, text, 64, arguments, 8);
        // With a count of zero or below the vector stays empty, so the range cannot end before it
        // starts and the two checks below report the mismatch.
        std::vector<std::wstring> got(arguments, arguments + (count > 0 ? count : 0));
        EXPECT_EQ(count, int(c.arguments.size())) << c.line;
        EXPECT_EQ(got, c.arguments) << c.line;
    }
}

TEST(Arguments, ALineTooLongOrTooManyArgumentsIsRefused) {
    wchar_t text[16];
    const wchar_t* arguments[2];
    // The program name takes up room too: this line has 23 characters and is refused by a 16-unit
    // buffer, while the same 12-character argument after the name q makes 14 and fits.
    EXPECT_EQ(SplitCommandLine(L"quarn-read 0123456789ab", text, 16, arguments, 2), lineTooLong);
    EXPECT_EQ(SplitCommandLine(L"q 0123456789ab", text, 16, arguments, 2), 1);
    EXPECT_EQ(SplitCommandLine(L"q a b c", text, 16, arguments, 2), tooManyArguments);
    // Two arguments fill both slots, so the array needs no spare one for an end mark.
    EXPECT_EQ(SplitCommandLine(L"q a b", text, 16, arguments, 2), 2);
}

// What a writer puts into the read-out's output, as the bytes that reach a pipe.
template <typename Write> std::string Written(Write write) {
    HANDLE reader = nullptr, writer = nullptr;
    // All the writing is done before the first read, on one thread, so output beyond what the pipe
    // holds would block here for good.
    if (!CreatePipe(&reader, &writer, nullptr, 65536)) return "no pipe";
    OutputOpen(&standardOutput, writer);
    write(&standardOutput);
    bool flushed = Flush(&standardOutput);
    // The read loop ends only once the pipe's last write handle is closed; left open, ReadFile
    // would wait forever.
    CloseHandle(writer);
    std::string bytes;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(reader, buffer, sizeof buffer, &count, nullptr) && count > 0) bytes.append(buffer, count);
    CloseHandle(reader);
    return flushed ? bytes : "flush failed";
}

struct TextCase {
    const wchar_t* text;
    int units; // -1: to the terminator
    const char* json;
    const char* shown;
};

TEST(Writers, JsonAndShownTextEscapeWhatTheirReadersNeed) {
    const TextCase cases[] = {
        {L"Achse 1", -1, "\"Achse 1\"", "Achse 1"},
        {L"say \"hi\"", -1, "\"say \\\"hi\\\"\"", "say \"hi\""},
        {L"C:\\dir\\", -1, "\"C:\\\\dir\\\\\"", "C:\\dir\\"},
        {L"tab\tend", -1, "\"tab\\u0009end\"", "tab\\x09end"},
        {L"\x05Pos\r\n", -1, "\"\\u0005Pos\\u000D\\u000A\"", "\\x05Pos\\x0D\\x0A"},
        {L"del\x7F", -1, "\"del\\u007F\"", "del\\x7F"},
        {L"Weg \x00FC\x20AC", -1, "\"Weg \xC3\xBC\xE2\x82\xAC\"", "Weg \xC3\xBC\xE2\x82\xAC"},
        {L"a\0b", 3, "\"a\\u0000b\"", "a\\x00b"},
        {L"abc", 2, "\"ab\"", "ab"},
        {L"", -1, "\"\"", ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(Written([&](Output* out) { PutJsonString(out, c.text, c.units); }), c.json) << c.json;
        EXPECT_EQ(Written([&](Output* out) { PutShownUnits(out, c.text, c.units); }), c.shown) << c.shown;
    }
}

struct CsvCase {
    const wchar_t* text;
    bool excel;
    const char* field;
};

TEST(Writers, CsvQuotesAFieldOnlyWhereItMust) {
    const CsvCase cases[] = {
        {L"Achse 1", false, "Achse 1"},
        {L"a,b", false, "\"a,b\""},
        {L"a,b", true, "a,b"},
        {L"a;b", true, "\"a;b\""},
        {L"a;b", false, "a;b"},
        {L"say \"hi\"", false, "\"say \"\"hi\"\"\""},
        {L"two\r\nlines", false, "\"two\r\nlines\""},
        {L"tab\there", false, "tab\there"},
    };
    for (const CsvCase& c : cases) {
        // The writer takes its separator from the global request: semicolon for excel, comma
        // otherwise. Only the separator in force forces quotes.
        request.excel = c.excel;
        EXPECT_EQ(Written([&](Output* out) { PutCsvField(out, c.text); }), c.field) << c.field;
    }
    request.excel = false;
}

// A read-out as the conversation hands it over, in its order, and the JSON written from it.
TEST(Writers, JsonGivesWhatTheConnectionHandedOverOnceARoundHasEnded) {
    request = ReadRequest{};
    request.mode = readJson;
    wcscpy(request.portName, L"COM7");
    report = DeviceReport{};
    ShowName(L"Achse \"A\"\\1", 11, L"Achse \"A\"\\1", 11);
    ClearRows(parameterTable);
    ShowRow(parameterTable, 0, L"Weg\tmm");
    // The first argument picks the field: 1 the value, 2 the minimum, 3 the maximum. The maximum
    // of -3 comes out as null.
    ShowParameter(2, 0, 0);
    ShowParameter(3, 0, -3);
    ShowParameter(1, 0, 500);
    ClearRows(valueTable);
    ShowRow(valueTable, 0, L"Ist");
    ShowRow(valueTable, 1, L"Soll");
    ShowPolling();
    const int first[] = {17};
    ShowValues(0, first, 1);
    EXPECT_FALSE(ReadComplete()) << "before the round's end";
    const int last[] = {-1};
    // Row index 1 arrives with the round's end, and its -1 is written as null. Rows count from 0
    // here and from 1 in the JSON.
    ShowRoundEnd(1, last, 1);
    EXPECT_TRUE(ReadComplete());
    // WriteJson takes no output argument; it writes to standardOutput, which Written has pointed
    // at the pipe.
    EXPECT_EQ(Written([](Output*) { WriteJson(); }),
              "{\r\n"
              "  \"port\": \"COM7\",\r\n"
              "  \"name\": \"Achse \\\"A\\\"\\\\1\",\r\n"
              "  \"parameters\": [\r\n"
              "    {\"row\": 1, \"label\": \"Weg\\u0009mm\", \"value\": 500, \"min\": 0, \"max\": null}\r\n"
              "  ],\r\n"
              "  \"values\": [\r\n"
              "    {\"row\": 1, \"label\": \"Ist\", \"value\": 17},\r\n"
              "    {\"row\": 2, \"label\": \"Soll\", \"value\": null}\r\n"
              "  ]\r\n"
              "}\r\n");
}

} // namespace
