// The device's protocol machine and its profiles: Model, ParseProfile, LoadProfile and the
// built-in profiles. No I/O beyond reading a profile file.
#include "sim/sim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include "store/profile.h"

namespace sim {

namespace {

// In the paramValues and polling phases this byte can also be a row number; IsHandshake decides
// which of the two it is.
constexpr uint8_t handshakeRequest = 0xD6;
constexpr uint8_t handshakeAnswer = 0xDA;
constexpr uint8_t openName = 0x02;
// Fetches the next byte in three places: the name transfer, the limits and the low half of a
// two-byte item.
constexpr uint8_t nextByte = 0x64;
constexpr uint8_t nextCount = 0x01;
// Value row r is requested as valueBase + r, modulo 256, so 0x2D asks for row 0 and 0x30 for row
// 3.
constexpr uint8_t valueBase = 0x2D;

int CountOf(const std::vector<Param>& list, bool wide) {
    return (int)std::count_if(list.begin(), list.end(), [&](const Param& p) { return p.wide == wide; });
}
int CountOf(const std::vector<Value>& list, bool wide) {
    return (int)std::count_if(list.begin(), list.end(), [&](const Value& v) { return v.wide == wide; });
}
// Limits a count to what one byte can carry: 300 becomes 255, where a plain cast would give 44.
uint8_t Clip255(int n) {
    return (uint8_t)std::min(std::max(n, 0), 255);
}

// Keeps a value within its item's width by saturating: 300 in a one-byte item becomes 255, and a
// negative value becomes 0.
int Clamp(int v, bool wide) {
    return std::min(std::max(v, 0), wide ? 65535 : 255);
}

// The SplitMix64 step: close inputs, such as neighbouring ticks, give unrelated outputs. It has no
// state, so equal inputs give equal results in every run. Changing a constant changes every
// drifting value.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

} // namespace

uint8_t Profile::ParamCount8() const {
    return Clip255(CountOf(params, false));
}
uint8_t Profile::ParamCount16() const {
    return Clip255(CountOf(params, true));
}
uint8_t Profile::ValueCount8() const {
    return Clip255(CountOf(values, false));
}
uint8_t Profile::ValueCount16() const {
    return Clip255(CountOf(values, true));
}

// The returned strings are literals, so the caller never frees them. A value outside the enum
// gives "?".
const char* PhaseName(Phase phase) {
    switch (phase) {
    case Phase::powerOn: return "powerOn";
    case Phase::greeted: return "greeted";
    case Phase::name: return "name";
    case Phase::counts: return "counts";
    case Phase::limits: return "limits";
    case Phase::paramValues: return "paramValues";
    case Phase::polling: return "polling";
    }
    return "?";
}

// Takes the profile by value, puts its rows in protocol order and builds the name and limits
// streams once, so that Answer only has to walk through them with index_. Row numbers used later
// refer to this sorted order, not to the order in which the caller listed the rows.
Model::Model(Profile profile) : profile_(std::move(profile)) {
    // The counts say how many one-byte items come first, so keep them first.
    std::stable_partition(profile_.params.begin(), profile_.params.end(),
                          [](const Param& p) { return !p.wide; });
    std::stable_partition(profile_.values.begin(), profile_.values.end(),
                          [](const Value& v) { return !v.wide; });

    // A negative length means the real size of the name; any other length is used even when it
    // disagrees with the name.
    int length = profile_.nameLength < 0 ? (int)profile_.name.size() : profile_.nameLength;
    nameBytes_.push_back((uint8_t)length);
    // The last test compares the full number with its low byte: a length of 258 is sent as 2, but
    // no units follow. Within 2..30 exactly length units follow, cut from a longer name or filled
    // with zeros: length 5 with "abc" gives 5, a, b, c, 0, 0.
    if ((uint8_t)length >= 2 && (uint8_t)length <= 30 && length == (uint8_t)length) {
        for (int i = 0; i < length; ++i)
            nameBytes_.push_back(i < (int)profile_.name.size() ? (uint8_t)profile_.name[i] : 0);
    }

    int count8 = profile_.ParamCount8();
    int count16 = profile_.ParamCount16();
    // The limits stream has four blocks: one-byte minima, one-byte maxima, two-byte minima,
    // two-byte maxima, each two-byte number high byte first. DefaultProfile gives 0, 1, then 3,
    // 64, then four minima and four maxima, where the first maximum, 2500, goes out as 0x09, 0xC4.
    // That is 20 bytes in all.
    for (int r = 0; r < count8; ++r) limitBytes_.push_back((uint8_t)profile_.params[r].min);
    for (int r = 0; r < count8; ++r) limitBytes_.push_back((uint8_t)profile_.params[r].max);
    for (int r = count8; r < count8 + count16; ++r) {
        limitBytes_.push_back((uint8_t)(profile_.params[r].min >> 8));
        limitBytes_.push_back((uint8_t)profile_.params[r].min);
    }
    for (int r = count8; r < count8 + count16; ++r) {
        limitBytes_.push_back((uint8_t)(profile_.params[r].max >> 8));
        limitBytes_.push_back((uint8_t)profile_.params[r].max);
    }
    // Must come after the sorting, because Reset fills the per-row state in row order.
    Reset(0);
}

// Gives the three per-row vectors one entry for each value row; LiveValue and Item index them
// without a check.
void Model::Reset(double nowMs) {
    phase_ = Phase::powerOn;
    index_ = 0;
    pendingLow_ = -1;
    pendingParamEnd_ = false;
    zeroMs_ = nowMs;
    driftTick_.assign(profile_.values.size(), 0);
    driftValue_.clear();
    for (const Value& v : profile_.values) driftValue_.push_back(v.motion.value);
    readings_.assign(profile_.values.size(), 0);
}

// Unlike Reset it leaves zeroMs_, the drift state and the reading counters alone, which is what
// keeps the live values moving across connections.
void Model::Hangup() {
    phase_ = Phase::powerOn;
    index_ = 0;
    pendingLow_ = -1;
    pendingParamEnd_ = false;
}

// Computes the value from the time since zeroMs_, except for drift, which keeps state between
// calls, and count, which depends on readings_. The row must be a valid index. A silent row gives
// its plain value here; it is Item that refuses to answer it.
int Model::LiveValue(int row, double nowMs) {
    const Value& v = profile_.values[row];
    const Motion& m = v.motion;
    // A time before zeroMs_ counts as 0, so no motion runs backwards from its start.
    double t = std::max(0.0, nowMs - zeroMs_);
    // A period of zero or less becomes 1 ms, which avoids a division by zero below.
    double period = m.periodMs > 0 ? m.periodMs : 1;
    int result = m.value;
    switch (m.kind) {
    case Motion::constant:
    case Motion::silent: break;
    case Motion::triangle: {
        // x is the part of the period that has passed, and up rises from 0 to 1 and falls back.
        // With lo 0, hi 1800 and a period of 6000 ms, both 1500 ms and 4500 ms give 900.
        double x = std::fmod(t, period) / period;
        double up = x < 0.5 ? x * 2 : 2 - x * 2;
        result = m.lo + (int)std::lround((m.hi - m.lo) * up);
        break;
    }
    case Motion::sine:
        result = m.value + (int)std::lround(m.step * std::sin(2 * 3.14159265358979323846 * t / period));
        break;
    case Motion::drift: {
        long long tick = (long long)(t / period);
        // Catches up on every tick since the last call, one step at a time. The value at a given
        // time therefore depends on the seed, the row and the tick numbers, not on how often the
        // row was polled. A time earlier than the last one leaves the value as it is.
        while (driftTick_[row] < tick) {
            ++driftTick_[row];
            // Each step has its own hash input: the seed from bit 40, the row from bit 32 and the
            // tick below, so that rows drift independently of each other.
            uint64_t h =
                Mix(((uint64_t)profile_.seed << 40) ^ ((uint64_t)row << 32) ^ (uint64_t)driftTick_[row]);
            // There are 2 * step + 1 possible moves: a step of 1 gives a span of 3, and h % 3 - 1
            // is -1, 0 or 1. A negative step gives no movement.
            int span = 2 * m.step + 1;
            int step = span > 0 ? (int)(h % (uint64_t)span) - m.step : 0;
            // If hi is below lo, the upper bound becomes lo and the value is held there.
            driftValue_[row] = std::min(std::max(driftValue_[row] + step, m.lo), std::max(m.lo, m.hi));
        }
        result = driftValue_[row];
        break;
    }
    case Motion::count: {
        long long mask = v.wide ? 0xFFFF : 0xFF;
        // Wraps with the mask instead of saturating, hence the return that bypasses Clamp. A
        // one-byte row with value 254 and step 1 reads 254, 255, 0; a negative step wraps the
        // other way, from 0 to 255. The counter moves on in Item, so calling LiveValue alone does
        // not use up a reading.
        return int((m.value + readings_[row] * m.step) & mask);
    }
    }
    return Clamp(result, v.wide);
}

// Gives the first or only byte of a row. For a two-byte row it leaves the low byte in pendingLow_
// for the next call of Answer: 1200 is 0x04B0, so 0x04 is returned and 0xB0 is kept.
std::optional<uint8_t> Model::Item(int row, bool param, double nowMs) {
    bool wide;
    int value;
    if (param) {
        // The width follows from the row number alone, which relies on the one-byte rows being
        // first.
        wide = row >= profile_.ParamCount8();
        value = profile_.params[row].value;
    } else {
        wide = row >= profile_.ValueCount8();
        // Leaves before the reading is counted and before a low byte is set, so a silent row
        // changes nothing here.
        if (profile_.values[row].motion.kind == Motion::silent) return std::nullopt;
        value = LiveValue(row, nowMs);
        ++readings_[row];
    }
    if (!wide) return (uint8_t)value;
    // The low byte is taken now, so that both halves belong to one reading.
    pendingLow_ = value & 0xFF;
    return (uint8_t)(value >> 8);
}

// The byte is a handshake unless it is a valid row number in the current phase. As a parameter row
// it is 214, so it needs at least 215 rows to be one; as a value row it is 0xD6 - 0x2D = 169, so
// it needs at least 170.
bool Model::IsHandshake(uint8_t request) const {
    if (request != handshakeRequest) return false;
    if (phase_ == Phase::paramValues)
        return request >= (int)(uint8_t)(profile_.ParamCount8() + profile_.ParamCount16());
    if (phase_ == Phase::polling)
        return (uint8_t)(request - valueBase) >=
               (int)(uint8_t)(profile_.ValueCount8() + profile_.ValueCount16());
    return true;
}

// Handles one request: first the handshake, then the rules of the current phase. It calls itself
// where a request ends one phase and belongs to the next; the phase is changed before that call,
// so it goes only one level deep.
std::optional<uint8_t> Model::Answer(uint8_t request, double nowMs) {
    // The totals wrap at 256, as a one-byte sum does: 200 + 100 rows count as 44.
    int paramTotal = (uint8_t)(profile_.ParamCount8() + profile_.ParamCount16());
    int valueTotal = (uint8_t)(profile_.ValueCount8() + profile_.ValueCount16());
    // The owed low byte is taken out before anything else, so only the request directly after the
    // high byte can fetch it. Any other request drops it.
    int low = pendingLow_;
    bool endsParams = pendingParamEnd_;
    pendingLow_ = -1;
    pendingParamEnd_ = false;

    // Without parameters the values phase is skipped, since it ends with the answer to the last
    // row and there would be none.
    auto enterParamValues = [&] {
        index_ = 0;
        phase_ = paramTotal > 0 ? Phase::paramValues : Phase::polling;
    };
    auto enterCounts = [&] {
        phase_ = Phase::counts;
        index_ = 0;
    };

    if (IsHandshake(request)) {
        phase_ = Phase::greeted;
        index_ = 0;
        return handshakeAnswer;
    }
    switch (phase_) {
    case Phase::powerOn: return std::nullopt;
    case Phase::greeted:
    case Phase::name:
        // Also accepted while the name transfer is running, which then starts again from the
        // length byte.
        if (request == openName) {
            phase_ = Phase::name;
            index_ = 0;
            return profile_.openAnswer;
        }
        if (request == nextCount) {
            enterCounts();
            // Answers the same byte again in the counts phase, so this request already gets the
            // first count.
            return Answer(request, nowMs);
        }
        if (phase_ == Phase::name && request == nextByte) {
            // The index stays in range because the length byte is always there and the phase ends
            // as soon as the last byte is taken.
            uint8_t b = nameBytes_[index_++];
            if (index_ >= nameBytes_.size()) enterCounts();
            return b;
        }
        return std::nullopt;
    case Phase::counts: {
        if (request != nextCount) return std::nullopt;
        const uint8_t counts[] = {profile_.ParamCount8(), profile_.ParamCount16(), profile_.ValueCount8(),
                                  profile_.ValueCount16()};
        // The first four requests use index_ 0 to 3; the fifth finds 4 and falls through to the
        // change of phase.
        if (index_ < 4) return counts[index_++];
        index_ = 0;
        // The limits stream is empty only without parameters; entering the limits phase then would
        // read past its end.
        if (limitBytes_.empty())
            enterParamValues();
        else
            phase_ = Phase::limits;
        return profile_.fifthCount;
    }
    case Phase::limits: {
        if (request != nextByte) return std::nullopt;
        uint8_t b = limitBytes_[index_++];
        if (index_ >= limitBytes_.size()) enterParamValues();
        return b;
    }
    case Phase::paramValues: {
        // Comes before the row test because 0x64 is also row 100. It means the low byte only while
        // one is owed.
        if (low >= 0 && request == nextByte) {
            if (endsParams) phase_ = Phase::polling;
            return (uint8_t)low;
        }
        if (request < paramTotal) {
            std::optional<uint8_t> answer = Item(request, true, nowMs);
            // Only the last row ends the phase, whether or not the others were read. If that row
            // is two bytes wide, the change waits for its low byte; if another request comes in
            // between, the phase stays until the last row is read again or a value row is
            // requested.
            if (request == paramTotal - 1) {
                if (pendingLow_ >= 0)
                    pendingParamEnd_ = true;
                else
                    phase_ = Phase::polling;
            }
            return answer;
        }
        // Reached only by bytes that are no parameter row. With 6 parameters 0x2D is value row 0,
        // but with more than 45 it would be a parameter row.
        if ((uint8_t)(request - valueBase) < valueTotal) {
            phase_ = Phase::polling;
            return Answer(request, nowMs);
        }
        return std::nullopt;
    }
    case Phase::polling: {
        if (low >= 0 && request == nextByte) return (uint8_t)low;
        // The cast wraps requests below 0x2D to 211..255, so they match no row in a table of up to
        // 211 values.
        int row = (uint8_t)(request - valueBase);
        if (row < valueTotal) return Item(row, false, nowMs);
        return std::nullopt;
    }
    }
    return std::nullopt;
}

// Repeats the sequence that the Model constructor and Answer implement, so a change to the
// protocol there must be made here too. DefaultProfile gives 3 + 17 + 5 + 20 + 10 = 55 requests,
// then 6 for each polling round.
std::vector<uint8_t> ProtocolRequests(const Profile& profile, int pollRounds) {
    std::vector<uint8_t> r = {handshakeRequest, openName, nextByte};
    int length = profile.nameLength < 0 ? (int)profile.name.size() : profile.nameLength;
    // The same condition as in the Model constructor; if they differed, the list would ask for
    // units the device does not send.
    if ((uint8_t)length >= 2 && (uint8_t)length <= 30 && length == (uint8_t)length)
        r.insert(r.end(), length, nextByte);
    r.insert(r.end(), 5, nextCount);
    int p8 = profile.ParamCount8(), p16 = profile.ParamCount16();
    int v8 = profile.ValueCount8(), v16 = profile.ValueCount16();
    // A minimum and a maximum for each parameter: two bytes for a narrow one, four for a wide one.
    r.insert(r.end(), 2 * p8 + 4 * p16, nextByte);
    for (int row = 0; row < (uint8_t)(p8 + p16); ++row) {
        r.push_back((uint8_t)row);
        if (row >= p8) r.push_back(nextByte);
    }
    for (int round = 0; round < pollRounds; ++round) {
        for (int row = 0; row < (uint8_t)(v8 + v16); ++row) {
            r.push_back((uint8_t)(valueBase + row));
            if (row >= v8) r.push_back(nextByte);
        }
    }
    return r;
}

// ---- profiles in code ----

Profile DefaultProfile() {
    Profile p;
    p.name = "LX-40 Linearachse";
    p.seed = 40;
    p.params = {
        {"Modus", false, 0, 3, 1},
        {"Mikroschritt", false, 1, 64, 16},
        {"Hub", true, 0, 2500, 1800},
        {"Tempo", true, 10, 3000, 1200},
        {"Beschleunigung", true, 50, 20000, 4000},
        {"Ruhestrom", true, 100, 2000, 600},
    };
    // The fields are kind, value, lo, hi, step, periodMs: this one starts at 24 and moves by at
    // most 1 every two seconds within 18..70.
    Motion temperature{Motion::drift, 24, 18, 70, 1, 2000};
    Motion position{Motion::triangle, 0, 0, 1800, 0, 6000};
    Motion current{Motion::sine, 900, 0, 0, 250, 3000};
    p.values = {
        {"Temperatur", false, temperature},
        {"Zustand", false, Motion{Motion::constant, 1, 0, 0, 0, 1000}},
        {"Position", true, position},
        {"Strom", true, current},
    };
    return p;
}

Profile SecondProfile() {
    Profile p;
    // The hex escape ends at Q, which is no hex digit, so the name is 11 bytes long and its first
    // byte is 9.
    p.name = "\x09QZ-7 Tisch";
    p.seed = 7;
    p.params = {
        {"Hub", true, 0, 800, 400},
        {"Tempo", true, 5, 1500, 750},
    };
    p.values = {
        {"Temperatur", false, Motion{Motion::drift, 30, 20, 60, 1, 1000}},
        {"Position", true, Motion{Motion::triangle, 0, 0, 400, 0, 4000}},
    };
    return p;
}

// Wide rows go on with the numbering of the narrow ones. The mask can leave the maximum below the
// minimum: narrow row 255 has min 255, max 0 and value 1.
Profile ShapedProfile(const std::string& name, int paramCount8, int paramCount16, int valueCount8,
                      int valueCount16) {
    Profile p;
    p.name = name;
    for (int r = 0; r < paramCount8 + paramCount16; ++r) {
        bool wide = r >= paramCount8;
        int mask = wide ? 0xFFFF : 0xFF;
        p.params.push_back({"", wide, r & mask, (r + 1) & mask, (r + 2) & mask});
    }
    for (int r = 0; r < valueCount8 + valueCount16; ++r) {
        bool wide = r >= valueCount8;
        p.values.push_back(
            {"", wide, Motion{Motion::constant, (0x10 + r) & (wide ? 0xFFFF : 0xFF), 0, 0, 0, 1000}});
    }
    return p;
}

// ---- the text format, read by the program's own reader (store/profile) ----

namespace {

// A label is stored as an offset and a byte count into the record's shared text, so no terminator
// is needed.
std::string Text(const ProfileRecord& record, int at, int bytes) {
    return std::string(record.text + at, size_t(bytes));
}

Profile FromRecord(const ProfileRecord& record) {
    Profile p;
    // The explicit length keeps zero bytes inside the name.
    p.name.assign(reinterpret_cast<const char*>(record.name), size_t(record.nameUnits));
    p.nameLength = record.nameLength;
    p.openAnswer = uint8_t(record.openAnswer);
    p.fifthCount = uint8_t(record.fifthCount);
    p.seed = record.seed;
    for (int i = 0; i < record.parameterCount; ++i) {
        const ProfileParameter& q = record.parameters[i];
        p.params.push_back({Text(record, q.label, q.labelBytes), q.wide, q.min, q.max, q.value});
    }
    // Indexed by the record's kind number, so the order must match the reader's numbering.
    static const Motion::Kind kinds[] = {Motion::constant, Motion::triangle, Motion::sine,
                                         Motion::drift,    Motion::count,    Motion::silent};
    for (int i = 0; i < record.valueCount; ++i) {
        const ProfileValue& v = record.values[i];
        p.values.push_back({Text(record, v.label, v.labelBytes), v.wide,
                            Motion{kinds[v.kind], v.value, v.lo, v.hi, v.step, v.periodMs}});
    }
    return p;
}

} // namespace

namespace {

// A quoted text of the format: \\, \" and \xNN for every byte that is no printable ASCII.
std::string Quoted(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        char hex[8];
        // The escape has two digits for every byte, so it fits easily: 9 becomes \x09.
        snprintf(hex, sizeof hex, "\\x%02X", c);
        out += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : (c < 32 || c > 126) ? hex : std::string(1, char(c));
    }
    return out + "\"";
}

} // namespace

// " key N" for each pair.
static std::string Numbers(std::initializer_list<std::pair<const char*, long long>> pairs) {
    std::string out;
    for (const auto& [key, number] : pairs) out += std::string(" ") + key + " " + std::to_string(number);
    return out;
}

// Writes only the numbers a motion's kind uses, so a constant's lo, hi, step and period are left
// out. Top-level fields are compared with a default Profile, so a changed default in sim.h also
// changes which lines appear.
std::string ProfileText(const Profile& p) {
    const Profile defaults;
    std::string text = "name " + Quoted(p.name) + "\n";
    if (p.nameLength != defaults.nameLength) text += "namelength " + std::to_string(p.nameLength) + "\n";
    if (p.openAnswer != defaults.openAnswer) text += "open " + std::to_string(p.openAnswer) + "\n";
    if (p.fifthCount != defaults.fifthCount) text += "fifth " + std::to_string(p.fifthCount) + "\n";
    if (p.seed != defaults.seed) text += "seed " + std::to_string(p.seed) + "\n";
    for (const Param& q : p.params)
        text += std::string(q.wide ? "param16 " : "param8 ") + Quoted(q.label) +
                Numbers({{"min", q.min}, {"max", q.max}, {"value", q.value}}) + "\n";
    for (const Value& v : p.values) {
        const Motion& m = v.motion;
        text += std::string(v.wide ? "value16 " : "value8 ") + Quoted(v.label);
        switch (m.kind) {
        case Motion::constant: text += " const " + std::to_string(m.value); break;
        case Motion::triangle:
            text += " triangle" + Numbers({{"lo", m.lo}, {"hi", m.hi}, {"period", m.periodMs}});
            break;
        case Motion::sine:
            text += " sine" + Numbers({{"value", m.value}, {"step", m.step}, {"period", m.periodMs}});
            break;
        case Motion::drift:
            text += " drift" + Numbers({{"value", m.value},
                                        {"lo", m.lo},
                                        {"hi", m.hi},
                                        {"step", m.step},
                                        {"period", m.periodMs}});
            break;
        case Motion::count: text += " count" + Numbers({{"value", m.value}, {"step", m.step}}); break;
        case Motion::silent: text += " silent"; break;
        }
        text += "\n";
    }
    return text;
}

// Feeds the text to the reader line by line, then lets it check the whole. The result is built in
// a separate record, so out stays untouched on failure.
bool ParseProfile(const std::string& text, Profile& out, std::string* error) {
    auto record = std::make_unique<ProfileRecord>();
    BeginProfile(record.get());
    char why[profileWhyBytes] = "";
    int lineNo = 0;
    size_t start = 0;
    bool ok = true;
    // The <= passes on a last line without a newline and also the empty line after a final
    // newline; an empty text counts as one empty line.
    while (ok && start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        ++lineNo;
        ok = ParseProfileLine(record.get(), text.data() + start, int(end - start), why, sizeof why);
        start = end + 1;
    }
    if (ok) {
        lineNo = 0;
        ok = EndProfile(record.get(), why, sizeof why);
    }
    if (!ok) {
        if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    }
    out = FromRecord(*record);
    return true;
}

// Leaves out unchanged on failure, as ParseProfile does.
bool LoadProfile(const std::string& path, Profile& out, std::string* error) {
    wchar_t wide[MAX_PATH];
    // The -1 converts the terminator as well. A result of 0 means the path is invalid or does not
    // fit into MAX_PATH units; the file is then not tried, and the error reads "cannot open".
    int units = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH);
    auto record = std::make_unique<ProfileRecord>();
    int lineNo = 0;
    DWORD systemError = 0;
    char why[profileWhyBytes] = "";
    if (units <= 0 || !LoadProfileFile(wide, record.get(), &lineNo, &systemError, why, sizeof why)) {
        if (error) {
            if (units <= 0 || systemError)
                *error = "cannot open " + path;
            else
                *error = path + ": line " + std::to_string(lineNo) + ": " + why;
        }
        return false;
    }
    out = FromRecord(*record);
    return true;
}

} // namespace sim
