// The read-out's command line split into its arguments. Main thread only.
#include "arguments.h"

// Walks the line in two stages: first past the program's own name, where a quote only toggles
// grouping, then argument by argument, copying into text with quotes and escapes resolved. The
// pointers in arguments point into text, so text must outlive them.
int SplitCommandLine(const wchar_t* line, wchar_t* text, int units, const wchar_t** arguments, int room) {
    // No argument is longer than its text, and each terminator takes a blank's or the end's place.
    int length = 0;
    while (line[length]) ++length;
    if (length >= units - 1) return lineTooLong;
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
        if (count == room) return tooManyArguments;
        arguments[count++] = text + used;
        quoted = false;
        while (*at && (quoted || (*at != L' ' && *at != L'\t'))) {
            int slashes = 0;
            while (at[slashes] == L'\\') ++slashes;
            if (at[slashes] == L'"') {
                // Two backslashes before a quote make one, and an odd one left over makes the
                // quote a plain character: three backslashes and a quote give one backslash and a
                // quote.
                for (int i = 0; i < slashes / 2; ++i) text[used++] = L'\\';
                if (slashes % 2) {
                    text[used++] = L'"';
                } else if (quoted && at[slashes + 1] == L'"') {
                    // Inside quotes a doubled quote gives one quote, and the grouping goes on.
                    text[used++] = L'"';
                    ++at;
                } else {
                    quoted = !quoted;
                }
                at += slashes + 1;
            } else if (slashes) {
                for (int i = 0; i < slashes; ++i) text[used++] = L'\\';
                at += slashes;
            } else {
                text[used++] = *at++;
            }
        }
        text[used++] = 0;
    }
}
