#include "common/backoff.h"

#include <vector>

#include <gtest/gtest.h>

namespace orvek {
namespace {

using namespace std::chrono_literals;

// The agent's restarts and sign-ins and the capture's reconnects wait by this one rule.
TEST(Backoff, TheFirstWaitThenTwiceAsLongUpToTheCap)
{
    struct Case {
        std::chrono::milliseconds first, cap;
        std::vector<std::chrono::milliseconds> waits; // attempts 1, 2, ...
    } cases[] = {
        {1s, 30s, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
        {50ms, 200ms, {50ms, 100ms, 200ms, 200ms}},
        {200ms, 200ms, {200ms, 200ms}},
        // A first wait longer than the cap is kept as given; the cap holds from the second on.
        {30s, 10s, {30s, 10s, 10s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first.count() << "ms up to " << c.cap.count() << "ms");
        Backoff counted(c.first, c.cap);
        for (size_t i = 0; i < c.waits.size(); ++i) {
            EXPECT_EQ(backoffDelay(c.first, c.cap, int(i) + 1), c.waits[i]) << "attempt " << i + 1;
            EXPECT_EQ(counted.next(), c.waits[i]) << "attempt " << i + 1;
        }
        counted.reset();
        EXPECT_EQ(counted.next(), c.first);
    }
    // Far into an outage the wait stays at the cap.
    EXPECT_EQ(backoffDelay(1s, 10s, 1'000'000), 10s);
}

} // namespace
} // namespace orvek
