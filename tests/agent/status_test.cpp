/*
 * Checks a status board that stores the mode and last error but asks a reality function for the
 * connected and streaming flags. Updates, edits and touches each publish to one callback and to
 * numbered subscribers, on the thread that made the change. The tests drive the board through a
 * sequence of steps, count and compare what the listeners received, and check the JSON form of a
 * status.
 */
#include "agent/status.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvek::agent {
namespace {

using namespace std::chrono_literals;

TEST(StatusBoard, StoredFieldsFollowTheRulesAndRealityIsReadAtEachSnapshot)
{
    StatusBoard board;
    Status s = board.snapshot();
    EXPECT_FALSE(s.Connected);
    EXPECT_FALSE(s.Streaming);
    EXPECT_EQ(s.Mode, "stopped");
    EXPECT_EQ(s.LastError, "");

    // The function captures this variable by reference, so assigning to it changes what the next
    // snapshot reports without telling the board.
    Reality now;
    board.setReality([&] { return now; });
    struct Step {
        const char* what;
        StatusUpdate update;
        Reality reality;
        const char* mode;
        const char* lastError;
    };
    // The steps share one board and build on each other: a field left out of an update keeps its
    // value. The error from the first step is therefore still expected at "mode only", and "live"
    // survives the crash step, which sets no mode.
    const std::vector<Step> steps = {
        {"auth failed", {.lastError = "Authentication failed: x"}, {}, "stopped", "Authentication failed: x"},
        {"channel connected", {.mode = "auto"}, {.connected = true}, "auto", "Authentication failed: x"},
        {"engine started", {.mode = "auto"}, {.connected = true, .streaming = true}, "auto", "Authentication failed: x"},
        {"mode only", {.mode = "live"}, {.connected = true, .streaming = true}, "live", "Authentication failed: x"},
        {"engine crashed: streaming follows it", {.lastError = "crash"}, {.connected = true}, "live", "crash"},
        {"stop", {.mode = "stopped"}, {}, "stopped", "crash"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        auto before = board.snapshot().LastUpdate;
        // The pause lets the clock move on, as LastUpdate must be strictly later after the update.
        std::this_thread::sleep_for(1ms);
        now = step.reality;
        board.update(step.update);
        s = board.snapshot();
        EXPECT_EQ(s.Connected, step.reality.connected);
        EXPECT_EQ(s.Streaming, step.reality.streaming);
        EXPECT_EQ(s.Mode, step.mode);
        EXPECT_EQ(s.LastError, step.lastError);
        EXPECT_GT(s.LastUpdate, before);
    }
}

TEST(StatusBoard, ListenersGetCopiesWithoutUptimeOnTheChangingThread)
{
    StatusBoard board;
    bool streaming = false;
    board.setReality([&] { return Reality{.connected = true, .streaming = streaming}; });
    std::vector<Status> seen;
    std::vector<AgentState> states;
    std::thread::id where;
    board.setCallback([&](Status s) {
        // The lock is released: reading back from the callback must not deadlock.
        EXPECT_EQ(board.snapshot().Mode, s.Mode);
        where = std::this_thread::get_id();
        seen.push_back(s);
    });
    const int second = board.subscribe([&](const AgentState& s) { states.push_back(s); });
    board.subscribe([&](const AgentState&) {});
    // Joining before the checks means the vectors are read only after the other thread has
    // finished writing them.
    std::thread([&] { board.update({.mode = "auto"}); }).join();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Mode, "auto");
    EXPECT_EQ(seen[0].Uptime, 0);
    EXPECT_TRUE(seen[0].Connected);
    EXPECT_NE(where, std::this_thread::get_id());

    // A phase change and a change of reality each reach every listener, with a newer version.
    board.change([](AgentState& s) {
        s.Engine = EnginePhase::Restarting;
        s.Version = 999; // not the editor's to set
    });
    // The board can't see this variable change; touch() is what makes it read reality again and
    // publish.
    streaming = true;
    board.touch();
    // One state each from update, change and touch, in that order.
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[1].Engine, EnginePhase::Restarting);
    EXPECT_FALSE(states[1].Status.Streaming);
    EXPECT_TRUE(states[2].Status.Streaming);
    EXPECT_LT(states[0].Version, states[1].Version);
    EXPECT_LT(states[1].Version, states[2].Version);
    // The 999 set by the editor above was discarded, and numbering went on from the board's own
    // count.
    EXPECT_LT(states[2].Version, 999u);
    EXPECT_EQ(seen.size(), 3u);

    board.unsubscribe(second);
    // The callback is still set, but the removed subscriber must stay at three states.
    board.touch();
    EXPECT_EQ(states.size(), 3u);
}

TEST(StatusBoard, JsonLeavesOutAnEmptyLastError)
{
    Status s;
    s.Mode = "auto";
    s.Uptime = 42;
    auto j = toJson(s);
    EXPECT_FALSE(j.contains("last_error"));
    EXPECT_EQ(j["uptime"], 42);
    EXPECT_EQ(j["mode"], "auto");
    s.LastError = "boom";
    EXPECT_EQ(toJson(s)["last_error"], "boom");
}

} // namespace
} // namespace orvek::agent
