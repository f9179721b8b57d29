// The read-out's own code in process: its command-line splitter and its text writers, linked as
// quarn-read.exe links them (quarn_read and the shared code), each fed a table of cases.
#include <windows.h>
#include <msxml2.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/connection.h"
#include "link/results.h"
#include "read/arguments.h"
#include "read/output.h"
#include "read/ports.h"
#include "read/report.h"
#include "read/trace.h"
#include "store/profile.h"
#include "support/import_hook.h"
#include "support/text.h"

namespace {

// One command line and what is expected of it. The program's own name is not among the arguments,
// so a line holding nothing else expects an empty list.
struct SplitCase {
    const wchar_t* line;
    std::vector<std::wstring> arguments;
};

// Backslashes count as escapes only in front of a quote: a\\"b inside quotes gives a\b, because
// the pair becomes one backslash and the quote closes, while a\\\"b gives a\"b, the third one
// keeping the quote as text. Elsewhere they stay as they are, as in C:\dir\. A doubled quote
// inside quotes is one quote, and a quote left open runs to the line's end.
TEST(Arguments, SplitAsTheCRunTimeSplits) {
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
        // A negative count would put the end of the range before its start, so it is taken as no
        // arguments; the count check below then reports the case.
        std::vector<std::wstring> got(arguments, arguments + (count > 0 ? count : 0));
        EXPECT_EQ(count, int(c.arguments.size())) << c.line;
        EXPECT_EQ(got, c.arguments) << c.line;
    }
}

// The bounds of both buffers, each tried just over and just within its size.
TEST(Arguments, ALineTooLongOrTooManyArgumentsIsRefused) {
    wchar_t text[16];
    const wchar_t* arguments[2];
    // The argument is the same 12 characters as in the next call, where it fits, so the program's
    // name must use up room in the text buffer too: 23 characters here against 16 units, 14 and a
    // terminator there.
    EXPECT_EQ(SplitCommandLine(L"quarn-read 0123456789ab", text, 16, arguments, 2), lineTooLong);
    EXPECT_EQ(SplitCommandLine(L"q 0123456789ab", text, 16, arguments, 2), 1);
    // Three arguments for two slots are refused as a whole rather than cut to two; the next line
    // fills both slots exactly.
    EXPECT_EQ(SplitCommandLine(L"q a b c", text, 16, arguments, 2), tooManyArguments);
    EXPECT_EQ(SplitCommandLine(L"q a b", text, 16, arguments, 2), 2);
}

// What a writer puts into the read-out's output, as the bytes that reach a pipe.
template <typename Write> std::string Written(Write write) {
    HANDLE reader = nullptr, writer = nullptr;
    // Writing and reading happen on the same thread, one after the other, so the whole output has
    // to fit the pipe's buffer: a write beyond it would wait for a reader that has not started.
    if (!CreatePipe(&reader, &writer, nullptr, 65536)) return "no pipe";
    // The global output is redirected, not a local one, because WriteJson takes no argument and
    // writes there by itself.
    OutputOpen(&standardOutput, writer);
    write(&standardOutput);
    bool flushed = Flush(&standardOutput);
    // The only write end must be closed before the loop below: ReadFile reports the end of a pipe
    // once no writer is left, and would otherwise wait forever after the last byte.
    CloseHandle(writer);
    std::string bytes;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(reader, buffer, sizeof buffer, &count, nullptr) && count > 0) bytes.append(buffer, count);
    CloseHandle(reader);
    // A failure comes back as text that no case expects, so the caller's comparison fails and
    // prints it.
    return flushed ? bytes : "flush failed";
}

// One text and its two written forms, both as UTF-8 bytes; the JSON form includes the surrounding
// quotes.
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
        // No character: a failed name unit (-1, -2), half a surrogate pair. A whole pair is kept,
        // also where a cut would split it.
        {L"A\xFFFF\xFFFE", -1, "\"A\xEF\xBF\xBD\xEF\xBF\xBD\"", "A\xEF\xBF\xBD\xEF\xBF\xBD"},
        {L"\xD800x\xDC00", -1, "\"\xEF\xBF\xBDx\xEF\xBF\xBD\"", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
        {L"\xD83D\xDE00", -1, "\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
        {L"\xD83D\xDE00", 1, "\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(Written([&](Output* out) { PutJsonString(out, c.text, c.units); }), c.json) << c.json;
        EXPECT_EQ(Written([&](Output* out) { PutShownUnits(out, c.text, c.units); }), c.shown) << c.shown;
    }
}

// One field's text and its CSV form; excel chooses between the two dialects that PutCsvField
// writes.
struct CsvCase {
    const wchar_t* text;
    bool excel;
    const char* field;
};

// What forces quotes is the dialect's own separator, a comma in plain CSV and a semicolon for
// Excel, besides a quote or a line break. So "a,b" is quoted in one dialect and left bare in the
// other. Quotes inside the text are doubled, and a tab needs nothing.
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
        // PutCsvField has no parameter for the dialect; it takes it from the global request, which
        // is therefore set for each case and put back after the loop.
        request.excel = c.excel;
        EXPECT_EQ(Written([&](Output* out) { PutCsvField(out, c.text); }), c.field) << c.field;
    }
    request.excel = false;
}

// Excel evaluates a field that begins as a formula does (a limit switch's "+Endschalter" shows
// #NAME?): for Excel such a field gets an apostrophe first; a plain CSV keeps it as it is.
TEST(Writers, ExcelShowsAFieldThatBeginsAsAFormulaAsText) {
    // The apostrophe belongs to the field's text, so it stands inside the quotes where quotes are
    // needed. Only the first character counts: "Weg -5" is unchanged, and an empty field stays
    // empty.
    const CsvCase cases[] = {
        {L"+Endschalter", true, "'+Endschalter"},
        {L"-Endschalter", true, "'-Endschalter"},
        {L"=HYPERLINK(\"x\")", true, "\"'=HYPERLINK(\"\"x\"\")\""},
        {L"@SUMME(A1)", true, "'@SUMME(A1)"},
        {L"\tTab", true, "'\tTab"},
        {L"\rZeile", true, "\"'\rZeile\""},
        {L"=a;b", true, "\"'=a;b\""},
        {L"Weg -5", true, "Weg -5"},
        {L"", true, ""},
        {L"+Endschalter", false, "+Endschalter"},
        {L"=1+1", false, "=1+1"},
        {L"-5", false, "-5"},
    };
    for (const CsvCase& c : cases) {
        request.excel = c.excel;
        EXPECT_EQ(Written([&](Output* out) { PutCsvField(out, c.text); }), c.field) << c.field;
    }
    request.excel = false;
}

// A read-out as the conversation hands it over, in its order, and the JSON written from it.
TEST(Writers, JsonGivesWhatTheConnectionHandedOverOnceARoundHasEnded) {
    // The request and the report are globals shared by the tests here, so both start afresh before
    // the conversation is played through.
    request = ReadRequest{};
    request.mode = readJson;
    wcscpy(request.portName, L"COM7");
    report = DeviceReport{};
    // 11 is the length in characters, with the two quotes and the backslash counted once each;
    // they double only in the JSON.
    ShowName(L"Achse \"A\"\\1", 11, L"Achse \"A\"\\1", 11);
    ClearRows(parameterTable);
    ShowRow(parameterTable, 0, L"Weg\tmm");
    // The first number chooses the figure: 2 is the minimum, 3 the maximum and 1 the value, here
    // arriving in that order. The -3 stands for no figure and becomes null. Row 0 is written as
    // row 1.
    ShowParameter(2, 0, 0);
    ShowParameter(3, 0, -3);
    ShowParameter(1, 0, 500);
    ClearRows(valueTable);
    ShowRow(valueTable, 0, L"Ist");
    ShowRow(valueTable, 1, L"Soll");
    ShowPolling();
    const int first[] = {17};
    // One of the two value rows is filled, and the read-out must not yet count as complete.
    ShowValues(0, first, 1);
    EXPECT_FALSE(ReadComplete()) << "before the round's end";
    const int last[] = {-1};
    // The round's end brings the second row's figure along. It is -1, written as null, and still
    // completes the round: a value that is missing does not hold the read-out up.
    ShowRoundEnd(1, last, 1);
    EXPECT_TRUE(ReadComplete());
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

// Builds a path only and creates nothing. The process id keeps test runs at the same time apart,
// and each caller deletes what it wrote.
std::wstring TempFile(const wchar_t* what) {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + L"quarn-read-code-" + std::to_wstring(GetCurrentProcessId()) + L"-" + what;
}

// MSXML 3's DOMDocument, which the MinGW libraries do not define.
const CLSID domDocument30 = {0xf5078f32, 0xc551, 0x11d3, {0x89, 0xb9, 0x00, 0x00, 0xf8, 0x1f, 0xe2, 0x21}};

// The system's own XML parser on a file: empty when it parses, else its reason.
std::wstring XmlParseError(const std::wstring& path) {
    if (FAILED(CoInitialize(nullptr))) return L"no COM";
    // Stays the answer when the parser object cannot be created, so a system without it fails the
    // test instead of passing as parsed.
    std::wstring why = L"no parser";
    IXMLDOMDocument* document = nullptr;
    if (SUCCEEDED(CoCreateInstance(domDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                   reinterpret_cast<void**>(&document)))) {
        VARIANT file;
        VariantInit(&file);
        file.vt = VT_BSTR;
        file.bstrVal = SysAllocString(path.c_str());
        VARIANT_BOOL loaded = VARIANT_FALSE;
        // Without this, load may return before the document is read, and its result would say
        // nothing about the parse.
        document->put_async(VARIANT_FALSE);
        HRESULT result = document->load(file, &loaded);
        why = L"";
        // A malformed file is not a failed HRESULT: load then returns S_FALSE, which FAILED does
        // not catch, so the loaded flag has to be checked as well.
        if (FAILED(result) || loaded != VARIANT_TRUE) {
            why = L"does not parse";
            IXMLDOMParseError* error = nullptr;
            BSTR reason = nullptr;
            if (SUCCEEDED(document->get_parseError(&error)) && error &&
                SUCCEEDED(error->get_reason(&reason)) && reason)
                why += L": " + std::wstring(reason);
            SysFreeString(reason);
            if (error) error->Release();
        }
        // Frees the path string, which the variant owns since bstrVal was set.
        VariantClear(&file);
        // The document has to be released before CoUninitialize, which may unload the library its
        // code is in.
        document->Release();
    }
    CoUninitialize();
    return why;
}

// A device whose name unit did not answer (the exchange's -1 is U+FFFF) and labels with half a
// surrogate pair: the picture, the profile and the JSON hold U+FFFD there, and the picture parses.
TEST(Writers, TextThatCannotBeShownIsTheReplacementCharacterInEveryFile) {
    request = ReadRequest{};
    request.mode = readWatch;
    wcscpy(request.portName, L"COM7");
    report = DeviceReport{};
    // The units -1 and -2 as 16 bits. The picture and the JSON turn each into U+FFFD, while the
    // profile keeps their low bytes, \xFF and \xFE.
    const wchar_t sent[] = {L'A', 0xFFFF, 0xFFFE, 0};
    ShowName(sent, 3, sent, 3);
    ClearRows(parameterTable);
    ClearRows(valueTable);
    ShowRow(valueTable, 0, L"Ist \xD800<&>");
    ShowRow(valueTable, 1, L"Soll\xFFFF");
    paramCounts = CountPair{0, 0};
    valueCounts = CountPair{2, 0};
    std::memset(&trace, 0, sizeof trace);
    const int rounds[3][2] = {{5, 7}, {6, -3}, {7, 9}};
    // Three rounds 400 apart for two rows. The -3 in the middle round puts a missing figure
    // between ordinary ones in the second row's trace.
    for (int round = 0; round < 3; ++round) TraceRound(unsigned(round) * 400, rounds[round], 2);
    // The rounds went straight into the trace, so the report's last round is set by hand to the
    // same 7 and 9, which the profile is to give as const 7 and const 9.
    report.lastRound[0] = 7;
    report.lastRound[1] = 9;

    std::wstring svg = TempFile(L"plot.svg");
    HANDLE file = CreateFileW(svg.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    Output plot;
    OutputOpen(&plot, file);
    EXPECT_TRUE(WritePlot(&plot));
    // The file was opened without sharing, so neither ReadWhole nor the parser could open it
    // before this.
    CloseHandle(file);
    std::string picture = support::ReadWhole(svg);
    EXPECT_EQ(XmlParseError(svg), L"") << picture;
    EXPECT_NE(picture.find("A\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos) << picture;
    // Markup characters in a label are escaped for the picture; the profile further down keeps the
    // same <&> as it is.
    EXPECT_NE(picture.find("Ist \xEF\xBF\xBD&lt;&amp;&gt;"), std::string::npos) << picture;
    EXPECT_NE(picture.find("Soll\xEF\xBF\xBD"), std::string::npos) << picture;
    DeleteFileW(svg.c_str());

    request.mode = readJson;
    std::string json = Written([](Output*) { WriteJson(); });
    EXPECT_NE(json.find("\"name\": \"A\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"label\": \"Soll\xEF\xBF\xBD\""), std::string::npos) << json;

    // The profile's name stays the bytes on the line (with a note); a label is UTF-8 text.
    std::wstring profile = TempFile(L"profile.txt");
    request.profilePath = profile.c_str();
    DWORD error = 0;
    ASSERT_TRUE(WriteProfile(&error)) << error;
    std::string written = support::ReadWhole(profile);
    EXPECT_NE(written.find("name \"A\\xFF\\xFE\"\r\n# some units"), std::string::npos) << written;
    EXPECT_NE(written.find("value8  \"Ist \xEF\xBF\xBD<&>\" const 7"), std::string::npos) << written;
    EXPECT_NE(written.find("value8  \"Soll\xEF\xBF\xBD\" const 9"), std::string::npos) << written;
    DeleteFileW(profile.c_str());
    request = ReadRequest{};
}

// A file the read-out writes goes to a name of its own first; the target is the whole new file
// or, when it is dropped, the earlier one as it was, and never keeps a temporary's attributes. A
// file of the temporary's name that is someone's own stays.
TEST(Files, TheTargetIsReplacedWhenWholeAndKeptWhenDropped) {
    std::wstring target = TempFile(L"axis.json");
    // Takes the first name a temporary would have, so that FileBegin has to move on to ".1.tmp"
    // and leave this file alone.
    std::wstring theirs = target + L".tmp";
    const std::string earlier = "{\"earlier\": true}\r\n";
    for (const std::wstring& path : {target, theirs}) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(file, earlier.data(), DWORD(earlier.size()), &written, nullptr);
        CloseHandle(file);
    }
    FileOutput file;
    DWORD error = 0;
    ASSERT_TRUE(FileBegin(&file, target.c_str(), &error)) << error;
    EXPECT_EQ(std::wstring(file.temporary), target + L".1.tmp");
    DWORD written = 0;
    WriteFile(file.handle, "new", 3, &written, nullptr);
    FileDrop(&file);
    EXPECT_EQ(support::ReadWhole(target), earlier) << "dropped: the earlier file as it was";
    EXPECT_EQ(GetFileAttributesW((target + L".1.tmp").c_str()), INVALID_FILE_ATTRIBUTES);

    // The same record and target again after the drop: the temporary's name is free once more, and
    // this time the file is committed.
    ASSERT_TRUE(FileBegin(&file, target.c_str(), &error)) << error;
    WriteFile(file.handle, "new", 3, &written, nullptr);
    EXPECT_EQ(support::ReadWhole(target), earlier) << "while it is written";
    ASSERT_TRUE(FileCommit(&file, &error)) << error;
    EXPECT_EQ(support::ReadWhole(target), "new");
    EXPECT_EQ(support::ReadWhole(theirs), earlier);
    DWORD attributes = GetFileAttributesW(target.c_str());
    // A failed query fails here too, since INVALID_FILE_ATTRIBUTES has all bits set.
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY), 0u)
        << attributes;
    EXPECT_EQ(GetFileAttributesW((target + L".1.tmp").c_str()), INVALID_FILE_ATTRIBUTES);
    // A missing folder is reported when the file is begun, before anything is written, with the
    // system's own error code.
    EXPECT_FALSE(FileBegin(&file, L"C:\\no\\such\\folder\\axis.json", &error));
    EXPECT_EQ(error, DWORD(ERROR_PATH_NOT_FOUND));
    DeleteFileW(target.c_str());
    DeleteFileW(theirs.c_str());
}

// Numbers in a profile as a person edits them: decimal with or without leading zeros, or hex
// with 0x; nothing else (no octal).
TEST(Profile, NumbersAreDecimalOrHex) {
    struct Case {
        const char* figure;
        bool read;
        int value;
    };
    // A leading zero changes nothing: "0100" is 100, not the octal 64, and "090" is read although
    // 9 is no octal digit. "0x0100" is 256. A figure with anything left over, such as "09x" or
    // "0x1G", is refused whole, not read up to the bad character.
    const Case cases[] = {
        {"90", true, 90},      {"090", true, 90},  {"0100", true, 100}, {"007", true, 7},
        {"0", true, 0},        {"000", true, 0},   {"0x1F", true, 31},  {"0X1f", true, 31},
        {"0x0100", true, 256}, {"+012", true, 12}, {"09x", false, 0},   {"0o7", false, 0},
        {"0b1", false, 0},     {"0x", false, 0},   {"1e3", false, 0},   {"0x1G", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.figure);
        static ProfileRecord profile;
        // The record is static and outlives each pass, so it is begun anew; otherwise
        // parameters[0] could still be the one from an earlier case.
        BeginProfile(&profile);
        // The range of 0 to 60000 holds every figure in the table, so a refusal comes from how the
        // number is written.
        std::string line = std::string("param16 P min 0 max 60000 value ") + c.figure;
        char why[profileWhyBytes] = "";
        bool read = ParseProfileLine(&profile, line.data(), int(line.size()), why, profileWhyBytes);
        EXPECT_EQ(read, c.read) << why;
        if (read && c.read) {
            EXPECT_EQ(profile.parameters[0].value, c.value);
        }
    }
}

// Every path but the two refused ones goes on through this pointer, so the test sets it from the
// hook before it starts the search.
decltype(&CreateFileW) realCreateFileW;

// COM1 held by another program (as Windows refuses it), COM2 refused for another reason.
HANDLE WINAPI RefusingCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile) {
    if (path && wcscmp(path, L"\\\\.\\COM1") == 0) {
        // The error code is all that tells the two ports apart: access denied is reported as in
        // use, any other failure here as a port that cannot be opened.
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (path && wcscmp(path, L"\\\\.\\COM2") == 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    return realCreateFileW(path, access, share, security, disposition, flags, templateFile);
}

TEST(Find, APortInUseAndOneThatCannotBeOpenedAreSaidSo) {
    support::ImportHook opens("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&RefusingCreateFileW));
    ASSERT_TRUE(opens.Installed());
    realCreateFileW = reinterpret_cast<decltype(&CreateFileW)>(opens.Original());
    request = ReadRequest{};
    request.task = findDevices;
    // Starts at -1 so that the 0 expected below can only come from FindDevices.
    int found = -1;
    EXPECT_EQ(Written([&](Output* out) { found = FindDevices(out); }),
              "COM1  in use by another program, or not allowed\r\nCOM2  cannot be opened\r\n");
    // Both ports are listed, yet neither counts as a device found. The exact text also needs COM1
    // and COM2 to be the only ports registered on the machine.
    EXPECT_EQ(found, 0);
    request.mode = readJson;
    EXPECT_EQ(
        Written([&](Output* out) { found = FindDevices(out); }),
        "[\r\n  {\"port\": \"COM1\", \"friendlyName\": null, \"state\": \"in use\", \"name\": null},\r\n"
        "  {\"port\": \"COM2\", \"friendlyName\": null, \"state\": \"not openable\", \"name\": "
        "null}\r\n]\r\n");
    request = ReadRequest{};
}

} // namespace
