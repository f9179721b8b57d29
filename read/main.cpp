// quarn-read.exe: the device on the command line. Reads the device on one COM port with the
// dialog's own conversation (link/) and writes what it reported: as text, as JSON, as CSV lines
// of its live values (--watch), and as a profile of the simulated controller (--profile).
//   ReadEntry: the executable's entry point; ends the process with the exit code below.
#include <windows.h>
#include <stdio.h>

#include "output.h"
#include "report.h"
#include "../link/connection.h"
#include "../link/serial.h"

enum ReadExit { readDone = 0, otherFailure = 1, badArguments = 2, portFailed = 3, noDevice = 4 };

static const wchar_t usage[] =
    L"usage: quarn-read PORT [--json | --watch [--seconds N]] [--profile FILE]\r\n"
    L"Reads the linear-axis controller on PORT (COM1 to COM256, as the port box lists it) with the\r\n"
    L"line settings of quarn.exe, and writes its name, its parameters (value, minimum, maximum) and\r\n"
    L"one round of its live values, labelled as quarn.exe stored them for that device (read only).\r\n"
    L"Rows without a stored label are numbered; an item that did not answer is ? (JSON: null).\r\n"
    L"Text is UTF-8; a control character in a name or label shows as \\xNN.\r\n"
    L"  --json          the same as one JSON object: port, name, parameters [{row, label, value,\r\n"
    L"                  min, max}], values [{row, label, value}]; rows counted from 1\r\n"
    L"  --watch         live values as CSV until Ctrl+C, Ctrl+Break or the console closes: a header\r\n"
    L"                  (ms and the value labels), then a line per polling round: milliseconds since\r\n"
    L"                  the first round began and each value (empty: no answer); each line at once\r\n"
    L"  --seconds N     with --watch: end after N seconds (1 to 2000000)\r\n"
    L"  --profile FILE  also write the device as a profile for quarn-sim.exe --profile FILE\r\n"
    L"  --help          this text\r\n"
    L"Exit codes: 0 read (also --watch ended by Ctrl+C); 1 anything else: a profile that cannot\r\n"
    L"be written, a port lost during the read-out (an adapter pulled), a read-out without --watch\r\n"
    L"stopped before it was whole; 2 bad arguments, before the port is touched; 3 the port cannot\r\n"
    L"be opened (missing, in use, access denied); 4 no device of this kind answered the greeting\r\n"
    L"(silent, or a wrong answer). Each failure prints one line on standard error.\r\n";

static Output errorOutput;

static void ErrorLine(const wchar_t* a, const wchar_t* b = L"", const wchar_t* c = L"",
                      const wchar_t* d = L"") {
    Put(&errorOutput, L"quarn-read: ");
    Put(&errorOutput, a);
    Put(&errorOutput, b);
    Put(&errorOutput, c);
    Put(&errorOutput, d);
    Put(&errorOutput, L"\r\n");
    Flush(&errorOutput);
}

[[noreturn]] static void Finish(int code) {
    Flush(&standardOutput);
    ExitProcess(UINT(code));
}

[[noreturn]] static void BadArguments(const wchar_t* a, const wchar_t* b = L"", const wchar_t* c = L"") {
    ErrorLine(a, b, c, L" (quarn-read --help lists the options)");
    Finish(badArguments);
}

// The command line split as the C run-time splits it: blanks separate, quotes group, and
// backslashes escape a quote only where they come before one. The program's own name is skipped.
const int argumentUnits = 4096;
const int argumentRoom = 32;
static wchar_t argumentText[argumentUnits];
static const wchar_t* arguments[argumentRoom];

static int SplitCommandLine(const wchar_t* line) {
    // No argument is longer than its text, and each terminator takes a blank's or the end's place.
    int length = 0;
    while (line[length]) ++length;
    if (length >= argumentUnits - 1) BadArguments(L"the command line is too long");
    const wchar_t* at = line;
    bool quoted = false;
    while (*at && (quoted || (*at != L' ' && *at != L'\t'))) {
        if (*at == L'"') quoted = !quoted;
        ++at;
    }
    int count = 0;
    int used = 0;
    for (;;) {
        while (*at == L' ' || *at == L'\t') ++at;
        if (!*at) return count;
        if (count == argumentRoom) BadArguments(L"too many arguments");
        arguments[count++] = argumentText + used;
        quoted = false;
        while (*at && (quoted || (*at != L' ' && *at != L'\t'))) {
            int slashes = 0;
            while (at[slashes] == L'\\') ++slashes;
            if (at[slashes] == L'"') {
                for (int i = 0; i < slashes / 2; ++i) argumentText[used++] = L'\\';
                if (slashes % 2) {
                    argumentText[used++] = L'"';
                } else if (quoted && at[slashes + 1] == L'"') {
                    argumentText[used++] = L'"';
                    ++at;
                } else {
                    quoted = !quoted;
                }
                at += slashes + 1;
            } else if (slashes) {
                for (int i = 0; i < slashes; ++i) argumentText[used++] = L'\\';
                at += slashes;
            } else {
                argumentText[used++] = *at++;
            }
        }
        argumentText[used++] = 0;
    }
}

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
        if (number > last) return false;
    }
    *value = number;
    return number >= first;
}

// COM1 to COM256, in any letter case: the stored port index is one byte.
static bool PortIndex(const wchar_t* name, uint8_t* index) {
    unsigned number = 0;
    if ((name[0] | 0x20) != L'c' || (name[1] | 0x20) != L'o' || (name[2] | 0x20) != L'm') return false;
    if (name[3] == L'0' || !Decimal(name + 3, 1, 256, &number)) return false;
    *index = uint8_t(number - 1);
    return true;
}

static void ReadArguments() {
    int count = SplitCommandLine(GetCommandLineW());
    const wchar_t* port = nullptr;
    bool json = false, watch = false, seconds = false;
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
        if (Same(a, L"--json") || Same(a, L"--watch")) {
            bool* flag = Same(a, L"--json") ? &json : &watch;
            if (*flag) BadArguments(a, L" is given twice");
            *flag = true;
        } else if (Same(a, L"--seconds")) {
            if (seconds) BadArguments(L"--seconds is given twice");
            if (i + 1 == count || !Decimal(arguments[i + 1], 1, 2000000, &request.seconds))
                BadArguments(L"--seconds needs a whole number of seconds, 1 to 2000000");
            seconds = true;
            ++i;
        } else if (Same(a, L"--profile")) {
            if (request.profilePath) BadArguments(L"--profile is given twice");
            if (i + 1 == count || !arguments[i + 1][0] || arguments[i + 1][0] == L'-')
                BadArguments(L"--profile needs a file name");
            request.profilePath = arguments[++i];
        } else if (a[0] == L'-') {
            BadArguments(L"unknown option '", a, L"'");
        } else if (port) {
            BadArguments(L"one port only: '", a, L"' after the port");
        } else {
            port = a;
        }
    }
    if (!port) BadArguments(L"no port given, e.g. quarn-read COM3");
    if (!PortIndex(port, &settings.port))
        BadArguments(L"'", port, L"' is no port name: COM1 to COM256, e.g. COM3");
    if (json && watch) BadArguments(L"--json and --watch do not go together");
    if (seconds && !watch) BadArguments(L"--seconds goes with --watch");
    request.mode = watch ? readWatch : json ? readJson : readText;
}

// Ctrl+C, Ctrl+Break, the console closing, logoff and shutdown, on a thread the system starts:
// the conversation stops after the answer in flight, and the main thread ends the process once
// the port is closed and the output written. The handler never returns: after a close, logoff or
// shutdown the system would end the process at once, and under Wine a handler thread that ends
// while the process ends can leave the loader's lock held, so that the exit hangs until the
// server kills the process.
static BOOL WINAPI OnConsoleControl(DWORD) {
    SetEvent(connection.stopEvent);
    Sleep(INFINITE);
    return TRUE;
}

static wchar_t systemText[256];

// The system's own words for error, without its line break.
static const wchar_t* SystemText(DWORD error) {
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                  0, systemText, 256, nullptr);
    if (length == 0 || length >= 256) _snwprintf(systemText, 256, L"system error %lu", error);
    systemText[255] = 0;
    int end = 0;
    while (systemText[end] && systemText[end] != L'\r' && systemText[end] != L'\n') ++end;
    while (end > 0 && (systemText[end - 1] == L'.' || systemText[end - 1] == L' ')) --end;
    systemText[end] = 0;
    return systemText;
}

static wchar_t portName[16];

[[noreturn]] static void PortFailed(DWORD error) {
    const wchar_t* why = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                             ? L"there is no such port"
                         : error == ERROR_ACCESS_DENIED     ? L"access denied, or another program has it open"
                         : error == ERROR_SHARING_VIOLATION ? L"another program has it open"
                                                            : L"it cannot be opened";
    wchar_t detail[300];
    _snwprintf(detail, 300, L" (%s, error %lu)", SystemText(error), error);
    detail[299] = 0;
    ErrorLine(portName, L": ", why, detail);
    Finish(portFailed);
}

[[noreturn]] static void NoDevice(int result) {
    wchar_t line[160];
    if (result >= 0)
        _snwprintf(line, 160,
                   L"%s: the device is of another kind: it answered the greeting 0xD6 with 0x%02X, not 0xDA",
                   portName, unsigned(result));
    else if (result == writeFailed || result == writeIncomplete)
        _snwprintf(line, 160, L"%s: the greeting 0xD6 could not be sent", portName);
    else
        _snwprintf(line, 160, L"%s: no device answered the greeting 0xD6 (silent)", portName);
    line[159] = 0;
    ErrorLine(line);
    Finish(noDevice);
}

extern "C" void ReadEntry() {
    OutputOpen(&standardOutput, GetStdHandle(STD_OUTPUT_HANDLE));
    OutputOpen(&errorOutput, GetStdHandle(STD_ERROR_HANDLE));
    ReadArguments();
    _snwprintf(portName, 16, L"COM%u", unsigned(settings.port) + 1);
    portName[15] = 0;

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
    ConnectionRun(&connection);
    if (portHandle) {
        CloseHandle(portHandle);
        portHandle = nullptr;
    }
    if (report.portFailed) PortFailed(report.portError);
    if (report.noDevice) NoDevice(report.greeting);
    if (report.portLost) {
        ErrorLine(portName, L": the port was lost during the read-out (the adapter pulled?)");
        Finish(otherFailure);
    }

    if (request.mode == readWatch) {
        if (standardOutput.failed) {
            ErrorLine(L"standard output: ", SystemText(standardOutput.error));
            Finish(otherFailure);
        }
    } else {
        if (!ReadComplete()) {
            ErrorLine(portName, L": stopped before the read-out was complete");
            Finish(otherFailure);
        }
        if (request.mode == readJson)
            WriteJson();
        else
            WriteText();
        if (standardOutput.failed) {
            ErrorLine(L"standard output: ", SystemText(standardOutput.error));
            Finish(otherFailure);
        }
    }
    if (request.profilePath) {
        DWORD error = 0;
        if (!ReadComplete()) {
            ErrorLine(L"no profile written: ", portName, L" was not read whole");
            Finish(otherFailure);
        }
        if (!WriteProfile(&error)) {
            ErrorLine(L"cannot write the profile ", request.profilePath, L": ", SystemText(error));
            Finish(otherFailure);
        }
    }
    Finish(readDone);
}
