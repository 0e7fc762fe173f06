#include "agent/status.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvek::agent {
namespace {

using namespace std::chrono_literals;

TEST(StatusBoard, NewBoardIsStoppedAndUpdatesFollowTheRules)
{
    StatusBoard board;
    Status s = board.snapshot();
    EXPECT_FALSE(s.Connected);
    EXPECT_FALSE(s.Streaming);
    EXPECT_EQ(s.Mode, "stopped");
    EXPECT_EQ(s.LastError, "");

    struct Step {
        const char* what;
        StatusUpdate update;
        bool connected, streaming;
        const char* mode;
        const char* lastError;
    };
    const std::vector<Step> steps = {
        {"auth failed", {.connected = false, .lastError = "Authentication failed: x"}, false, false, "stopped",
         "Authentication failed: x"},
        {"channel connected", {.connected = true, .mode = "auto"}, true, false, "auto", "Authentication failed: x"},
        {"engine started", {.connected = true, .streaming = true, .mode = "auto"}, true, true, "auto",
         "Authentication failed: x"},
        {"mode only", {.mode = "live"}, true, true, "live", "Authentication failed: x"},
        {"heartbeat failed", {.connected = false, .lastError = "timeout"}, false, true, "live", "timeout"},
        {"stop: streaming stays", {.connected = false, .mode = "stopped"}, false, true, "stopped", "timeout"},
        {"welcome", {.connected = true}, true, true, "stopped", "timeout"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        auto before = board.snapshot().LastUpdate;
        std::this_thread::sleep_for(1ms);
        board.update(step.update);
        s = board.snapshot();
        EXPECT_EQ(s.Connected, step.connected);
        EXPECT_EQ(s.Streaming, step.streaming);
        EXPECT_EQ(s.Mode, step.mode);
        EXPECT_EQ(s.LastError, step.lastError);
        EXPECT_GT(s.LastUpdate, before);
    }
}

TEST(StatusBoard, CallbackGetsACopyWithoutUptimeOnTheUpdatingThread)
{
    StatusBoard board;
    std::vector<Status> seen;
    std::thread::id where;
    board.setCallback([&](Status s) {
        // The lock is released: reading back from the callback must not deadlock.
        EXPECT_EQ(board.snapshot().Mode, s.Mode);
        where = std::this_thread::get_id();
        seen.push_back(s);
    });
    std::thread([&] { board.update({.mode = "auto"}); }).join();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Mode, "auto");
    EXPECT_EQ(seen[0].Uptime, 0);
    EXPECT_NE(where, std::this_thread::get_id());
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
