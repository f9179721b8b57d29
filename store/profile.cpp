// The profile format's reader: one statement a line, words separated by blanks, quoted texts with
// \\, \" and \xNN, # to the end of the line a comment. Everything on the stack or in the caller's
// record.
#include "profile.h"

namespace {

const int wordRoom = 64;

// text points into the text buffer of the Words that holds this word and has no terminator after
// it, so bytes is the only measure of its end. The pointers tie a word to that one Words: a copied
// Words would still point into the first.
struct Word {
    const char* text;
    int bytes;
    bool quoted;
};

struct Words {
    int count;
    Word word[wordRoom];
    // One line's worth is enough, because each byte stored here uses up at least one byte of the
    // line: a plain byte one, \" two, \x41 four.
    char text[profileLineBytes]; // the words without their quotes and escapes
};

// Puts the reason into why, cut to fit; false, for the failure it explains.
bool Say(char* why, int room, const char* a, const char* b = "", int bBytes = -1, const char* c = "") {
    int at = 0;
    const char* parts[3] = {a, b, c};
    for (int p = 0; p < 3; ++p) {
        // Only b can carry a length. It is the part that quotes a word of the line, and words have
        // no terminator; -1 means run to the terminating 0, as for a and c.
        int bytes = p == 1 ? bBytes : -1;
        for (int i = 0; (bytes < 0 ? parts[p][i] != 0 : i < bytes) && at < room - 1; ++i)
            why[at++] = parts[p][i];
    }
    // The loop stops at room - 1, so this index is inside the buffer for a room of 1 or more; with
    // a room of 0 nothing is written at all.
    if (room > 0) why[at] = 0;
    return false;
}

bool IsBlank(char c) {
    // The carriage return counts as a blank because LoadProfileFile cuts lines at \n only; without
    // it a CR LF file would leave a stray byte on the last word of a line.
    return c == ' ' || c == '\t' || c == '\r';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies the words of line into out without checking the room there, so the caller must first make
// sure that bytes is at most profileLineBytes. An empty line, or one with only a comment, succeeds
// with a count of 0. A quote opens a text only at the start of a word: ab"c is one bare word,
// while "a"b is two words, since the closing quote ends the first without a blank.
bool SplitWords(const char* line, int bytes, Words* out, char* why, int room) {
    out->count = 0;
    int used = 0;
    int i = 0;
    while (i < bytes) {
        char c = line[i];
        if (IsBlank(c)) {
            ++i;
            continue;
        }
        if (c == '#') break;
        if (out->count == wordRoom) return Say(why, room, "too many words");
        Word* word = &out->word[out->count++];
        word->text = out->text + used;
        word->quoted = c == '"';
        if (word->quoted) {
            ++i;
            bool closed = false;
            while (i < bytes) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d != '\\') {
                    out->text[used++] = d;
                    continue;
                }
                // A backslash as the last byte of the line leaves closed false, so it is reported
                // as an unterminated string.
                if (i >= bytes) break;
                char e = line[i++];
                if (e == 'x') {
                    // Takes one or two digits and no more: \x414 gives the byte 0x41 and then the
                    // character 4, and \x4g gives the byte 4 and then g.
                    int v = 0, digits = 0;
                    while (digits < 2 && i < bytes && HexDigit(line[i]) >= 0)
                        v = v * 16 + HexDigit(line[i++]), ++digits;
                    if (digits == 0) return Say(why, room, "\\x needs hex digits");
                    out->text[used++] = char(v);
                } else if (e == '\\' || e == '"') {
                    out->text[used++] = e;
                } else {
                    char escape[2] = {e, 0};
                    return Say(why, room, "unknown escape \\", escape);
                }
            }
            if (!closed) return Say(why, room, "unterminated string");
        } else {
            while (i < bytes && !IsBlank(line[i]) && line[i] != '#') out->text[used++] = line[i++];
        }
        // Measured by distance, so a 0 byte written as \x00 stays part of the word and does not
        // end it.
        word->bytes = int(out->text + used - word->text);
    }
    return true;
}

bool Is(const Word& word, const char* text) {
    int i = 0;
    for (; i < word.bytes; ++i)
        if (text[i] != word.text[i]) return false;
    // The text must end where the word does, or mi would match min. Whether the word was quoted
    // makes no difference here.
    return text[i] == 0;
}

// Decimal (leading zeros too: a person writes 090 for 90) or 0x hex, with a sign, within a
// million either way.
bool Number(const Word& word, int* out) {
    // A quoted word is never a number, even when it holds nothing but digits.
    if (word.quoted || word.bytes == 0) return false;
    int i = 0;
    bool negative = word.text[0] == '-';
    if (word.text[0] == '-' || word.text[0] == '+') ++i;
    int base = 10;
    // Setting bit 0x20 folds X to x. The prefix is looked for after the sign, so -0x10 is -16.
    if (i + 1 < word.bytes && word.text[i] == '0' && (word.text[i + 1] | 0x20) == 'x') {
        base = 16;
        i += 2;
    }
    // Refuses a sign or a prefix with no digit after it, such as - or 0x.
    if (i == word.bytes) return false;
    long long value = 0;
    for (; i < word.bytes; ++i) {
        int digit = HexDigit(word.text[i]);
        if (digit < 0 || digit >= base) return false;
        value = value * base + digit;
        // Tested after each digit, so value is at most 1000000 when the next one is added and
        // cannot overflow, however long the word is.
        if (value > 1000000) return false;
    }
    *out = int(negative ? -value : value);
    return true;
}

// Appends the label and a terminating 0 to the record's shared text and returns its offset and
// length. Callers do this as their last check, so a line refused for another reason uses up none
// of the room.
bool KeepText(ProfileRecord* profile, const Word& word, int* at, int* bytes, char* why, int room) {
    if (word.bytes + 1 > profileTextBytes - profile->textUsed)
        return Say(why, room, "the labels are too long in all");
    *at = profile->textUsed;
    *bytes = word.bytes;
    for (int i = 0; i < word.bytes; ++i) profile->text[profile->textUsed++] = word.text[i];
    profile->text[profile->textUsed++] = 0;
    return true;
}

// The one-byte items come first: the counts the device sends say how many lead.
bool InOrder(bool lastWide, bool wide, const char* items, char* why, int room) {
    // Only a one-byte item after a two-byte one is refused. Looking at the last item is enough,
    // since every earlier one passed the same test when it was added.
    if (!lastWide || wide) return true;
    return Say(why, room, "one-byte ", items, -1, " must come before the two-byte ones");
}

bool ParseParameter(ProfileRecord* profile, const Words& w, char* why, int room) {
    if (w.count < 2) return Say(why, room, "param needs a label");
    // The keyword and the label are two words and the rest must pair up: param8 Modus min 0 max 3
    // has six words, which leaves four, or two pairs.
    if ((w.count - 2) % 2 != 0) return Say(why, room, "param: expected pairs of key and number");
    // Keeps the index inside the table. The message holds true at this point: with 510 items
    // stored, a 511th must bring one of the two widths above 255.
    if (profile->parameterCount == profileItems) return Say(why, room, "more than 255 items of one width");
    // The item is built here and stored only once everything has passed, so a refused line adds no
    // parameter. A key left out stays 0, and of a repeated key the last number counts.
    ProfileParameter p = {};
    p.wide = Is(w.word[0], "param16");
    for (int i = 2; i + 1 < w.count; i += 2) {
        int n = 0;
        const Word& figure = w.word[i + 1];
        if (!Number(figure, &n)) return Say(why, room, "not a number: ", figure.text, figure.bytes);
        if (n < 0 || n > (p.wide ? 65535 : 255))
            return Say(why, room, "out of range for the item: ", figure.text, figure.bytes);
        if (Is(w.word[i], "min"))
            p.min = n;
        else if (Is(w.word[i], "max"))
            p.max = n;
        else if (Is(w.word[i], "value"))
            p.value = n;
        else {
            return Say(why, room, "unknown param key ", w.word[i].text, w.word[i].bytes);
        }
    }
    bool lastWide = profile->parameterCount > 0 && profile->parameters[profile->parameterCount - 1].wide;
    if (!InOrder(lastWide, p.wide, "parameters", why, room)) return false;
    if (!KeepText(profile, w.word[1], &p.label, &p.labelBytes, why, room)) return false;
    profile->parameters[profile->parameterCount++] = p;
    return true;
}

bool ParseValue(ProfileRecord* profile, const Words& w, char* why, int room) {
    if (w.count < 3) return Say(why, room, "value needs a label and a motion");
    if (profile->valueCount == profileItems) return Say(why, room, "more than 255 items of one width");
    ProfileValue v = {};
    v.wide = Is(w.word[0], "value16");
    v.periodMs = 1000;
    // The position in this list is cast to ProfileMotionKind below, so the order must match the
    // enum, and a new kind also needs the 6 in the loop and the test raised.
    static const char* const kinds[] = {"const", "triangle", "sine", "drift", "count", "silent"};
    int kind = 0;
    while (kind < 6 && !Is(w.word[2], kinds[kind])) ++kind;
    if (kind == 6)
        return Say(why, room, "unknown motion ", w.word[2].text, w.word[2].bytes,
                   " (const, triangle, sine, drift, count, silent)");
    v.kind = ProfileMotionKind(kind);
    int i = 3;
    // The short form, as in const 900, is taken only when the number is the last of exactly four
    // words. const value 900 has five and goes through the pairs below.
    if (v.kind == motionConstant && w.count == 4) {
        if (!Number(w.word[3], &v.value))
            return Say(why, room, "not a number: ", w.word[3].text, w.word[3].bytes);
        i = 4;
    }
    if ((w.count - i) % 2 != 0) return Say(why, room, "value: expected pairs of key and number");
    for (; i + 1 < w.count; i += 2) {
        int n = 0;
        const Word& key = w.word[i];
        const Word& figure = w.word[i + 1];
        if (!Number(figure, &n)) return Say(why, room, "not a number: ", figure.text, figure.bytes);
        if (Is(key, "value"))
            v.value = n;
        else if (Is(key, "lo"))
            v.lo = n;
        else if (Is(key, "hi"))
            v.hi = n;
        else if (Is(key, "step"))
            v.step = n;
        else if (Is(key, "period")) {
            if (n <= 0) return Say(why, room, "period must be positive");
            v.periodMs = n;
        } else {
            return Say(why, room, "unknown value key ", key.text, key.bytes);
        }
    }
    bool lastWide = profile->valueCount > 0 && profile->values[profile->valueCount - 1].wide;
    if (!InOrder(lastWide, v.wide, "values", why, room)) return false;
    if (!KeepText(profile, w.word[1], &v.label, &v.labelBytes, why, room)) return false;
    profile->values[profile->valueCount++] = v;
    return true;
}

// Counts the items of one width in one table; the comparison adds 1 for a match and 0 otherwise.
int CountOf(const ProfileRecord* profile, bool values, bool wide) {
    int count = 0;
    int total = values ? profile->valueCount : profile->parameterCount;
    for (int i = 0; i < total; ++i)
        count += (values ? profile->values[i].wide : profile->parameters[i].wide) == wide;
    return count;
}

} // namespace

// Must run before the first ParseProfileLine, which appends at these counts. The tables and texts
// keep their old bytes; with the counts at 0 they are no longer part of the profile.
void BeginProfile(ProfileRecord* profile) {
    profile->named = false;
    profile->nameUnits = 0;
    profile->nameLength = -1;
    profile->openAnswer = 0x06;
    profile->fifthCount = 0;
    profile->seed = 1;
    profile->parameterCount = 0;
    profile->valueCount = 0;
    profile->textUsed = 0;
}

bool ParseProfileLine(ProfileRecord* profile, const char* line, int bytes, char* why, int whyRoom) {
    if (bytes > profileLineBytes) return Say(why, whyRoom, "the line is too long");
    Words w;
    if (!SplitWords(line, bytes, &w, why, whyRoom)) return false;
    if (w.count == 0) return true;
    const Word& key = w.word[0];
    int n = 0;
    if (Is(key, "name")) {
        if (w.count != 2) return Say(why, whyRoom, "name needs one (quoted) text");
        if (w.word[1].bytes > 255) return Say(why, whyRoom, "the name is longer than 255 units");
        for (int i = 0; i < w.word[1].bytes; ++i) profile->name[i] = (unsigned char)w.word[1].text[i];
        profile->nameUnits = w.word[1].bytes;
        // A flag of its own, because name "" is accepted and leaves nameUnits at 0.
        profile->named = true;
    } else if (Is(key, "namelength") || Is(key, "open") || Is(key, "fifth") || Is(key, "seed")) {
        if (w.count != 2 || !Number(w.word[1], &n))
            return Say(why, whyRoom, "", key.text, key.bytes, " needs one number");
        // Handled before the 0..255 test, since a seed may be any number that Number accepts; a
        // negative one wraps, so -1 becomes 4294967295.
        if (Is(key, "seed")) {
            profile->seed = unsigned(n);
            return true;
        }
        if (n < 0 || n > 255) return Say(why, whyRoom, "", key.text, key.bytes, " must be 0..255");
        if (Is(key, "namelength")) profile->nameLength = n;
        if (Is(key, "open")) profile->openAnswer = n;
        if (Is(key, "fifth")) profile->fifthCount = n;
    } else if (Is(key, "param8") || Is(key, "param16")) {
        return ParseParameter(profile, w, why, whyRoom);
    } else if (Is(key, "value8") || Is(key, "value16")) {
        return ParseValue(profile, w, why, whyRoom);
    } else {
        return Say(why, whyRoom, "unknown keyword ", key.text, key.bytes);
    }
    return true;
}

bool EndProfile(ProfileRecord* profile, char* why, int whyRoom) {
    if (!profile->named) return Say(why, whyRoom, "no name");
    // The parsers limit only the total of a table, so 300 one-byte parameters get as far as this
    // and are refused here.
    if (CountOf(profile, false, false) > 255 || CountOf(profile, false, true) > 255 ||
        CountOf(profile, true, false) > 255 || CountOf(profile, true, true) > 255) {
        return Say(why, whyRoom, "more than 255 items of one width");
    }
    return true;
}

bool LoadProfileFile(const wchar_t* path, ProfileRecord* profile, int* lineNumber, DWORD* error, char* why,
                     int whyRoom) {
    *lineNumber = 0;
    *error = 0;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return Say(why, whyRoom, "cannot be opened");
    }
    // Done only after the file is open, so a path that cannot be opened leaves the caller's record
    // as it was.
    BeginProfile(profile);
    char line[profileLineBytes];
    int length = 0;
    bool ok = true;
    bool ended = false;
    bool first = true;
    while (ok && !ended) {
        char chunk[4096];
        DWORD got = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
            *error = GetLastError();
            Say(why, whyRoom, "cannot be read");
            ok = false;
            break;
        }
        // A read of 0 bytes is the end of the file. The loop below still runs once then, with i
        // equal to got, and parses whatever follows the last \n.
        ended = got == 0;
        // A text editor's byte-order mark is no part of the first line.
        DWORD start =
            first && got >= 3 && chunk[0] == '\xEF' && chunk[1] == '\xBB' && chunk[2] == '\xBF' ? 3 : 0;
        first = false;
        for (DWORD i = start; ok && i <= got; ++i) {
            bool end = i == got ? ended : chunk[i] == '\n';
            // The chunk ran out in the middle of a line: what is in line stays there and the next
            // chunk continues it. With ab\ncd in one chunk, ab is parsed at once and cd only when
            // the final empty read ends it.
            if (i == got && !end) break;
            if (!end) {
                if (length == profileLineBytes) {
                    ++*lineNumber;
                    Say(why, whyRoom, "the line is too long");
                    ok = false;
                    break;
                }
                line[length++] = chunk[i];
                continue;
            }
            ++*lineNumber;
            ok = ParseProfileLine(profile, line, length, why, whyRoom);
            length = 0;
        }
    }
    // The handle is closed on every way out of the loop; a failure to close is reported only when
    // there is no earlier one, whose reason would otherwise be overwritten.
    if (!CloseHandle(file) && ok) {
        *error = GetLastError();
        Say(why, whyRoom, "cannot be read");
        ok = false;
    }
    if (ok) {
        *lineNumber = 0;
        ok = EndProfile(profile, why, whyRoom);
    }
    return ok;
}
