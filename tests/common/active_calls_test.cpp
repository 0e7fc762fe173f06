#include "common/active_calls.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/stop_wait.h"

namespace orvek {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

class Events {
public:
    void add(std::string e)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(e));
    }
    std::vector<std::string> get() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// One caller blocks on the token (a transfer), another on something the token cannot end
// (a callback); close() stops the first, waits for both and refuses newcomers meanwhile.
TEST(ActiveCalls, CloseCutsCallsShortAndWaitsForThem)
{
    ActiveCalls calls;
    Events events;
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    std::jthread transfer([&] {
        auto call = calls.enter();
        ++inside;
        if (!waitFor(calls.token(), 1h))
            events.add("transfer left");
    });
    std::jthread callback([&] {
        auto call = calls.enter();
        ++inside;
        while (!release)
            std::this_thread::sleep_for(1ms);
        events.add("callback left");
    });
    while (inside < 2)
        std::this_thread::sleep_for(1ms);

    std::jthread closer([&] {
        calls.close();
        events.add("closed");
    });
    while (!calls.token().stop_requested())
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(calls.enter());
    release = true;
    closer.join();
    auto seen = events.get();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_THAT(std::vector(seen.begin(), seen.begin() + 2), UnorderedElementsAre("transfer left", "callback left"));
    EXPECT_EQ(seen[2], "closed");
}

// An owner destroyed from inside one of its own calls (a callback) must not wait for itself.
TEST(ActiveCalls, CloseFromInsideACallDoesNotWaitForIt)
{
    ActiveCalls calls;
    auto outer = calls.enter();
    auto inner = calls.enter();
    ASSERT_TRUE(outer && inner);
    calls.close();
    EXPECT_TRUE(calls.token().stop_requested());
}

TEST(ActiveCalls, CancelStopsTheTokenAndStillLetsCallsIn)
{
    ActiveCalls calls;
    EXPECT_FALSE(calls.token().stop_requested());
    calls.cancel();
    EXPECT_TRUE(calls.token().stop_requested());
    EXPECT_TRUE(calls.enter());
}

} // namespace
} // namespace orvek
