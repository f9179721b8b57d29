// A counting live value: it moves on with every reading, not with time, so that a display of it
// changes every polling round however fast the rounds come.
#include <gtest/gtest.h>

#include <vector>

#include "sim/sim.h"

namespace {

TEST(CountingValue, MovesOnByItsStepWithEveryReadingAndWrapsWithinItsWidth) {
    sim::Profile p;
    std::string error;
    ASSERT_TRUE(sim::ParseProfile("name AB\n"
                                  "value8 A count value 250 step 3\n"
                                  "value16 B count value 65534 step 1\n",
                                  p, &error))
        << error;
    sim::Model m(p);
    std::vector<uint8_t> requests = sim::ProtocolRequests(p, 0);
    for (uint8_t r : requests) m.Answer(r, 0);
    ASSERT_EQ(m.phase(), sim::Phase::polling);
    std::vector<int> one, two;
    for (int round = 0; round < 3; ++round) {
        one.push_back(*m.Answer(0x2D, 0)); // the same time: only the readings move it
        int high = *m.Answer(0x2E, 0);
        two.push_back(high * 256 + *m.Answer(0x64, 0));
    }
    EXPECT_EQ(one, (std::vector<int>{250, 253, 0}));
    EXPECT_EQ(two, (std::vector<int>{65534, 65535, 0}));
}

} // namespace
