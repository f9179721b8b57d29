// The simulated controller's protocol machine and profiles, without any I/O.
#include "sim/sim.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <windows.h>

namespace {

// One request and the answer it must get (-1: none).
struct Step {
    uint8_t request;
    // Wider than a byte, so -1 cannot collide with a real answer: 0xFF compares as 255.
    int answer;
};

// The steps run in order on one model built from the profile, so what a step gets depends on the
// phase the earlier ones left behind.
struct SequenceCase {
    const char* what;
    sim::Profile profile;
    std::vector<Step> steps;
};

// Works on its own copy of the profile. The name length need not be set as well: the case that
// uses this expects 10 for its ten units.
sim::Profile Named(sim::Profile p, const std::string& name) {
    p.name = name;
    return p;
}

sim::Profile WideValue(int value) {
    // The only row is a two-byte value row, so polling it takes two requests, one for each byte.
    sim::Profile p = sim::ShapedProfile("AB", 0, 0, 0, 1);
    p.values[0].motion.value = value;
    return p;
}

// Handshake, name "AB", the counts of a shaped profile and the fifth answer.
std::vector<Step> Opening(int p8, int p16, int v8, int v16) {
    // The length answer is fixed at 2 and the last answer at 0, so this fits only profiles named
    // "AB" whose fifth count was left at zero.
    return {{0xD6, 0xDA}, {0x02, 0x06}, {0x64, 2},  {0x64, 'A'}, {0x64, 'B'},
            {0x01, p8},   {0x01, p16},  {0x01, v8}, {0x01, v16}, {0x01, 0}};
}

// Takes the first list by value, so appending changes only the copy.
std::vector<Step> Join(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Sequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(Sequence, AnswersAsTheProtocolDemands) {
    const SequenceCase& c = GetParam();
    sim::Model model(c.profile);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        // The time is 0 for every step, so moving values stand still and the expected bytes can be
        // constants.
        std::optional<uint8_t> got = model.Answer(c.steps[i].request, 0);
        int answer = got ? *got : -1;
        // A mismatch does not end the test, so one run shows every wrong step. The phase printed
        // is the one reached after the request, not the one it arrived in.
        EXPECT_EQ(answer, c.steps[i].answer)
            << c.what << ": step " << i << ", request 0x" << std::hex << (int)c.steps[i].request << ", phase "
            << sim::PhaseName(model.phase());
    }
}

std::vector<SequenceCase> SequenceCases() {
    // The order matters for the first entry: ProtocolRequestsAreTheProgramsSequence takes element
    // 0 and compares its requests with a generated sequence of two polling rounds.
    std::vector<SequenceCase> cases;
    // Shaped profile: param row r has min r, max r + 1, value r + 2; value row r is 0x10 + r.
    cases.push_back({"counts 3 and 2 with 1 and 1", sim::ShapedProfile("AB", 3, 2, 1, 1),
                     Join(Opening(3, 2, 1, 1), {
                                                   // one-byte minimums, maximums
                                                   {0x64, 0},
                                                   {0x64, 1},
                                                   {0x64, 2},
                                                   {0x64, 1},
                                                   {0x64, 2},
                                                   {0x64, 3},
                                                   // two-byte minimums, maximums, high byte first
                                                   {0x64, 0},
                                                   {0x64, 3},
                                                   {0x64, 0},
                                                   {0x64, 4},
                                                   {0x64, 0},
                                                   {0x64, 4},
                                                   {0x64, 0},
                                                   {0x64, 5},
                                                   // current values: rows 0..2 one byte, 3 and 4 two
                                                   {0x00, 2},
                                                   {0x01, 3},
                                                   {0x02, 4},
                                                   {0x03, 0},
                                                   {0x64, 5},
                                                   {0x04, 0},
                                                   {0x64, 6},
                                                   // polling, twice round
                                                   {0x2D, 0x10},
                                                   {0x2E, 0},
                                                   {0x64, 0x11},
                                                   {0x2D, 0x10},
                                                   {0x2E, 0},
                                                   {0x64, 0x11},
                                               })});
    // 256 is 0x0100. The row's own request, 0x2D for row 0, fetches the high byte, and the 0x64
    // after it the low byte. Swapped bytes would give 0x00 then 0x01.
    cases.push_back({"a two-byte value 256 answers 0x01 then 0x00", WideValue(256),
                     Join(Opening(0, 0, 0, 1), {{0x2D, 0x01}, {0x64, 0x00}, {0x2D, 0x01}, {0x64, 0x00}})});
    // The literal is split after \x05 because a C++ hex escape takes every hex digit that follows,
    // and A to F are such digits. The length answer is 10, for the 5 and the nine letters, and the
    // 5 is then sent like any other unit.
    cases.push_back({"a name whose first unit is 5",
                     Named(sim::ShapedProfile("", 0, 0, 0, 0), "\x05"
                                                               "ABCDEFGHI"),
                     {{0xD6, 0xDA},
                      {0x02, 0x06},
                      {0x64, 10},
                      {0x64, 5},
                      {0x64, 'A'},
                      {0x64, 'B'},
                      {0x64, 'C'},
                      {0x64, 'D'},
                      {0x64, 'E'},
                      {0x64, 'F'},
                      {0x64, 'G'},
                      {0x64, 'H'},
                      {0x64, 'I'},
                      {0x01, 0}}});
    // One one-byte parameter makes the first count 1, so the final 0x01 shows that the counts
    // begin straight after the length. The 0x64 before it stays unanswered and does not move the
    // model on.
    sim::Profile oneUnit = sim::ShapedProfile("A", 1, 0, 0, 0);
    cases.push_back({"a name length of 1 sends no units: the next 0x64 is no name unit",
                     oneUnit,
                     {{0xD6, 0xDA}, {0x02, 0x06}, {0x64, 1}, {0x64, -1}, {0x01, 1}}});
    sim::Profile long31 = sim::ShapedProfile("ABC", 0, 0, 0, 0);
    // Sets the announced length apart from the name, which still has three units. None of them is
    // sent, and the next 0x01 already gets the first count, 0.
    long31.nameLength = 31;
    cases.push_back(
        {"a name length of 31 sends no units", long31, {{0xD6, 0xDA}, {0x02, 0x06}, {0x64, 31}, {0x01, 0}}});
    // Four requests are ignored, and the handshake after them still works, so an unanswered
    // request does not disturb the power-on phase.
    cases.push_back({"nothing but the handshake is answered at power-on",
                     sim::ShapedProfile("AB", 1, 0, 1, 0),
                     {{0x02, -1}, {0x64, -1}, {0x01, -1}, {0x2D, -1}, {0xD6, 0xDA}, {0x02, 0x06}}});
    // The same 0x2D is answered 0x10 before the second 0xD6 and not at all after it: the greeting
    // ends polling, and the opening has to be gone through again from 0x02.
    cases.push_back(
        {"0xD6 while polling greets again", sim::ShapedProfile("AB", 0, 0, 1, 0),
         Join(Opening(0, 0, 1, 0), {{0x2D, 0x10}, {0xD6, 0xDA}, {0x2D, -1}, {0x02, 0x06}, {0x64, 2}})});
    // Each stray request sits between two valid ones. The valid one after it is answered as usual,
    // so a stray request neither advances the model nor sets it back.
    cases.push_back({"requests that mean nothing in their phase get no answer",
                     sim::ShapedProfile("AB", 1, 0, 1, 0),
                     {{0xD6, 0xDA}, {0x64, -1}, {0x02, 0x06}, {0x2D, -1}, {0x64, 2}}});
    // With both parameter counts 0 there are no limits and no current values to fetch, so 0x64
    // gets nothing right after the fifth answer. Row 1 is polled before row 0 to show that the
    // request byte picks the row: 0x2E - 0x2D = 1 gives 0x10 + 1.
    cases.push_back({"no parameters: polling follows the counts", sim::ShapedProfile("AB", 0, 0, 2, 0),
                     Join(Opening(0, 0, 2, 0), {{0x64, -1}, {0x2E, 0x11}, {0x2D, 0x10}})});
    return cases;
}

// Tests generated this way are named by index, which is why the failure message above prints the
// case's own description.
INSTANTIATE_TEST_SUITE_P(Model, Sequence, testing::ValuesIn(SequenceCases()));

TEST(Model, ProtocolRequestsAreTheProgramsSequence) {
    SequenceCase c = SequenceCases()[0];
    std::vector<uint8_t> requests;
    for (const Step& s : c.steps) requests.push_back(s.request);
    // The second argument is the number of polling rounds. It must be 2 here, because the first
    // case writes its polling out twice.
    EXPECT_EQ(sim::ProtocolRequests(c.profile, 2), requests);
    // The built-in profiles answer every request of their own sequence.
    for (const sim::Profile& p :
         {sim::DefaultProfile(), sim::SecondProfile(), sim::ShapedProfile("AB", 200, 100, 3, 4)}) {
        sim::Model m(p);
        // Stops at the first unanswered request, since every later one would meet the model in the
        // wrong phase.
        for (uint8_t r : sim::ProtocolRequests(p, 3)) ASSERT_TRUE(m.Answer(r, 0).has_value()) << p.name;
        EXPECT_EQ(m.phase(), sim::Phase::polling);
    }
}

// Plays the program's side of a whole connection's opening and checks each answer against the
// profile: the limits of every item, then the current values of the rows the table has.
TEST(Model, Counts200And100FetchAllLimitsAndReadRows0To43) {
    sim::Profile p = sim::ShapedProfile("AB", 200, 100, 1, 0);
    sim::Model m(p);
    // Turns a missing answer into -1, which no byte can equal, so a silent model fails the
    // comparisons below.
    auto ask = [&](uint8_t request) {
        std::optional<uint8_t> a = m.Answer(request, 0);
        return a ? (int)*a : -1;
    };
    ASSERT_EQ(ask(0xD6), 0xDA);
    ask(0x02);
    ASSERT_EQ(ask(0x64), 2);
    // These two requests fetch the units of "AB". They must be made, or the 0x01 requests below
    // would come too early for the counts.
    ask(0x64);
    ask(0x64);
    EXPECT_EQ(ask(0x01), 200);
    EXPECT_EQ(ask(0x01), 100);
    EXPECT_EQ(ask(0x01), 1);
    EXPECT_EQ(ask(0x01), 0);
    // The fifth 0x01 completes the opening, and only then does 0x64 fetch limits.
    ask(0x01);
    for (int r = 0; r < 200; ++r) ASSERT_EQ(ask(0x64), r) << "min of row " << r;
    for (int r = 0; r < 200; ++r) ASSERT_EQ(ask(0x64), (r + 1) & 0xFF) << "max of row " << r;
    // Rows from 200 on are two-byte items. Again all minimums come before the first maximum, and
    // from row 256 on the high byte is 1.
    for (int r = 200; r < 300; ++r) {
        ASSERT_EQ(ask(0x64) * 256 + ask(0x64), r) << "min of row " << r;
    }
    for (int r = 200; r < 300; ++r) {
        ASSERT_EQ(ask(0x64) * 256 + ask(0x64), r + 1) << "max of row " << r;
    }
    // By now 800 requests have fetched limits: 200 + 200 for the one-byte rows and 2 * 100 + 2 *
    // 100 for the two-byte ones. One fewer would leave the model in the limits phase.
    EXPECT_EQ(m.phase(), sim::Phase::paramValues);
    // Of the 300 rows only 44 have their current value read. The row number is itself the request,
    // so these are 0x00 to 0x2B, all one-byte rows, with answers from 2 to 45. The answer for row
    // 43 moves the model on to polling.
    for (int r = 0; r < 44; ++r) ASSERT_EQ(ask((uint8_t)r), r + 2) << "value of row " << r;
    EXPECT_EQ(m.phase(), sim::Phase::polling);
    EXPECT_EQ(ask(0x2D), 0x10);
}

TEST(Model, WhileParameterValuesAreReadEveryByteIsARow) {
    // 220 rows are enough for 0xD6, which is 214, to be a valid row number.
    sim::Profile p = sim::ShapedProfile("AB", 220, 0, 0, 0);
    for (sim::Param& q : p.params) q.min = q.max = 0;
    sim::Model m(p);
    // Handshake, name length, two name units, four counts and the fifth answer: ten requests that
    // lead to the limits.
    for (uint8_t r : {0xD6, 0x02, 0x64, 0x64, 0x64, 0x01, 0x01, 0x01, 0x01, 0x01}) m.Answer(r, 0);
    // 220 minimums and 220 maximums, one byte each.
    for (int i = 0; i < 440; ++i) m.Answer(0x64, 0);
    ASSERT_EQ(m.phase(), sim::Phase::paramValues);
    EXPECT_EQ(m.Answer(0x01, 0), 3);
    EXPECT_EQ(m.Answer(0x02, 0), 4);
    // 0x64 is row 100 here, with value 100 + 2, and not a request for a next byte.
    EXPECT_EQ(m.Answer(0x64, 0), 102);
    EXPECT_FALSE(m.IsHandshake(0xD6));
    // In this phase even the greeting byte is a row: 214 + 2 = 216. A model that restarted would
    // answer 0xDA, which is 218.
    EXPECT_EQ(m.Answer(0xD6, 0), 216);
}

TEST(Model, LiveValuesMoveWithinTheirBounds) {
    sim::Profile p = sim::ShapedProfile("AB", 0, 0, 1, 1);
    // The members are kind, value, lo, hi, step and period in milliseconds: a drift that starts at
    // 30, stays within 20 to 40 and has step 2 and period 100.
    p.values[0].motion = {sim::Motion::drift, 30, 20, 40, 2, 100};
    p.values[1].motion = {sim::Motion::triangle, 0, 100, 1100, 0, 1000};
    sim::Model m(p), twin(p);
    // The triangle climbs from lo to hi in the first half of its period: 100 at 0 ms, 1100 at 500
    // ms, and 100 + 1000 / 2 = 600 at 250 ms. The times are asked out of order, so the value has
    // to follow from the time alone.
    EXPECT_EQ(m.LiveValue(1, 0), 100);
    EXPECT_EQ(m.LiveValue(1, 500), 1100);
    EXPECT_EQ(m.LiveValue(1, 250), 600);
    // Both start outside the drift's bounds, so the first sample replaces them.
    int lo = 1000, hi = -1;
    bool moved = false;
    // 1000 samples, one for each period of the drift.
    for (int t = 0; t < 100000; t += 100) {
        int v = m.LiveValue(0, t);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        moved = moved || v != 30;
        ASSERT_EQ(v, twin.LiveValue(0, t)) << "drift is seeded, so two devices agree";
    }
    // A value stuck at 30 would pass both bound checks, so movement is checked separately.
    EXPECT_TRUE(moved);
    EXPECT_GE(lo, 20);
    EXPECT_LE(hi, 40);
}

void ExpectSameProfile(const sim::Profile& a, const sim::Profile& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.seed, b.seed);
    // The loop indexes both lists with the same i, so unequal sizes must stop here. ASSERT only
    // leaves this function, which is why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(a.params.size(), b.params.size());
    for (size_t i = 0; i < a.params.size(); ++i) {
        EXPECT_EQ(a.params[i].label, b.params[i].label);
        EXPECT_EQ(a.params[i].wide, b.params[i].wide) << a.params[i].label;
        EXPECT_EQ(a.params[i].min, b.params[i].min) << a.params[i].label;
        EXPECT_EQ(a.params[i].max, b.params[i].max) << a.params[i].label;
        EXPECT_EQ(a.params[i].value, b.params[i].value) << a.params[i].label;
    }
    ASSERT_EQ(a.values.size(), b.values.size());
    for (size_t i = 0; i < a.values.size(); ++i) {
        const sim::Motion &x = a.values[i].motion, &y = b.values[i].motion;
        EXPECT_EQ(a.values[i].label, b.values[i].label);
        EXPECT_EQ(a.values[i].wide, b.values[i].wide) << a.values[i].label;
        EXPECT_EQ(x.kind, y.kind) << a.values[i].label;
        EXPECT_EQ(x.value, y.value) << a.values[i].label;
        EXPECT_EQ(x.lo, y.lo) << a.values[i].label;
        EXPECT_EQ(x.hi, y.hi) << a.values[i].label;
        EXPECT_EQ(x.step, y.step) << a.values[i].label;
        EXPECT_EQ(x.periodMs, y.periodMs) << a.values[i].label;
    }
}

TEST(Profile, ShippedFilesMatchTheProfilesInCode) {
    const struct {
        const char* file;
        sim::Profile inCode;
    } files[] = {{"default.txt", sim::DefaultProfile()}, {"second.txt", sim::SecondProfile()}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        sim::Profile loaded;
        std::string error;
        ASSERT_TRUE(
            sim::LoadProfile(support::HostPath(QUARN_SIM_SOURCE "/sim/profiles/") + f.file, loaded, &error))
            << error;
        ASSERT_NO_FATAL_FAILURE(ExpectSameProfile(loaded, f.inCode));
    }
}

// Every shipped profile parses, and its device answers every request of a clean connection.
TEST(Profile, EveryShippedFileParsesAndAnswersItsWholeSequence) {
    // Ends in a separator, so the search pattern and the file names, which the search reports
    // without their directory, can simply be appended.
    const std::string dir = support::HostPath(QUARN_SIM_SOURCE "/sim/profiles/");
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "*.txt").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << dir;
    int files = 0;
    // FindFirstFileA has already delivered the first match, so the body must run before
    // FindNextFileA is asked.
    do {
        SCOPED_TRACE(found.cFileName);
        ++files;
        sim::Profile p;
        std::string error;
        ASSERT_TRUE(sim::LoadProfile(dir + found.cFileName, p, &error)) << error;
        sim::Model m(p);
        for (uint8_t r : sim::ProtocolRequests(p, 2)) ASSERT_TRUE(m.Answer(r, 0).has_value());
    } while (FindNextFileA(search, &found));
    FindClose(search);
    // Keeps the test from passing on a directory where the pattern finds too few files.
    EXPECT_GE(files, 4);
}

TEST(Profile, ParsesEveryField) {
    sim::Profile p;
    std::string error;
    ASSERT_TRUE(sim::ParseProfile("name \"\\x05"
                                  "Achse \\\"7\\\"\"  # comment\n"
                                  "namelength 12\nopen 0x15\nfifth 9\nseed 3\n"
                                  "param8 \"Last Modus\" min 1 max 0xFF value 7\n"
                                  "param16 Hub min 0 max 65535 value 300\n"
                                  "value8 T drift value 25 lo 20 hi 40 step 1 period 500\n"
                                  "value16 Pos sine value 100 step 50 period 2000\n"
                                  "value16 C const 256\n",
                                  p, &error))
        << error;
    // The A after \x05 is a hex digit too, so the parser's escape has to end after two digits to
    // leave "Achse" whole.
    EXPECT_EQ(p.name, "\x05"
                      "Achse \"7\"");
    // The name has only ten units: a given length is kept as written and not derived from the
    // name.
    EXPECT_EQ(p.nameLength, 12);
    EXPECT_EQ(p.openAnswer, 0x15);
    EXPECT_EQ(p.fifthCount, 9);
    EXPECT_EQ(p.seed, 3u);
    ASSERT_EQ(p.params.size(), 2u);
    EXPECT_EQ(p.params[0].label, "Last Modus");
    EXPECT_EQ(p.params[0].max, 255);
    EXPECT_TRUE(p.params[1].wide);
    // The counts split the rows by width: one param8 and one param16, one value8 and two value16.
    EXPECT_EQ(p.ParamCount8(), 1);
    EXPECT_EQ(p.ParamCount16(), 1);
    EXPECT_EQ(p.ValueCount8(), 1);
    EXPECT_EQ(p.ValueCount16(), 2);
    EXPECT_EQ(p.values[0].motion.kind, sim::Motion::drift);
    EXPECT_EQ(p.values[0].motion.periodMs, 500);
    EXPECT_EQ(p.values[1].motion.kind, sim::Motion::sine);
    EXPECT_EQ(p.values[2].motion.value, 256);
}

// The text a simulator process is given reads back as the profile it was written from: every
// field, every motion, names and labels with quotes, backslashes and bytes outside ASCII.
TEST(Profile, TextReadsBackAsTheProfile) {
    sim::Profile every = sim::ShapedProfile("\x05"
                                            "Q\"\\\xE4",
                                            1, 1, 0, 0);
    every.nameLength = 12;
    every.openAnswer = 0x15;
    every.fifthCount = 9;
    every.seed = 3;
    every.params[0].label = "Hub \"max\" C:\\ \xC2\xB0";
    // One motion of each kind the parser knows. All six members are compared afterwards, so those
    // a kind has no use for must come back equal too, whether the text spells them out or the
    // parser fills them in.
    const sim::Motion motions[] = {
        {sim::Motion::constant, 7, 0, 0, 0, 1000}, {sim::Motion::triangle, 0, 10, 250, 0, 700},
        {sim::Motion::sine, 100, 0, 0, 50, 2000},  {sim::Motion::drift, 25, 20, 40, 1, 500},
        {sim::Motion::count, 40, 0, 0, 2, 1000},   {sim::Motion::silent, 0, 0, 0, 0, 1000}};
    for (const sim::Motion& m : motions) every.values.push_back({"V", false, m});
    every.values.push_back({"W", true, motions[1]});
    const struct {
        const char* what;
        sim::Profile profile;
    } cases[] = {
        {"default", sim::DefaultProfile()}, {"second", sim::SecondProfile()}, {"every field", every}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = sim::ProfileText(c.profile), error;
        sim::Profile back;
        ASSERT_TRUE(sim::ParseProfile(text, back, &error)) << error << "\n" << text;
        ASSERT_NO_FATAL_FAILURE(ExpectSameProfile(back, c.profile)) << text;
    }
}

TEST(Profile, RejectsBadTextWithItsLine) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"param8 A min 1\n", "line 0: no name"},
        {"name \"A\nparam8 X", "line 1: unterminated string"},
        {"name A\nparam8 X min 256\n", "line 2: out of range for the item: 256"},
        {"name A\nparam16 X\nparam8 Y\n", "line 3: one-byte parameters must come before the two-byte ones"},
        {"name A\nvalue8 X wobble\n",
         "line 2: unknown motion wobble (const, triangle, sine, drift, count, silent)"},
        {"name A\nvalue8 X triangle period 0\n", "line 2: period must be positive"},
        {"name A\ncolour blue\n", "line 2: unknown keyword colour"},
        {"name A\nparam8 X min\n", "line 2: param: expected pairs of key and number"},
    };
    for (const auto& c : cases) {
        sim::Profile p;
        std::string error;
        EXPECT_FALSE(sim::ParseProfile(c.text, p, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

} // namespace
