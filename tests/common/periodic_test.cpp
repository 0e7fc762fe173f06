#include "common/periodic.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls until cond holds or 10 s have passed.
template <class Cond>
bool eventually(Cond cond)
{
    auto deadline = Clock::now() + 10s;
    while (!cond()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class RunEveryPeriod : public ::testing::TestWithParam<std::chrono::milliseconds> {};

// A zero or negative period must neither spin without end nor ignore the stop signal.
TEST_P(RunEveryPeriod, TicksUntilStopped)
{
    std::atomic<int> ticks{0};
    std::jthread loop([&](std::stop_token stop) { runEvery(stop, GetParam(), [&] { ++ticks; }); });
    EXPECT_TRUE(eventually([&] { return ticks >= 3; }));
    loop.request_stop();
    loop.join();
}

INSTANTIATE_TEST_SUITE_P(Periods, RunEveryPeriod, ::testing::Values(1ms, 0ms, -5ms),
                         [](const auto& info) {
                             auto n = info.param.count();
                             return n < 0 ? "minus" + std::to_string(-n) + "ms" : std::to_string(n) + "ms";
                         });

TEST(RunEvery, StopEndsTheWaitAtOnce)
{
    std::atomic<int> ticks{0};
    std::jthread loop([&](std::stop_token stop) { runEvery(stop, std::chrono::hours(1), [&] { ++ticks; }); });
    loop.request_stop();
    loop.join(); // a wait that ignored the signal would hold this for an hour
    EXPECT_EQ(ticks, 0);
}

// Ticks at P, then one lasting until 4.33 P: the ticks due at 2 P, 3 P and 4 P become one that
// comes as soon as the long one ends; the next keeps to the grid at 5 P.
TEST(RunEvery, TicksMissedDuringALongTickCollapseIntoOne)
{
    const auto period = std::chrono::milliseconds(400);
    std::mutex mutex;
    std::vector<Clock::time_point> ticks;
    const auto start = Clock::now(); // the grid starts at or after this
    std::jthread loop([&](std::stop_token stop) {
        runEvery(stop, period, [&] {
            bool first;
            {
                std::lock_guard lock(mutex);
                ticks.push_back(Clock::now());
                first = ticks.size() == 1;
            }
            if (first)
                std::this_thread::sleep_until(start + 4 * period + period / 3);
        });
    });
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return ticks.size() >= 3;
    }));
    loop.request_stop();
    loop.join();
    ASSERT_GE(ticks.size(), 3u);
    EXPECT_LT(ticks[1], start + 5 * period); // not dropped until the next grid point
    EXPECT_GE(ticks[2], start + 5 * period); // not run back to back
}

} // namespace
} // namespace orvek
