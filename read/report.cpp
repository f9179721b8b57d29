// The read-out's side of what a connection hands over (link/results.h), and what it writes from
// it: the text, JSON and CSV read-outs, the lines of --watch, the simulator profile. The conversation
// runs on the main thread, so everything here does too.
#include "report.h"

#include <stdio.h>

#include "trace.h"
#include "../link/connection.h"

ReadRequest request;
DeviceReport report;
WorkerControl connection;
volatile LONG interrupted;

static const int notRead = -100;

static LONGLONG Tick() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

static unsigned MillisecondsSince(LONGLONG from, LONGLONG to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return unsigned((to - from) * 1000 / frequency.QuadPart);
}

void WaitAfterPortFailure(WorkerControl*, DWORD error) {
    report.portFailed = true;
    report.portError = error;
}

void ShowNoDevice(int result) {
    report.noDevice = true;
    report.greeting = result;
}

void ShowName(const wchar_t* name, int length, const wchar_t* sent, int units) {
    report.named = true;
    report.nameShown = name != nullptr;
    report.nameLength = length;
    report.sentUnits = units;
    for (int i = 0; i < 32; ++i) report.sent[i] = i < units ? sent[i] : 0;
    int shown = 0;
    for (; name && shown < 31 && name[shown]; ++shown) report.name[shown] = name[shown];
    report.name[shown] = 0;
}

void ClearRows(ShownTable table) {
    report.rows[table] = 0;
    if (table == parameterTable) {
        report.labelsUsed = 0;
        for (int row = 0; row < 256; ++row)
            for (int column = 0; column < 4; ++column) report.parameters[row][column] = notRead;
    } else {
        for (int row = 0; row < 256; ++row) report.values[row] = report.lastRound[row] = notRead;
    }
}

void ShowRow(ShownTable table, int row, const wchar_t* label) {
    if (row < 0 || row > 255) return;
    int at = report.labelsUsed;
    int length = 0;
    while (label[length]) ++length;
    // The pool holds every label a connection can give; a cut one still ends.
    if (length > labelUnits - 1 - at) length = labelUnits - 1 - at;
    if (length < 0) return;
    for (int i = 0; i < length; ++i) report.labels[at + i] = label[i];
    report.labels[at + length] = 0;
    report.labelsUsed = at + length + 1;
    report.labelAt[table][row] = at;
    report.rows[table] = row + 1;
}

void ShowParameter(int column, int row, int result) {
    if (row < 0 || row >= report.rows[parameterTable] || column < 1 || column > 3) return;
    report.parameters[row][column] = result;
}

const wchar_t* Label(ShownTable table, int row) {
    return report.labels + report.labelAt[table][row];
}

static wchar_t Separator() {
    return request.excel ? L';' : L',';
}

// A field of a CSV line, quoted as RFC 4180 wants where it holds the separator, a quote or a line
// break. For Excel, a text that begins as a formula does gets an apostrophe first: Excel then
// shows it as the text it is and hides the apostrophe.
void PutCsvField(Output* out, const wchar_t* text) {
    bool quoted = false;
    for (const wchar_t* at = text; *at; ++at)
        if (*at == Separator() || *at == L'"' || *at == L'\r' || *at == L'\n') quoted = true;
    bool guarded = request.excel && (*text == L'=' || *text == L'+' || *text == L'-' || *text == L'@' ||
                                     *text == L'\t' || *text == L'\r');
    if (quoted) Put(out, L"\"");
    if (guarded) Put(out, L"'");
    if (!quoted) {
        Put(out, text);
        return;
    }
    for (const wchar_t* at = text; *at; ++at) PutUnits(out, *at == L'"' ? L"\"\"" : at, 1 + (*at == L'"'));
    Put(out, L"\"");
}

static void PutSeparator(Output* out) {
    wchar_t separator[2] = {Separator(), 0};
    Put(out, separator);
}

static void WriteWatchHeader() {
    Put(&standardOutput, L"ms");
    for (int row = 0; row < report.rows[valueTable]; ++row) {
        PutSeparator(&standardOutput);
        PutCsvField(&standardOutput, Label(valueTable, row));
    }
    Put(&standardOutput, L"\r\n");
    Flush(&standardOutput);
}

// One line a round, written out at once so that a pipe or a file that is followed sees it.
static void WriteWatchLine(unsigned milliseconds) {
    PutNumber(&standardOutput, milliseconds);
    for (int row = 0; row < report.rows[valueTable]; ++row) {
        PutSeparator(&standardOutput);
        if (report.lastRound[row] >= 0) PutNumber(&standardOutput, unsigned(report.lastRound[row]));
    }
    Put(&standardOutput, L"\r\n");
    if (!Flush(&standardOutput)) SetEvent(connection.stopEvent);
}

// The read-out does not wait for a pulled adapter: it ends, and says so.
void WaitAfterPortLost(WorkerControl* control) {
    report.portLost = true;
    SetEvent(control->stopEvent);
}

unsigned RoundsRead() {
    return report.roundsEnded - (report.portLost && report.roundsEnded > 0 ? 1 : 0);
}

bool ReadComplete() {
    return report.roundEnded || (report.polled && report.rows[valueTable] == 0);
}

void ShowPolling() {
    report.polled = true;
    report.firstTick = report.roundTick = Tick();
    if (request.mode == readWatch) WriteWatchHeader();
    // With no values to poll there is nothing to wait for.
    if (report.rows[valueTable] == 0) SetEvent(connection.stopEvent);
}

void ShowValues(int row, const int* results, int count) {
    for (int i = 0; i < count; ++i, ++row)
        if (row >= 0 && row < report.rows[valueTable]) report.values[row] = results[i];
}

void ShowRoundEnd(int row, const int* results, int count) {
    LONGLONG now = Tick();
    ShowValues(row, results, count);
    int rows = report.rows[valueTable];
    for (int r = 0; r < rows; ++r) report.lastRound[r] = report.values[r];
    report.roundEnded = true;
    if (report.polled) ++report.roundsEnded;
    if (request.mode == readWatch) {
        unsigned milliseconds = MillisecondsSince(report.firstTick, report.roundTick);
        WriteWatchLine(milliseconds);
        TraceRound(milliseconds, report.lastRound, rows);
        if (request.seconds > 0 && MillisecondsSince(report.firstTick, now) >= request.seconds * 1000)
            SetEvent(connection.stopEvent);
    } else {
        // One round is read.
        SetEvent(connection.stopEvent);
    }
    report.roundTick = now;
}

// Every value is kept as it comes.
void FlushValues() {}

enum Escaping { shownText, jsonText, profileText, profileBytes, xmlText };

static bool High(wchar_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

static bool Low(wchar_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Units of text (units -1: up to the terminator) as the reader of style wants them, into out, or
// only counted when out is null; returns how many units that makes. A control character (a
// leading length unit, a tab in a label) is \xNN for a person, for the profile reader and in
// XML, \u00NN in JSON; JSON and profiles escape their quote and backslash, XML its markup;
// profileBytes: the units are bytes on the line, and one above 127 is \xNN too. A unit that is no
// character (half a surrogate pair, U+FFFE and U+FFFF, which a failed name unit gives) is U+FFFD.
static int PutEscaped(Output* out, const wchar_t* text, int units, Escaping style) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    int written = 0;
    int count = units;
    if (count < 0)
        for (count = 0; text[count];) ++count;
    for (int i = 0; i < count; ++i) {
        wchar_t unit = text[i];
        unsigned byte = unit & 0xFF;
        wchar_t escaped[8] = {unit};
        int length = 1;
        const wchar_t* entity = unit == L'&'   ? L"&amp;"
                                : unit == L'<' ? L"&lt;"
                                : unit == L'>' ? L"&gt;"
                                : unit == L'"' ? L"&quot;"
                                               : nullptr;
        if (style == xmlText && entity) {
            for (length = 0; entity[length]; ++length) escaped[length] = entity[length];
        } else if (style != shownText && style != xmlText && (unit == L'"' || unit == L'\\')) {
            escaped[0] = L'\\';
            escaped[1] = unit;
            length = 2;
        } else if (unit < 32 || unit == 127 || (style == profileBytes && unit > 127)) {
            const wchar_t* prefix = style == jsonText ? L"\\u00" : L"\\x";
            for (length = 0; *prefix; ++prefix) escaped[length++] = *prefix;
            escaped[length++] = digits[byte >> 4];
            escaped[length++] = digits[byte & 15];
        } else if (High(unit) && i + 1 < count && Low(text[i + 1])) {
            escaped[1] = text[++i];
            length = 2;
        } else if (High(unit) || Low(unit) || unit >= 0xFFFE) {
            escaped[0] = 0xFFFD;
        }
        if (out) PutUnits(out, escaped, length);
        written += length;
    }
    return written;
}

void PutShownUnits(Output* out, const wchar_t* text, int units) {
    PutEscaped(out, text, units, shownText);
}

void PutXmlText(Output* out, const wchar_t* text) {
    PutEscaped(out, text, -1, xmlText);
}

// The columns text takes as a person reads it.
static int ShownWidth(const wchar_t* text) {
    return PutEscaped(nullptr, text, -1, shownText);
}

static int PutShown(Output* out, const wchar_t* text) {
    return PutEscaped(out, text, -1, shownText);
}

static void PutSpaces(Output* out, int count) {
    for (int i = 0; i < count; ++i) Put(out, L" ");
}

// A result right-aligned in width columns: the number, or "?" as the dialog shows a failure.
static void PutResult(Output* out, int result, int width) {
    wchar_t text[16] = L"?";
    if (result >= 0) _snwprintf(text, 16, L"%u", unsigned(result));
    text[15] = 0;
    int length = 0;
    while (text[length]) ++length;
    PutSpaces(out, width - length);
    Put(out, text);
}

static void PutTableHead(Output* out, int labelWidth, const wchar_t* rest) {
    Put(out, L"Row  Name");
    PutSpaces(out, labelWidth - 4);
    Put(out, rest);
    Put(out, L"\r\n");
}

static void PutRowStart(Output* out, ShownTable table, int row, int labelWidth) {
    wchar_t number[8];
    _snwprintf(number, 8, L"%-5u", unsigned(row) + 1);
    number[7] = 0;
    Put(out, number);
    PutSpaces(out, labelWidth - PutShown(out, Label(table, row)));
}

void WriteText() {
    Output* out = &standardOutput;
    int labelWidth = 4;
    for (int table = 0; table < 2; ++table)
        for (int row = 0; row < report.rows[table]; ++row) {
            int width = ShownWidth(Label(ShownTable(table), row));
            if (width > labelWidth) labelWidth = width < 40 ? width : 40;
        }
    Put(out, L"Port    ");
    Put(out, request.portName);
    Put(out, L"\r\nDevice  ");
    if (report.nameShown)
        PutShown(out, report.name);
    else
        Put(out, L"(no name)");
    Put(out, L"\r\n\r\nParameters\r\n");
    PutTableHead(out, labelWidth, L"    Value  Minimum  Maximum");
    for (int row = 0; row < report.rows[parameterTable]; ++row) {
        PutRowStart(out, parameterTable, row, labelWidth);
        PutResult(out, report.parameters[row][1], 9);
        PutResult(out, report.parameters[row][2], 9);
        PutResult(out, report.parameters[row][3], 9);
        Put(out, L"\r\n");
    }
    Put(out, L"\r\nValues\r\n");
    PutTableHead(out, labelWidth, L"    Value");
    for (int row = 0; row < report.rows[valueTable]; ++row) {
        PutRowStart(out, valueTable, row, labelWidth);
        PutResult(out, report.lastRound[row], 9);
        Put(out, L"\r\n");
    }
    Flush(out);
}

static void PutCsvResult(Output* out, int result) {
    PutSeparator(out);
    if (result >= 0) PutNumber(out, unsigned(result));
}

// The one-shot read-out as one table for a spreadsheet: the port and the device above it.
void WriteCsv() {
    Output* out = &standardOutput;
    Put(out, L"Port");
    PutSeparator(out);
    Put(out, request.portName);
    Put(out, L"\r\nDevice");
    PutSeparator(out);
    if (report.nameShown) PutCsvField(out, report.name);
    Put(out, L"\r\n\r\nTable");
    static const wchar_t* const titles[] = {L"Row", L"Name", L"Value", L"Minimum", L"Maximum"};
    for (const wchar_t* title : titles) {
        PutSeparator(out);
        Put(out, title);
    }
    Put(out, L"\r\n");
    for (int table = 0; table < 2; ++table)
        for (int row = 0; row < report.rows[table]; ++row) {
            Put(out, table == parameterTable ? L"Parameter" : L"Value");
            PutSeparator(out);
            PutNumber(out, unsigned(row) + 1);
            PutSeparator(out);
            PutCsvField(out, Label(ShownTable(table), row));
            if (table == parameterTable) {
                for (int column = 1; column <= 3; ++column) PutCsvResult(out, report.parameters[row][column]);
            } else {
                PutCsvResult(out, report.lastRound[row]);
                PutSeparator(out);
                PutSeparator(out);
            }
            Put(out, L"\r\n");
        }
    Flush(out);
}

void PutJsonString(Output* out, const wchar_t* text, int units) {
    Put(out, L"\"");
    PutEscaped(out, text, units, jsonText);
    Put(out, L"\"");
}

static void PutJsonResult(Output* out, const wchar_t* key, int result) {
    Put(out, key);
    if (result >= 0)
        PutNumber(out, unsigned(result));
    else
        Put(out, L"null");
}

static void PutJsonRowStart(Output* out, ShownTable table, int row) {
    Put(out, row == 0 ? L"\r\n    {\"row\": " : L",\r\n    {\"row\": ");
    PutNumber(out, unsigned(row) + 1);
    Put(out, L", \"label\": ");
    PutJsonString(out, Label(table, row));
}

void WriteJson() {
    Output* out = &standardOutput;
    Put(out, L"{\r\n  \"port\": \"");
    Put(out, request.portName);
    Put(out, L"\",\r\n  \"name\": ");
    if (report.nameShown)
        PutJsonString(out, report.name);
    else
        Put(out, L"null");
    Put(out, L",\r\n  \"parameters\": [");
    for (int row = 0; row < report.rows[parameterTable]; ++row) {
        PutJsonRowStart(out, parameterTable, row);
        PutJsonResult(out, L", \"value\": ", report.parameters[row][1]);
        PutJsonResult(out, L", \"min\": ", report.parameters[row][2]);
        PutJsonResult(out, L", \"max\": ", report.parameters[row][3]);
        Put(out, L"}");
    }
    Put(out, report.rows[parameterTable] ? L"\r\n  ],\r\n  \"values\": [" : L"],\r\n  \"values\": [");
    for (int row = 0; row < report.rows[valueTable]; ++row) {
        PutJsonRowStart(out, valueTable, row);
        PutJsonResult(out, L", \"value\": ", report.lastRound[row]);
        Put(out, L"}");
    }
    Put(out, report.rows[valueTable] ? L"\r\n  ]\r\n}\r\n" : L"]\r\n}\r\n");
    Flush(out);
}

static Output profileOutput;

// A quoted text of the profile format: printable ASCII as it is, \" and \\, every other byte as
// \xNN. The name's units are bytes on the line; a label is written as UTF-8, as its bytes.
static void PutProfileText(Output* out, const wchar_t* text, int units, bool bytes) {
    Put(out, L"\"");
    PutEscaped(out, text, units, bytes ? profileBytes : profileText);
    Put(out, L"\"");
}

// A result for the profile: a failed one becomes 0, and the line says so.
static int ProfileNumber(int result, bool* failed) {
    if (result >= 0) return result;
    *failed = true;
    return 0;
}

bool WriteProfile(DWORD* error) {
    static FileOutput file;
    if (!FileBegin(&file, request.profilePath, error)) return false;
    Output* out = &profileOutput;
    OutputOpen(out, file.handle);
    Put(out, L"# The device on ");
    Put(out, request.portName);
    Put(out, L" as quarn-read read it: quarn-sim.exe --profile FILE serves the same read-out.\r\n");
    // The units exactly as sent, a 0 among them too; a length byte that sends none gives an empty
    // name.
    int units = report.sentUnits;
    Put(out, L"name ");
    PutProfileText(out, report.sent, units, true);
    Put(out, L"\r\n");
    bool failedUnit = false;
    for (int i = 0; i < units; ++i) failedUnit = failedUnit || report.sent[i] > 255;
    if (failedUnit) Put(out, L"# some units of the name were not answered; their low bytes stand here\r\n");
    if (report.nameLength != units) {
        bool failed = false;
        Put(out, L"namelength ");
        PutNumber(out, unsigned(ProfileNumber(report.nameLength, &failed)));
        Put(out, failed ? L"   # no answer to the length\r\n" : L"\r\n");
    }
    static const wchar_t* const keys[4] = {L"", L" value ", L" min ", L" max "};
    static const int order[3] = {2, 3, 1};
    for (int row = 0; row < report.rows[parameterTable]; ++row) {
        Put(out, row < paramCounts.count8 ? L"param8  " : L"param16 ");
        PutProfileText(out, Label(parameterTable, row), -1, false);
        bool failed = false;
        for (int column : order) {
            Put(out, keys[column]);
            PutNumber(out, unsigned(ProfileNumber(report.parameters[row][column], &failed)));
        }
        Put(out, failed ? L"   # not every answer came\r\n" : L"\r\n");
    }
    for (int row = 0; row < report.rows[valueTable]; ++row) {
        Put(out, row < valueCounts.count8 ? L"value8  " : L"value16 ");
        PutProfileText(out, Label(valueTable, row), -1, false);
        bool failed = false;
        Put(out, L" const ");
        PutNumber(out, unsigned(ProfileNumber(report.lastRound[row], &failed)));
        Put(out, failed ? L"   # no answer\r\n" : L"\r\n");
    }
    if (!Flush(out)) {
        *error = out->error;
        FileDrop(&file);
        return false;
    }
    return FileCommit(&file, error);
}
