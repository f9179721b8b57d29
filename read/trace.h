// The trace of --watch, kept for its picture and its figures: every round's values, folded into
// a fixed number of spans of time once the trace is longer than they hold, and each value's
// figures over every round.
//   TraceRound: a whole round's results (as the exchanges gave them), begun at ms.
//   WriteSummary: a line per value: minimum, maximum, mean and dropouts.
//   WritePlot: the trace as an SVG picture, one panel per value; false when a write failed.
#pragma once
#include "output.h"

const int traceSpans = 480;
const int traceRows = 256;

// What a span saw of a value.
enum SpanSeen { spanAnswered = 1, spanDropped = 2 };

// Written by TraceRound on the main thread, read there once the conversation has ended.
struct Trace {
    int rows;
    unsigned rounds;
    unsigned roundsPerSpan;
    int spans; // in use; only the last may hold fewer than roundsPerSpan rounds
    unsigned roundsInLast;
    unsigned lastMs;
    unsigned spanMs[traceSpans]; // when each span's first round began
    int low[traceRows][traceSpans];
    int high[traceRows][traceSpans];
    unsigned char seen[traceRows][traceSpans];
    int minimum[traceRows];
    int maximum[traceRows];
    long long sum[traceRows];
    unsigned answers[traceRows];
    unsigned dropouts[traceRows];
};
extern Trace trace;

void TraceRound(unsigned ms, const int* results, int rows);
void WriteSummary(Output* out);
bool WritePlot(Output* out);
