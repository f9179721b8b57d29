// The trace of --watch: its spans, its figures, and the SVG picture the read-out draws of it
// itself. Main thread only.
#include "trace.h"

#include <stdio.h>

#include "report.h"

// Gathers results round by round and turns them into summary lines and an SVG picture. TraceRound
// stores each result twice: in the current span's low, high and seen, and in the row's running
// figures. FoldSpans halves the spans when they run out, so the spans lose detail while the
// figures stay exact. WriteSummary needs the figures alone; WritePlot also scales each row's line
// by its minimum and maximum. All of it lives in trace, whose zeros at start-up mean that no round
// has come yet.
Trace trace;

// Two neighbouring spans become one, so that a trace of any length fits.
static void FoldSpans() {
    // Folding in place works because span rises and never passes 2 * span, so each pair is read
    // before anything is written over it: 0 and 1 go to 0, 2 and 3 to 1, 478 and 479 to 239.
    for (int span = 0; span < traceSpans / 2; ++span) {
        int a = 2 * span, b = 2 * span + 1;
        trace.spanMs[span] = trace.spanMs[a];
        for (int row = 0; row < trace.rows; ++row) {
            int low = trace.low[row][a], high = trace.high[row][a];
            unsigned char seen = trace.seen[row][a];
            if (trace.seen[row][b] & spanAnswered) {
                // Without spanAnswered, low and high are leftovers, so b's are taken outright when
                // a saw no answer. Answers of 5 to 9 in a and 3 to 7 in b fold to 3 to 9.
                if (!(seen & spanAnswered) || trace.low[row][b] < low) low = trace.low[row][b];
                if (!(seen & spanAnswered) || trace.high[row][b] > high) high = trace.high[row][b];
            }
            trace.low[row][span] = low;
            trace.high[row][span] = high;
            trace.seen[row][span] = seen | trace.seen[row][b];
        }
    }
    trace.spans = traceSpans / 2;
    trace.roundsPerSpan *= 2;
}

// The first round fixes trace.rows for the whole trace, so results must hold at least that many
// entries in every later round. A negative result is a dropout; for each traced row, answers plus
// dropouts equals rounds afterwards.
void TraceRound(unsigned ms, const int* results, int rows) {
    if (rows > traceRows) rows = traceRows;
    if (trace.rounds == 0) {
        trace.rows = rows;
        trace.roundsPerSpan = 1;
    }
    if (trace.spans == 0 || trace.roundsInLast == trace.roundsPerSpan) {
        // Must come before the new index is used, as the arrays end at 479. The 481st round folds
        // 480 spans of one round into 240 of two, then opens span 240, which takes two rounds
        // itself.
        if (trace.spans == traceSpans) FoldSpans();
        trace.spanMs[trace.spans] = ms;
        // Folding leaves old bits in the upper half; uncleared, they would have the new span's
        // first answer compared with leftover bounds.
        for (int row = 0; row < trace.rows; ++row) trace.seen[row][trace.spans] = 0;
        ++trace.spans;
        trace.roundsInLast = 0;
    }
    int span = trace.spans - 1;
    for (int row = 0; row < trace.rows; ++row) {
        int result = results[row];
        if (result < 0) {
            trace.seen[row][span] |= spanDropped;
            ++trace.dropouts[row];
            continue;
        }
        if (!(trace.seen[row][span] & spanAnswered)) {
            trace.low[row][span] = trace.high[row][span] = result;
        } else {
            if (result < trace.low[row][span]) trace.low[row][span] = result;
            if (result > trace.high[row][span]) trace.high[row][span] = result;
        }
        trace.seen[row][span] |= spanAnswered;
        // answers is still the count before this result, so 0 marks the first answer; otherwise
        // the initial zero in minimum would beat every positive result.
        if (trace.answers[row] == 0 || result < trace.minimum[row]) trace.minimum[row] = result;
        if (trace.answers[row] == 0 || result > trace.maximum[row]) trace.maximum[row] = result;
        trace.sum[row] += result;
        ++trace.answers[row];
    }
    ++trace.roundsInLast;
    ++trace.rounds;
    trace.lastMs = ms;
}

// The mean to two places, rounded half up.
static void PutMean(Output* out, long long sum, unsigned count) {
    // Adds half the divisor before dividing: a sum of 1 over 8 answers gives 208 / 16 = 13, shown
    // as 0.13. The count must not be 0, nor the sum negative, as the division cuts toward zero.
    long long hundredths = (sum * 200 + count) / (2 * (long long)count);
    wchar_t text[32];
    _snwprintf(text, 32, L"%I64d.%02I64d", hundredths / 100, hundredths % 100);
    text[31] = 0;
    Put(out, text);
}

void WriteSummary(Output* out) {
    for (int row = 0; row < report.rows[valueTable] && row < traceRows; ++row) {
        Put(out, L"value ");
        PutNumber(out, unsigned(row) + 1);
        Put(out, L" ");
        PutShownUnits(out, Label(valueTable, row), -1);
        // Without an answer, minimum and maximum are still zero, which would read as real values,
        // and PutMean would divide by zero.
        if (trace.answers[row] == 0) {
            Put(out, L": min ?, max ?, mean ?");
        } else {
            Put(out, L": min ");
            PutNumber(out, unsigned(trace.minimum[row]));
            Put(out, L", max ");
            PutNumber(out, unsigned(trace.maximum[row]));
            Put(out, L", mean ");
            PutMean(out, trace.sum[row], trace.answers[row]);
        }
        Put(out, L", dropouts ");
        PutNumber(out, trace.dropouts[row]);
        Put(out, L" of ");
        PutNumber(out, trace.rounds);
        Put(out, L"\r\n");
    }
    Flush(out);
}

// The picture: a title, one panel per value (its label above, its line in the panel, its minimum
// and maximum beside it, dropouts as gaps with a red band), the time axis in seconds below.
const int plotWidth = 1000;
const int plotLeft = 20;
const int plotRight = 830; // the figures stand right of it
const int titleHeight = 40;
const int panelHeight = 92;
const int labelHeight = 20;
const int lineHeight = 60;
const int axisHeight = 44;

static const wchar_t* const colours[] = {L"#1f77b4", L"#d62728", L"#2ca02c", L"#9467bd",
                                         L"#ff7f0e", L"#17becf", L"#8c564b", L"#e377c2"};

static void PutInteger(Output* out, int value) {
    wchar_t text[16];
    _snwprintf(text, 16, L"%d", value);
    text[15] = 0;
    Put(out, text);
}

static void PutAttribute(Output* out, const wchar_t* name, int value) {
    Put(out, L" ");
    Put(out, name);
    Put(out, L"=\"");
    PutInteger(out, value);
    Put(out, L"\"");
}

static void PutTextStart(Output* out, int x, int y, const wchar_t* rest) {
    Put(out, L"<text");
    PutAttribute(out, L"x", x);
    PutAttribute(out, L"y", y);
    Put(out, rest);
    Put(out, L">");
}

// Seconds with as many places as the step needs.
static void PutSeconds(Output* out, unsigned ms, unsigned step) {
    wchar_t text[32];
    // The title passes a step of 100 to get the decimal: 12345 ms becomes "12.3 s", cut and not
    // rounded. With a step of 1000 it would be "12 s".
    if (step % 1000 == 0)
        _snwprintf(text, 32, L"%u s", ms / 1000);
    else
        _snwprintf(text, 32, L"%u.%u s", ms / 1000, ms % 1000 / 100);
    text[31] = 0;
    Put(out, text);
}

// lastMs is the right edge: when it is 4000, a span begun at 1000 lands at 20 + 202 = 222. If it
// is 0, the divisor is 1.
static int TimeX(unsigned ms) {
    unsigned span = trace.lastMs > 0 ? trace.lastMs : 1;
    return plotLeft + int((long long)ms * (plotRight - plotLeft) / span);
}

// SVG's y grows downward, so the minimum lies on the panel's lower edge: in a range of 10 to 30, a
// 15 is at top + 45. A value that never changed has no range to divide by and goes to mid-height.
// The row needs at least one answer.
static int ValueY(int row, int value, int top) {
    int low = trace.minimum[row], high = trace.maximum[row];
    if (high == low) return top + lineHeight / 2;
    return top + lineHeight - int((long long)(value - low) * lineHeight / (high - low));
}

static void PutPoint(Output* out, int x, int y) {
    PutInteger(out, x);
    Put(out, L",");
    PutInteger(out, y);
    Put(out, L" ");
}

// The value's line: a polyline through every run of spans without a dropout; each span
// contributes its highest and lowest value.
static void PutValueLine(Output* out, int row, int top, const wchar_t* colour) {
    int points = 0;
    // Goes one step past the last span so that a polyline still open gets its closing quote and
    // tag. A folded span with both an answer and a dropout is not good either and breaks the line.
    for (int span = 0; span <= trace.spans; ++span) {
        bool good = span < trace.spans && trace.seen[row][span] == spanAnswered;
        if (!good) {
            if (points > 0) Put(out, L"\"/>\r\n");
            points = 0;
            continue;
        }
        int x = TimeX(trace.spanMs[span]);
        if (points == 0) {
            Put(out, L"<polyline class=\"value\" fill=\"none\" stroke-width=\"1.5\" stroke=\"");
            Put(out, colour);
            Put(out, L"\" points=\"");
        }
        PutPoint(out, x, ValueY(row, trace.high[row][span], top));
        PutPoint(out, x, ValueY(row, trace.low[row][span], top));
        // A lone span still shows as a short stroke.
        bool alone = span + 1 == trace.spans || trace.seen[row][span + 1] != spanAnswered;
        // With one round per span, high and low are the same point, and a line between them would
        // have no length.
        if (points == 0 && alone) PutPoint(out, x + 2, ValueY(row, trace.low[row][span], top));
        ++points;
    }
}

static void PutDropouts(Output* out, int row, int top) {
    for (int span = 0; span < trace.spans; ++span) {
        if (!(trace.seen[row][span] & spanDropped)) continue;
        int x = TimeX(trace.spanMs[span]);
        int end = span + 1 < trace.spans ? TimeX(trace.spanMs[span + 1]) : plotRight;
        Put(out, L"<rect class=\"dropout\" fill=\"#d62728\" fill-opacity=\"0.2\"");
        PutAttribute(out, L"x", x);
        PutAttribute(out, L"y", top);
        // A span begun at lastMs starts at plotRight, where its band would have no width.
        PutAttribute(out, L"width", end - x > 2 ? end - x : 2);
        PutAttribute(out, L"height", lineHeight);
        Put(out, L"/>\r\n");
    }
}

static void PutFigure(Output* out, int y, const wchar_t* what, int value) {
    PutTextStart(out, plotRight + 12, y, L" class=\"figure\"");
    Put(out, what);
    PutNumber(out, unsigned(value));
    Put(out, L"</text>\r\n");
}

static void PutPanel(Output* out, int row, int top) {
    const wchar_t* colour = colours[row % 8];
    Put(out, L"<g class=\"panel\">\r\n");
    PutTextStart(out, plotLeft, top + 14, L" class=\"label\" font-weight=\"bold\"");
    PutXmlText(out, Label(valueTable, row));
    Put(out, L"</text>\r\n");
    int lineTop = top + labelHeight;
    Put(out, L"<rect fill=\"#f7f7f7\" stroke=\"#cccccc\"");
    PutAttribute(out, L"x", plotLeft);
    PutAttribute(out, L"y", lineTop);
    PutAttribute(out, L"width", plotRight - plotLeft);
    PutAttribute(out, L"height", lineHeight);
    Put(out, L"/>\r\n");
    // Goes out before the line because SVG paints later elements on top.
    PutDropouts(out, row, lineTop);
    // ValueY and the figures need an answer, so the panel ends early and closes its group here.
    if (trace.answers[row] == 0) {
        PutTextStart(out, plotRight + 12, lineTop + lineHeight / 2 + 5, L" class=\"figure\"");
        Put(out, L"no answer</text>\r\n</g>\r\n");
        return;
    }
    PutValueLine(out, row, lineTop, colour);
    PutFigure(out, lineTop + 10, L"max ", trace.maximum[row]);
    PutFigure(out, lineTop + lineHeight, L"min ", trace.minimum[row]);
    if (trace.dropouts[row] > 0) {
        PutTextStart(out, plotRight + 12, lineTop + lineHeight / 2 + 5,
                     L" class=\"figure\" fill=\"#d62728\"");
        PutNumber(out, trace.dropouts[row]);
        Put(out, trace.dropouts[row] == 1 ? L" round ?</text>\r\n" : L" rounds ?</text>\r\n");
    }
    Put(out, L"</g>\r\n");
}

// Ticks of 0.1 s to an hour, at most ten along the axis.
static unsigned TickStep() {
    static const unsigned steps[] = {100,   200,   500,    1000,   2000,   5000,    10000,  15000,
                                     30000, 60000, 120000, 300000, 600000, 1800000, 3600000};
    for (unsigned step : steps)
        if (trace.lastMs / step <= 10) return step;
    // Past the table the step is in whole hours: a trace of 20 hours gets 3600000 * (2 + 1), a
    // tick every 3 hours.
    return 3600000 * (trace.lastMs / 36000000 + 1);
}

bool WritePlot(Output* out) {
    // The count comes from the report, so the panels are there even when no round was traced; each
    // then says "no answer".
    int rows = report.rows[valueTable] < traceRows ? report.rows[valueTable] : traceRows;
    int axisTop = titleHeight + rows * panelHeight;
    int height = axisTop + axisHeight;
    Put(out, L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<svg xmlns=\"http://www.w3.org/2000/svg\"");
    PutAttribute(out, L"width", plotWidth);
    PutAttribute(out, L"height", height);
    Put(out, L" viewBox=\"0 0 ");
    PutInteger(out, plotWidth);
    Put(out, L" ");
    PutInteger(out, height);
    Put(out, L"\" font-family=\"sans-serif\" font-size=\"13\">\r\n<rect width=\"100%\" height=\"100%\" "
             L"fill=\"white\"/>\r\n");
    PutTextStart(out, plotLeft, 26, L" class=\"title\" font-size=\"16\"");
    Put(out, request.portName);
    Put(out, L"  ");
    if (report.nameShown) PutXmlText(out, report.name);
    Put(out, L"  (");
    PutNumber(out, trace.rounds);
    Put(out, L" rounds in ");
    PutSeconds(out, trace.lastMs, 100);
    Put(out, L")</text>\r\n");

    unsigned step = TickStep();
    // The grid goes out before the panels, whose filled backgrounds cover it, so its lines show
    // only outside them.
    for (unsigned ms = 0; ms <= trace.lastMs && trace.lastMs > 0; ms += step) {
        int x = TimeX(ms);
        Put(out, L"<line stroke=\"#dddddd\"");
        PutAttribute(out, L"x1", x);
        PutAttribute(out, L"y1", titleHeight);
        PutAttribute(out, L"x2", x);
        PutAttribute(out, L"y2", axisTop + 6);
        Put(out, L"/>\r\n");
        PutTextStart(out, x, axisTop + 22, L" class=\"tick\" text-anchor=\"middle\"");
        PutSeconds(out, ms, step);
        Put(out, L"</text>\r\n");
    }
    PutTextStart(out, plotRight, axisTop + 40, L" class=\"axis\" text-anchor=\"end\"");
    Put(out, L"time in seconds since the first round</text>\r\n");
    for (int row = 0; row < rows; ++row) PutPanel(out, row, titleHeight + row * panelHeight);
    if (rows == 0) {
        PutTextStart(out, plotLeft, titleHeight + 20, L"");
        Put(out, L"the device has no live values</text>\r\n");
    }
    Put(out, L"</svg>\r\n");
    return Flush(out);
}
