// quarn-read.exe: the device on the command line. Reads the device on one COM port with the
// dialog's own conversation (link/) and writes what it reported: as text, as JSON, as CSV (lines
// of its live values with --watch, also for Excel), as a profile of the simulated controller
// (--profile), as what differs from a profile (--compare), as a picture and figures of a trace
// (--plot, --summary); or lists the ports and the devices on them (--list, --find).
//   ReadEntry: the executable's entry point; ends the process with the exit code below.
#include <windows.h>
#include <stdio.h>

#include "arguments.h"
#include "compare.h"
#include "output.h"
#include "ports.h"
#include "report.h"
#include "trace.h"
#include "../link/connection.h"
#include "../link/serial.h"

// Takes one run from the command line to its exit code. ReadArguments turns the arguments into
// request and settings.port; the reference, the output file and the plot's temporary file are then
// opened, so that trouble with them shows before the device is touched. ConnectionRun fills report
// on this same thread, and ReadEntry turns that into output, plot, summary or profile. Its paths
// end in Finish, which flushes the output or removes a file that got none. The console handler
// runs on a thread of its own and talks to the rest only through interrupted and the stop event.
enum ReadExit { readDone = 0, otherFailure = 1, badArguments = 2, portFailed = 3, noDevice = 4, differs = 5 };

static const wchar_t usage[] =
    L"usage: quarn-read PORT [--json | --excel | --compare REFERENCE] [--profile FILE] [--output FILE]\r\n"
    L"       quarn-read PORT --watch [--seconds N] [--excel] [--plot FILE.svg] [--summary] [--output "
    L"FILE]\r\n"
    L"       quarn-read --list [--json] [--output FILE]\r\n"
    L"       quarn-read --find [PORT...] [--json] [--output FILE]\r\n"
    L"Reads the linear-axis controller on PORT (COM1 to COM256, as the port box lists it) with the\r\n"
    L"line settings of quarn.exe, and writes its name, its parameters (value, minimum, maximum) and\r\n"
    L"one round of its live values, labelled as quarn.exe stored them for that device (read only).\r\n"
    L"Rows without a stored label are numbered; an item that did not answer is ? (JSON: null).\r\n"
    L"Text is UTF-8; a control character in a name or label shows as \\xNN, a unit that is no\r\n"
    L"character (a name unit that did not answer) as U+FFFD.\r\n"
    L"  --json          the same as one JSON object: port, name, parameters [{row, label, value,\r\n"
    L"                  min, max}], values [{row, label, value}]; rows counted from 1\r\n"
    L"  --watch         live values as CSV until Ctrl+C, Ctrl+Break or the console closes: a header\r\n"
    L"                  (ms and the value labels), then a line per polling round: milliseconds since\r\n"
    L"                  the first round began and each value (empty: no answer); each line at once\r\n"
    L"  --seconds N     with --watch: end after N seconds (1 to 2000000)\r\n"
    L"  --plot FILE.svg with --watch: when it ends, a picture of the trace: each value over time\r\n"
    L"                  with its label, minimum and maximum; a gap where it did not answer\r\n"
    L"  --summary       with --watch: when it ends, a line per value on standard error: minimum,\r\n"
    L"                  maximum, mean and the rounds it did not answer (dropouts)\r\n"
    L"  --excel         CSV as a German Excel opens it: ';' between fields, a UTF-8 byte-order mark,\r\n"
    L"                  CRLF; a text that begins with = + - @, a tab or a line break gets an\r\n"
    L"                  apostrophe first, so that Excel shows it as text; without --watch the\r\n"
    L"                  read-out as one table\r\n"
    L"  --profile FILE  also write the device as a profile for quarn-sim.exe --profile FILE\r\n"
    L"  --compare REFERENCE\r\n"
    L"                  compare the device with a profile (one --profile wrote): its name, the\r\n"
    L"                  numbers of parameters and values, each parameter's value, minimum and\r\n"
    L"                  maximum; writes only what differs, a line each (--json: a list). Live\r\n"
    L"                  values are not compared. Not with --watch\r\n"
    L"  --output FILE   write the read-out to FILE (UTF-8) instead of standard output\r\n"
    L"  --list          every serial port with its friendly name; no port is opened\r\n"
    L"  --find [PORT...]\r\n"
    L"                  greets every listed port (a Bluetooth port is left out, with a line that\r\n"
    L"                  says so) or only the PORTs given: opens it at 4800 baud 8E1 with the control\r\n"
    L"                  lines as Windows sets them at the open (DTR and RTS raised: some boards\r\n"
    L"                  reset), sends the greeting 0xD6 once, asks a device that answers 0xDA for its\r\n"
    L"                  name; a line for each port: device, no answer, another kind, in use, not there\r\n"
    L"  --help          this text\r\n"
    L"Files (--output, --profile, --plot) are written to FILE.tmp beside FILE and renamed over it\r\n"
    L"when whole: a read-out that fails leaves an earlier FILE as it was, byte for byte; a --watch\r\n"
    L"keeps what it saw once a round has come, also when the port is lost.\r\n"
    L"Exit codes: 0 read (also --watch ended by Ctrl+C; a reader that closed standard output ends the\r\n"
    L"read-out quietly with 0; --find: a device answered); 1 anything else: a file that cannot be\r\n"
    L"written, a port lost during the read-out (an adapter pulled), a read-out without --watch stopped\r\n"
    L"before it was whole; 2 bad arguments or a reference that cannot be read, before the port is\r\n"
    L"touched; 3 the port cannot be opened (not there, in use, not allowed); 4 no device of this kind\r\n"
    L"answered the greeting (silent, or a wrong answer; --find: on no port); 5 --compare: the device\r\n"
    L"differs from the reference. Each failure prints one line on standard error.\r\n";

static Output errorOutput;

static void ErrorLine(const wchar_t* a, const wchar_t* b = L"", const wchar_t* c = L"",
                      const wchar_t* d = L"") {
    Put(&errorOutput, L"quarn-read: ");
    Put(&errorOutput, a);
    Put(&errorOutput, b);
    Put(&errorOutput, c);
    Put(&errorOutput, d);
    Put(&errorOutput, L"\r\n");
    // Finish flushes standardOutput only, so an error line has to go out here.
    Flush(&errorOutput);
}

// One buffer for all calls: each SystemText overwrites the last one's text, so a message can hold
// only one.
static wchar_t systemText[256];

// The system's own words for error, without its line break.
static const wchar_t* SystemText(DWORD error) {
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                  0, systemText, 256, nullptr);
    // An error the system has no text for still gets a message, such as: system error 1234.
    if (length == 0 || length >= 256) _snwprintf(systemText, 256, L"system error %lu", error);
    systemText[255] = 0;
    // Keeps the first line and drops full stops and blanks at its end, so that the text fits
    // inside a one-line message: "Access is denied." becomes "Access is denied".
    int end = 0;
    while (systemText[end] && systemText[end] != L'\r' && systemText[end] != L'\n') ++end;
    while (end > 0 && (systemText[end - 1] == L'.' || systemText[end - 1] == L' ')) --end;
    systemText[end] = 0;
    return systemText;
}

// --output FILE: written under a name of its own, made before the port is touched, and renamed
// over FILE at the end when keepOutput says so; otherwise an earlier FILE stays as it was.
static FileOutput outputFile = {INVALID_HANDLE_VALUE, nullptr, {}};
static bool keepOutput;

// --plot FILE.svg: its file of its own, made before the port is touched as well; renamed over
// FILE.svg once the picture is whole (FinishPlot), and removed by Finish otherwise.
static FileOutput plotFile = {INVALID_HANDLE_VALUE, nullptr, {}};

[[noreturn]] static void Finish(int code) {
    FileDrop(&plotFile);
    bool flushed = Flush(&standardOutput);
    if (outputFile.handle != INVALID_HANDLE_VALUE) {
        DWORD error = standardOutput.error;
        if (!keepOutput) {
            FileDrop(&outputFile);
        } else if (!flushed || !FileCommit(&outputFile, &error)) {
            FileDrop(&outputFile);
            ErrorLine(L"cannot write ", request.outputPath, L": ", SystemText(error));
            code = otherFailure;
        }
    }
    ExitProcess(UINT(code));
}

// Callers rely on this not returning: the code after a check takes for granted that the refused
// case is gone.
[[noreturn]] static void BadArguments(const wchar_t* a, const wchar_t* b = L"", const wchar_t* c = L"") {
    ErrorLine(a, b, c, L" (quarn-read --help lists the options)");
    Finish(badArguments);
}

const int argumentUnits = 4096;
const int argumentRoom = 32;
// The paths in request point into this buffer, so it has to stay unchanged until the process ends.
static wchar_t argumentText[argumentUnits];
static const wchar_t* arguments[argumentRoom];

// Letter case counts: --JSON is an unknown option.
static bool Same(const wchar_t* a, const wchar_t* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// A decimal number from first to last, nothing else; false past last.
static bool Decimal(const wchar_t* text, unsigned first, unsigned last, unsigned* value) {
    unsigned number = 0;
    if (!*text) return false;
    for (; *text; ++text) {
        if (*text < L'0' || *text > L'9') return false;
        number = number * 10 + unsigned(*text - L'0');
        // Checking after each digit also prevents overflow: number is at most last before the next
        // digit, so with last 2000000 it never gets beyond 20000009. Leading zeros pass, 007 being
        // 7.
        if (number > last) return false;
    }
    *value = number;
    return number >= first;
}

// COM1 to COM256, in any letter case: the stored port index is one byte.
static bool PortIndex(const wchar_t* name, uint8_t* index) {
    unsigned number = 0;
    // Setting bit 0x20 turns a capital letter into its small one. The tests stop at the first
    // mismatch, so a name shorter than three letters is not read past its terminator.
    if ((name[0] | 0x20) != L'c' || (name[1] | 0x20) != L'o' || (name[2] | 0x20) != L'm') return false;
    // COM0 and spellings such as COM03 are refused here, since Decimal alone would let the leading
    // zero of COM03 pass. COM256 gives index 255, the largest a byte holds.
    if (name[3] == L'0' || !Decimal(name + 3, 1, 256, &number)) return false;
    *index = uint8_t(number - 1);
    return true;
}

// A file name after an option: not empty and no option itself.
static const wchar_t* FileArgument(int count, int* i, const wchar_t* seen, const wchar_t* missing) {
    // seen is the path stored so far, null while the option has not been given.
    if (seen) BadArguments(arguments[*i], L" is given twice");
    // Refusing a leading dash keeps a forgotten name from swallowing the next option, as in
    // --output --json. A file whose name does begin with a dash can be given with a directory in
    // front.
    if (*i + 1 == count || !arguments[*i + 1][0] || arguments[*i + 1][0] == L'-') BadArguments(missing);
    // Moves the caller's index onto the name, so that its loop does not take the name for a port.
    return arguments[++*i];
}

static void ReadArguments() {
    int count = SplitCommandLine(GetCommandLineW(), argumentText, argumentUnits, arguments, argumentRoom);
    if (count == lineTooLong) BadArguments(L"the command line is too long");
    if (count == tooManyArguments) BadArguments(L"too many arguments");
    const wchar_t* port = nullptr;
    unsigned number = 0;
    bool json = false, watch = false, seconds = false, list = false, find = false;
    request = ReadRequest{};
    for (int i = 0; i < count; ++i) {
        const wchar_t* a = arguments[i];
        if (Same(a, L"--help") || Same(a, L"-h") || Same(a, L"/?")) {
            Put(&standardOutput, usage);
            Finish(readDone);
        }
    }
    for (int i = 0; i < count; ++i) {
        const wchar_t* a = arguments[i];
        bool* flag = Same(a, L"--json")      ? &json
                     : Same(a, L"--watch")   ? &watch
                     : Same(a, L"--list")    ? &list
                     : Same(a, L"--find")    ? &find
                     : Same(a, L"--excel")   ? &request.excel
                     : Same(a, L"--summary") ? &request.summary
                                             : nullptr;
        if (flag) {
            if (*flag) BadArguments(a, L" is given twice");
            *flag = true;
        } else if (Same(a, L"--seconds")) {
            if (seconds) BadArguments(L"--seconds is given twice");
            if (i + 1 == count || !Decimal(arguments[i + 1], 1, 2000000, &request.seconds))
                BadArguments(L"--seconds needs a whole number of seconds, 1 to 2000000");
            seconds = true;
            ++i;
        } else if (Same(a, L"--profile")) {
            request.profilePath =
                FileArgument(count, &i, request.profilePath, L"--profile needs a file name");
        } else if (Same(a, L"--compare")) {
            request.comparePath =
                FileArgument(count, &i, request.comparePath, L"--compare needs the file of a profile");
        } else if (Same(a, L"--plot")) {
            request.plotPath =
                FileArgument(count, &i, request.plotPath, L"--plot needs a file name, e.g. trace.svg");
        } else if (Same(a, L"--output")) {
            request.outputPath = FileArgument(count, &i, request.outputPath, L"--output needs a file name");
        } else if (a[0] == L'-') {
            BadArguments(L"unknown option '", a, L"'");
        } else if (i > 0 && Same(arguments[i - 1], L"--watch") && Decimal(a, 0, 99999999, &number)) {
            BadArguments(L"'", a,
                         L"' after --watch: its time is given with --seconds, e.g. --watch --seconds 60");
        } else if (find) {
            // --find COMn...: the ports to greet, each once.
            uint8_t index = 0;
            if (!PortIndex(a, &index)) BadArguments(L"'", a, L"' is no port name: COM1 to COM256, e.g. COM3");
            for (int j = 0; j < request.findCount; ++j)
                if (request.findPorts[j] == index + 1) BadArguments(a, L" is given twice");
            request.findPorts[request.findCount++] = index + 1;
        } else if (port) {
            BadArguments(L"one port only: '", a, L"' after the port");
        } else {
            port = a;
        }
    }
    if (list && find) BadArguments(L"--list and --find do not go together");
    if (list || find) {
        const wchar_t* which = list ? L"--list" : L"--find";
        if (port)
            BadArguments(which, find ? L": the ports to greet come after it, e.g. --find COM3 COM5"
                                     : L" looks at every port: no port is given with it");
        if (watch || seconds || request.excel || request.summary || request.profilePath ||
            request.comparePath || request.plotPath)
            BadArguments(which, L" goes only with --json and --output");
        request.task = list ? listPorts : findDevices;
        request.mode = json ? readJson : readText;
        return;
    }
    if (!port) BadArguments(L"no port given, e.g. quarn-read COM3 (quarn-read --list shows the ports)");
    if (!PortIndex(port, &settings.port))
        BadArguments(L"'", port, L"' is no port name: COM1 to COM256, e.g. COM3");
    _snwprintf(request.portName, portNameUnits, L"COM%u", unsigned(settings.port) + 1);
    request.portName[portNameUnits - 1] = 0;
    if (json && watch) BadArguments(L"--json and --watch do not go together");
    if (json && request.excel) BadArguments(L"--json and --excel do not go together");
    if (request.comparePath && watch) BadArguments(L"--compare and --watch do not go together");
    if (request.comparePath && request.excel) BadArguments(L"--compare and --excel do not go together");
    if (seconds && !watch) BadArguments(L"--seconds goes with --watch");
    if (request.plotPath && !watch) BadArguments(L"--plot goes with --watch");
    if (request.summary && !watch) BadArguments(L"--summary goes with --watch");
    request.task = readDevice;
    request.mode = watch ? readWatch : json ? readJson : readText;
}

// Ctrl+C, Ctrl+Break, the console closing, logoff and shutdown, on a thread the system starts:
// the conversation stops after the answer in flight, and the main thread ends the process once
// the port is closed and the output written. The handler never returns: after a close, logoff or
// shutdown the system would end the process at once, and under Wine a handler thread that ends
// while the process ends can leave the loader's lock held, so that the exit hangs until the
// server kills the process.
static BOOL WINAPI OnConsoleControl(DWORD) {
    // Set before the event, so that code woken by the event finds the reason already there.
    interrupted = 1;
    SetEvent(connection.stopEvent);
    Sleep(INFINITE);
    return TRUE;
}

// A port the system does not list is not there, whatever the error: under Wine such a number can
// lead to a device that refuses, or to a folder. Only a listed port that refuses is in use.
[[noreturn]] static void PortFailed(DWORD error) {
    int listed = PortListed(int(settings.port) + 1);
    bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    const wchar_t* why = listed == 0
                             ? L"not there: the system lists no such port (quarn-read --list shows the ports)"
                         : absent ? L"not there"
                         : error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION
                             ? L"in use by another program, or not allowed"
                             : L"it cannot be opened";
    wchar_t detail[300];
    _snwprintf(detail, 300, L" (%s, error %lu)", SystemText(error), error);
    detail[299] = 0;
    ErrorLine(request.portName, L": ", why, detail);
    Finish(portFailed);
}

// result is the greeting's outcome: an answer byte other than 0xDA, or a negative code of
// serial.h. An answer of 0x15 is reported as another kind of device; noAnswer and readIncomplete
// both count as silent.
[[noreturn]] static void NoDevice(int result) {
    wchar_t line[160];
    if (result >= 0)
        _snwprintf(line, 160,
                   L"%s: the device is of another kind: it answered the greeting 0xD6 with 0x%02X, not 0xDA",
                   request.portName, unsigned(result));
    else if (result == writeFailed || result == writeIncomplete)
        _snwprintf(line, 160, L"%s: the greeting 0xD6 could not be sent", request.portName);
    else
        _snwprintf(line, 160, L"%s: no device answered the greeting 0xD6 (silent)", request.portName);
    line[159] = 0;
    ErrorLine(line);
    Finish(noDevice);
}

static Output plotOutput;

[[noreturn]] static void FileFailed(const wchar_t* what, const wchar_t* path, DWORD error) {
    ErrorLine(what, path, L": ", SystemText(error));
    Finish(otherFailure);
}

static void OpenPlot() {
    DWORD error = 0;
    if (!FileBegin(&plotFile, request.plotPath, &error))
        FileFailed(L"cannot write the plot ", request.plotPath, error);
    OutputOpen(&plotOutput, plotFile.handle);
}

static void FinishPlot() {
    DWORD error = 0;
    if (!WritePlot(&plotOutput)) FileFailed(L"cannot write the plot ", request.plotPath, plotOutput.error);
    if (!FileCommit(&plotFile, &error)) FileFailed(L"cannot write the plot ", request.plotPath, error);
}

// The reference is read whole before the port is touched; a broken one is a bad argument.
static void ReadReference() {
    int line = 0;
    DWORD error = 0;
    char why[profileWhyBytes];
    if (LoadProfileFile(request.comparePath, &reference, &line, &error, why, profileWhyBytes)) return;
    wchar_t text[profileWhyBytes + 40];
    // A system error means the file could not be read; otherwise why, in UTF-8, says what is wrong
    // with its contents.
    if (error) {
        _snwprintf(text, profileWhyBytes + 40, L": cannot be read (%s)", SystemText(error));
    } else {
        wchar_t reason[profileWhyBytes];
        // A length of -1 converts the terminator as well, so reason needs none added; a failed
        // conversion leaves it empty.
        int units = MultiByteToWideChar(CP_UTF8, 0, why, -1, reason, profileWhyBytes);
        if (units <= 0) reason[0] = 0;
        if (line > 0)
            _snwprintf(text, profileWhyBytes + 40, L" line %d: %s", line, reason);
        else
            _snwprintf(text, profileWhyBytes + 40, L": %s", reason);
    }
    text[profileWhyBytes + 39] = 0;
    ErrorLine(L"reference ", request.comparePath, text);
    Finish(badArguments);
}

static void OpenOutput() {
    if (request.outputPath) {
        DWORD error = 0;
        if (!FileBegin(&outputFile, request.outputPath, &error))
            FileFailed(L"cannot write ", request.outputPath, error);
        OutputOpen(&standardOutput, outputFile.handle);
    }
    // A console shows the characters themselves; a file or a pipe gets the mark.
    if (request.excel && !standardOutput.console) Put(&standardOutput, L"\xFEFF");
}

// A reader that closed standard output (a pipe into head) ends the read-out as Ctrl+C would,
// without a word: as Unix tools end at a closed pipe.
static void CheckOutput() {
    if (!standardOutput.failed) return;
    keepOutput = false;
    if (!request.outputPath && ReaderGone(standardOutput.error)) Finish(readDone);
    ErrorLine(request.outputPath ? request.outputPath : L"standard output", L": ",
              SystemText(standardOutput.error));
    Finish(otherFailure);
}

extern "C" void ReadEntry() {
    OutputOpen(&standardOutput, GetStdHandle(STD_OUTPUT_HANDLE));
    OutputOpen(&errorOutput, GetStdHandle(STD_ERROR_HANDLE));
    ReadArguments();
    if (request.comparePath) ReadReference();
    OpenOutput();
    if (request.plotPath) OpenPlot();

    connection.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!connection.stopEvent) {
        ErrorLine(L"no stop event: ", SystemText(GetLastError()));
        Finish(otherFailure);
    }
    // A process started in a new process group ignores Ctrl+C until it asks for it; without a
    // console there is nothing to ask for, and the failure changes nothing.
    SetConsoleCtrlHandler(nullptr, FALSE);
    if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
        ErrorLine(L"no handler for Ctrl+C: ", SystemText(GetLastError()));
        Finish(otherFailure);
    }
    if (request.task == listPorts) {
        if (!WriteListedPorts(&standardOutput)) {
            ErrorLine(L"the system lists no serial ports: ", SystemText(GetLastError()));
            Finish(otherFailure);
        }
        keepOutput = true;
        CheckOutput();
        Finish(readDone);
    }
    if (request.task == findDevices) {
        int found = FindDevices(&standardOutput);
        if (found < 0) {
            ErrorLine(L"the system lists no serial ports: ", SystemText(GetLastError()));
            Finish(otherFailure);
        }
        // Every port greeted is an answer also when no device was found.
        keepOutput = !interrupted;
        CheckOutput();
        if (interrupted) {
            ErrorLine(L"stopped before every port was greeted");
            Finish(otherFailure);
        }
        if (found == 0) {
            ErrorLine(L"no device of this kind answered on any port");
            Finish(noDevice);
        }
        Finish(readDone);
    }

    ConnectionRun(&connection);
    if (portHandle) {
        CloseHandle(portHandle);
        portHandle = nullptr;
    }
    if (report.portFailed) PortFailed(report.portError);
    if (report.noDevice) NoDevice(report.greeting);
    // What a trace saw is kept, also when the port was lost on the way; one that read no round
    // leaves the earlier files as they were.
    if (request.mode == readWatch) {
        keepOutput = RoundsRead() > 0;
        if (request.plotPath && keepOutput) FinishPlot();
        if (request.summary) WriteSummary(&errorOutput);
    }
    if (report.portLost) {
        ErrorLine(request.portName, L": the port was lost during the read-out (the adapter pulled?)");
        Finish(otherFailure);
    }

    int differences = 0;
    if (request.mode != readWatch) {
        if (!ReadComplete()) {
            ErrorLine(request.portName, L": stopped before the read-out was complete");
            Finish(otherFailure);
        }
        if (request.comparePath)
            differences = WriteDifferences(&standardOutput);
        else if (request.mode == readJson)
            WriteJson();
        else if (request.excel)
            WriteCsv();
        else
            WriteText();
        keepOutput = true;
    }
    CheckOutput();
    if (request.profilePath) {
        DWORD error = 0;
        if (!ReadComplete()) {
            ErrorLine(L"no profile written: ", request.portName, L" was not read whole");
            Finish(otherFailure);
        }
        if (!WriteProfile(&error)) {
            ErrorLine(L"cannot write the profile ", request.profilePath, L": ", SystemText(error));
            Finish(otherFailure);
        }
    }
    Finish(differences ? differs : readDone);
}
