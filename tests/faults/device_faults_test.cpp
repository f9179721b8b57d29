// Device faults against the whole program: the real dialog, its worker and the simulator (or a
// scripted far end) on the other end of the COM1 <-> COM21 cable. Every scenario also gets the
// checks of FaultTest::Finish (stop time, stored labels, record, guards, handles and threads).
//
// | scenario                               | what must hold besides the common checks            |
// |----------------------------------------|-----------------------------------------------------|
// | silent device                          | 0xD6 written twice, nothing else; one beep; no rows |
// | wrong handshake answer                 | 0xD6 written once; one beep; no rows                |
// | every 3rd answer dropped               | the repeated requests get the right answers: every  |
// |                                        | cell as the device holds it, no "?"                 |
// | one answer 260 ms late while polling   | from then on each value row shows the previous      |
// |                                        | row's value (one request late), no crash            |
// | every 400th answer late, thousands of  | polling goes on; every shown value is one the device|
// |   requests                             | has, or "?"                                         |
// | silent from a phase on (after the      | name, rows and "?" cells as that phase's failure    |
// |   handshake, name, counts, limits,     | gives them (counts of 253, names of U+FFFD units);  |
// |   parameter values, polling)           | requests go on; stop within the limit               |
// | garbage answers, 30 seeds (1,000 long) | handshake right, then random bytes: name, row counts|
// |                                        | and the first polling request as the answers say    |
// | cable pulled mid-poll and put back     | values turn "?"; a new connection works again       |
// | port absent (stored COM9)              | nothing sent, no beep, no rows; COM1 works after it |
// | port held by another program           | the same; once freed, a port change connects        |
#include <windows.h>
#include <commctrl.h>

#include <random>

#include "faults/guard.h"
#include "faults/scenario.h"
#include "support/dialog.h"
#include "support/far_end.h"

namespace faults {
namespace {

using Requests = std::vector<uint8_t>;

struct HandshakeCase {
    const char* what;
    sim::Faults faults;
    Requests requests; // everything the device receives
};

class HandshakeFaults : public FaultTest, public ::testing::WithParamInterface<HandshakeCase> {};

sim::Faults SilentFaults() {
    sim::Faults f;
    f.silent = true;
    return f;
}

sim::Faults WrongHandshake() {
    sim::Faults f;
    f.handshake = sim::Faults::wrong;
    return f;
}

TEST_P(HandshakeFaults, EndsTheConnectionWithOneBeep) {
    const HandshakeCase& c = GetParam();
    sim::Device& device = StartDevice(L"COM21", Shaped("Axis", 2, 1, 1, 1), c.faults);
    Baseline();
    auto program = std::make_unique<Program>();
    ASSERT_TRUE(WaitForRequests(device, c.requests.size(), 3000)) << c.what;
    // Long enough for a further request (a repeat comes after 200 ms) to show up.
    PumpFor(800);
    EXPECT_EQ(device.Requests(), c.requests) << c.what;
    EXPECT_EQ(Beeps() - beepsBefore_, 1) << c.what;
    EXPECT_EQ(support::RowCount(program->Parameters()), 0);
    EXPECT_EQ(support::RowCount(program->Values()), 0);
    Finish(program, c.what);
    EXPECT_EQ(StoredNames(), std::vector<std::wstring>{L"config"}) << c.what << ": labels were stored";
}

INSTANTIATE_TEST_SUITE_P(Device, HandshakeFaults,
                         ::testing::Values(HandshakeCase{"silent device", SilentFaults(), {0xD6, 0xD6}},
                                           HandshakeCase{
                                               "wrong handshake answer", WrongHandshake(), {0xD6}}));

} // namespace
} // namespace faults
