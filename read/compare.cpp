// The device as read against a reference profile. Main thread only.
#include "compare.h"

#include "report.h"
#include "../link/connection.h"

// Compares what the conversation left in report and in the table counts with a loaded profile, and
// writes each difference as it is found. WriteDifferences sets the shared count to zero, then goes
// through name, shapes and parameter figures. Each difference passes through BeginDifference,
// which opens its entry and counts it. The reference must be loaded and the conversation over
// before that.
ProfileRecord reference;

// Besides being the result, zero here means that the JSON list has not been opened yet.
static int differences;

static bool JsonWanted() {
    return request.mode == readJson;
}

// Leaves the entry open: the caller adds its fields and the closing brace or line end. In JSON
// what is written unescaped, so it has to be a plain literal.
static void BeginDifference(Output* out, const wchar_t* what) {
    if (JsonWanted()) {
        Put(out, differences == 0 ? L"[\r\n  {\"what\": \"" : L",\r\n  {\"what\": \"");
        Put(out, what);
        Put(out, L"\"");
    } else {
        Put(out, what);
    }
    ++differences;
}

// The reference's and the device's name, each as the units of its name transfer.
static void CompareName(Output* out) {
    // A negative nameLength means that nameUnits serves as the length. A length outside 2 to 30 is
    // still compared as a number but has no units: 40 gives none.
    int referenceLength = reference.nameLength < 0 ? reference.nameUnits : reference.nameLength;
    int referenceUnits = NameUnits(referenceLength);
    wchar_t referenceName[32];
    // A length beyond the stored units is filled up with zeros: length 6 with 4 units stored ends
    // in two zeros.
    for (int i = 0; i < referenceUnits; ++i)
        referenceName[i] = i < reference.nameUnits ? reference.name[i] : 0;
    int deviceUnits = report.sentUnits;
    bool same = referenceLength == report.nameLength;
    // Only equal lengths get this far with same still true, which keeps the index inside the
    // filled part of referenceName.
    for (int i = 0; same && i < deviceUnits; ++i) same = referenceName[i] == report.sent[i];
    if (same) return;
    BeginDifference(out, L"name");
    if (JsonWanted()) {
        Put(out, L", \"reference\": ");
        PutJsonString(out, referenceName, referenceUnits);
        Put(out, L", \"device\": ");
        PutJsonString(out, report.sent, deviceUnits);
        Put(out, L"}");
        return;
    }
    Put(out, L": reference \"");
    PutShownUnits(out, referenceName, referenceUnits);
    Put(out, L"\", device \"");
    PutShownUnits(out, report.sent, deviceUnits);
    Put(out, L"\"\r\n");
}

static int OneByteItems(bool values) {
    int count = 0;
    int total = values ? reference.valueCount : reference.parameterCount;
    for (int i = 0; i < total; ++i)
        count += !(values ? reference.values[i].wide : reference.parameters[i].wide);
    return count;
}

// A table's shape: its rows, and how many of them are one-byte items.
static void CompareShape(Output* out, ShownTable table) {
    bool values = table == valueTable;
    int referenceRows = values ? reference.valueCount : reference.parameterCount;
    int referenceNarrow = OneByteItems(values);
    CountPair counts = values ? valueCounts : paramCounts;
    int deviceRows = counts.count8 + counts.count16;
    // The row total alone is not enough: 10 rows with 4 one-byte items and 10 rows with 6 are
    // different shapes.
    if (referenceRows == deviceRows && referenceNarrow == counts.count8) return;
    BeginDifference(out, values ? L"values" : L"parameters");
    bool json = JsonWanted();
    Put(out, json ? L", \"reference\": " : L": reference ");
    PutNumber(out, unsigned(referenceRows));
    Put(out, json ? L", \"referenceOneByte\": " : L" (");
    PutNumber(out, unsigned(referenceNarrow));
    Put(out, json ? L", \"device\": " : L" one-byte), device ");
    PutNumber(out, unsigned(deviceRows));
    Put(out, json ? L", \"deviceOneByte\": " : L" (");
    PutNumber(out, counts.count8);
    Put(out, json ? L"}" : L" one-byte)\r\n");
}

// The reference's label of a row, as the text read-out shows labels; the device's own where the
// reference has none.
static void ReferenceLabel(int row, wchar_t* label, int room) {
    const ProfileParameter& p = reference.parameters[row];
    // Given a byte count, the conversion writes no terminator, so one unit is kept back for it. It
    // returns 0 when the label does not fit, and the device's own label is then used.
    int units = p.labelBytes > 0
                    ? MultiByteToWideChar(CP_UTF8, 0, reference.text + p.label, p.labelBytes, label, room - 1)
                    : 0;
    if (units <= 0) {
        const wchar_t* own = Label(parameterTable, row);
        for (units = 0; units < room - 1 && own[units]; ++units) label[units] = own[units];
    }
    label[units] = 0;
}

// The reference's figure and the device's, a failed answer as null or ?.
static void PutFigures(Output* out, int wanted, int result) {
    bool json = JsonWanted();
    Put(out, json ? L", \"reference\": " : L": reference ");
    PutNumber(out, unsigned(wanted));
    Put(out, json ? L", \"device\": " : L", device ");
    if (result >= 0)
        PutNumber(out, unsigned(result));
    else
        Put(out, json ? L"null" : L"?");
    Put(out, json ? L"}" : L"\r\n");
}

static void CompareFigure(Output* out, int row, const wchar_t* what, int wanted, int result) {
    // A failed answer is negative, so against a reference figure of 0 or more it counts as a
    // difference.
    if (result == wanted) return;
    wchar_t label[256];
    ReferenceLabel(row, label, 256);
    if (JsonWanted()) {
        BeginDifference(out, what);
        Put(out, L", \"row\": ");
        PutNumber(out, unsigned(row) + 1);
        Put(out, L", \"label\": ");
        PutJsonString(out, label);
    } else {
        // With row 2, label C, minimum 5 in the reference and 7 on the device, the line reads:
        // parameter 3 C, minimum: reference 5, device 7.
        BeginDifference(out, L"parameter ");
        PutNumber(out, unsigned(row) + 1);
        Put(out, L" ");
        PutShownUnits(out, label, -1);
        Put(out, L", ");
        Put(out, what);
    }
    PutFigures(out, wanted, result);
}

int WriteDifferences(Output* out) {
    differences = 0;
    CompareName(out);
    CompareShape(out, parameterTable);
    CompareShape(out, valueTable);
    // The rows both have, even when their numbers differ.
    int rows = report.rows[parameterTable] < reference.parameterCount ? report.rows[parameterTable]
                                                                      : reference.parameterCount;
    for (int row = 0; row < rows; ++row) {
        const ProfileParameter& p = reference.parameters[row];
        // The second index is the column number of ShowParameter: 1 value, 2 minimum, 3 maximum.
        CompareFigure(out, row, L"value", p.value, report.parameters[row][1]);
        CompareFigure(out, row, L"minimum", p.min, report.parameters[row][2]);
        CompareFigure(out, row, L"maximum", p.max, report.parameters[row][3]);
    }
    // The opening bracket went out with the first difference; without one the empty list is
    // written whole here.
    if (JsonWanted()) Put(out, differences ? L"\r\n]\r\n" : L"[]\r\n");
    Flush(out);
    return differences;
}
