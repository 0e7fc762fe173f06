// The whole agent from outside: the real executable in its console run mode against the
// development back end, with the real engine streaming into a private icecast2.
#include <csignal>
#include <ctime>
#include <regex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "common/files.h"
#include "support/devstation.h"
#include "support/icecast.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/tone.h"

namespace orvek {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kEngineTimeout = 90s;

std::vector<Json> eventsNamed(const test::DevStation& ds, const std::string& name)
{
    std::vector<Json> out;
    for (const auto& e : ds.events())
        if (e["event"] == name)
            out.push_back(e["payload"]);
    return out;
}

// A station on the development back end, an icecast2, and the agent's config; the agent
// itself is started by the test.
class AgentCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() == 0)
            GTEST_SKIP() << "liquidsoap refuses to run as root: run as an unprivileged user (scripts/test does)";
        ASSERT_EQ(icecast.start(), "");
        const std::string tone = test::toneTrack(dir.path());
        ASSERT_FALSE(tone.empty()) << "ffmpeg could not make the test tone";
        station.apiSecret = "api-secret-" + std::to_string(::getpid());
        station.icecastPort = icecast.port();
        station.icecastPassword = icecast.sourcePassword();
        station.icecastMount = "/agent-" + std::to_string(::getpid());
        station.harborPort = test::freePort();
        station.mediaFiles = {{"One.mp3", tone}, {"Two.mp3", tone}, {"Three.mp3", tone}};
        ds.emplace(test::writeStation(dir.path() + "/station", station));

        Json cfg = {
            {"active_profile", "Main"},
            {"profiles", Json::array({{{"name", "Main"}, {"api_endpoint", ds->baseUrl()}, {"station_id", station.stationId},
                                        {"api_key", station.apiKey}, {"api_secret", station.apiSecret}}})},
            {"media_cache_dir", data + "/media"},
            {"log_dir", data + "/logs"},
            {"liquidsoap_binary", "liquidsoap"},
            {"liquidsoap_port", station.harborPort},
            {"heartbeat_interval", 1},
        };
        test::writeFile(dir.path() + "/config.json", cfg.dump());
    }

    // The real executable's console run on this test's config and home.
    Result<ChildProcess> startAgent(SpawnOptions::Stream stderrMode = SpawnOptions::Stream::Inherit)
    {
        SpawnOptions options;
        options.extraEnv = {{"HOME", home}};
        options.stdoutMode = SpawnOptions::Stream::Null;
        options.stderrMode = stderrMode;
        options.killOnDestroy = true;
        return ChildProcess::spawn({ORVEK_STREAMER_EXE, "-cli", "-config", dir.path() + "/config.json"}, options);
    }

    std::string log() const
    {
        char buf[16];
        std::time_t t = std::time(nullptr);
        std::strftime(buf, sizeof buf, "%Y-%m-%d", std::localtime(&t));
        return files::readFile(data + "/logs/orvek-streamer-" + buf + ".log").value_or("");
    }
    std::string dump() const { return "---- agent log ----\n" + log(); }
    bool mountListed() const
    {
        auto m = icecast.mounts();
        return std::find(m.begin(), m.end(), station.icecastMount) != m.end();
    }
    size_t logCount(const std::string& fragment) const
    {
        size_t n = 0;
        const std::string text = log();
        for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
            ++n;
        return n;
    }

    test::TempDir dir;
    test::IcecastServer icecast{"ice-" + std::to_string(::getpid())};
    test::StationOptions station;
    std::optional<test::DevStation> ds;
    const std::string home = dir.path() + "/home";
    const std::string data = home + "/.orvek-streamer";
};

TEST_F(AgentCli, RunsTheStationAndStopsOnSigterm)
{
    auto agent = startAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
    ASSERT_TRUE(test::eventually([&] { return log().find("✓ Agent is running") != std::string::npos; }, 30s)) << dump();
    EXPECT_THAT(log(), HasSubstr("✓ Liquidsoap process started"));
    for (const auto& [name, content] : station.mediaFiles)
        EXPECT_TRUE(files::exists(data + "/media/" + station.stationId + "/" + name)) << name;

    // A status report right after the start, then heartbeats each followed by a report.
    ASSERT_TRUE(ds->waitForEvent("agent:status"));
    Json report = eventsNamed(*ds, "agent:status").front();
    EXPECT_EQ(report["status"], "online");
    EXPECT_EQ(report["mode"], "auto");
    EXPECT_EQ(report["streaming"], true);
    EXPECT_EQ(report["version"], "0.1.0");
    EXPECT_TRUE(report["uptime"].is_number_integer());
    EXPECT_EQ(report["liquidsoap"]["running"], true);
    const auto firstPid = report["liquidsoap"]["pid"].get<int64_t>();
    ASSERT_TRUE(test::eventually([&] { return eventsNamed(*ds, "rest:heartbeat").size() >= 2; }, 20s));

    // Commands from the back end.
    ds->emit("command:update_playlist", R"({"playlistId":"default"})");
    ds->emit("command:go_live");
    ASSERT_TRUE(ds->waitForEvent("agent:live_started"));
    EXPECT_EQ(eventsNamed(*ds, "agent:live_started").front()["mode"], "live");
    ds->emit("command:stop_live");
    ASSERT_TRUE(ds->waitForEvent("agent:live_stopped"));
    ds->emit("command:reload_engine");
    ASSERT_TRUE(test::eventually([&] { return log().find("✓ Liquidsoap restarted") != std::string::npos; }, kEngineTimeout))
        << dump();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
    int64_t newPid = 0;
    ASSERT_TRUE(test::eventually(
        [&] {
            auto reports = eventsNamed(*ds, "agent:status");
            newPid = reports.back()["liquidsoap"]["pid"].get<int64_t>();
            return newPid != firstPid && newPid != 0;
        },
        20s));
    EXPECT_NE(::kill(static_cast<pid_t>(firstPid), 0), 0) << "the old engine is still there";

    // SIGTERM: the engine stopped, the channel closed, exit status 0.
    agent->signal(SIGTERM);
    auto ended = agent->wait();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << ended->text() << dump();
    EXPECT_TRUE(ds->waitForSockets(0));
    EXPECT_TRUE(test::eventually([&] { return ::kill(static_cast<pid_t>(newPid), 0) != 0; }, 10s)) << "engine left running";
    EXPECT_TRUE(test::eventually(
        [&] {
            auto m = icecast.mounts();
            return std::find(m.begin(), m.end(), station.icecastMount) == m.end();
        },
        15s));
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("✓ Agent stopped"));
    EXPECT_THAT(text, Not(HasSubstr(station.apiSecret)));
    EXPECT_THAT(text, Not(HasSubstr(station.icecastPassword)));
    // The back end's tokens are 48 hex digits.
    EXPECT_FALSE(std::regex_search(text, std::regex("[0-9a-f]{48}"))) << "a token reached the log";
}

TEST_F(AgentCli, AKilledEngineIsRestartedWithABackOff)
{
    auto agent = startAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
    ASSERT_TRUE(test::eventually([&] { return log().find("✓ Agent is running") != std::string::npos; }, 30s)) << dump();

    auto enginePid = [&]() -> pid_t {
        auto reports = eventsNamed(*ds, "agent:status");
        if (reports.empty() || !reports.back()["liquidsoap"]["running"].get<bool>())
            return 0;
        return static_cast<pid_t>(reports.back()["liquidsoap"]["pid"].get<int64_t>());
    };
    // Kills the engine that is on air and waits for the stream to come back.
    auto killAndRecover = [&](const std::string& expectedLine) {
        pid_t pid = 0;
        ASSERT_TRUE(test::eventually([&] { return (pid = enginePid()) != 0; }, 20s));
        const size_t reportsBefore = eventsNamed(*ds, "agent:status").size();
        const auto killedAt = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(test::eventually([&] { return !mountListed(); }, 20s));
        ASSERT_TRUE(test::eventually([&] { return mountListed(); }, kEngineTimeout)) << dump();
        std::cerr << "[ measured ] engine kill to mount live again: "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt)
                         .count()
                  << " ms\n";
        EXPECT_EQ(logCount(expectedLine), 1u) << dump();
        // The outage reached the back end at once, and the recovery after it.
        ASSERT_TRUE(test::eventually(
            [&] {
                auto reports = eventsNamed(*ds, "agent:status");
                bool down = false;
                for (size_t i = reportsBefore; i < reports.size(); ++i) {
                    if (reports[i]["liquidsoap"]["running"] == false)
                        down = true;
                    else if (down && reports[i]["liquidsoap"]["pid"].get<int64_t>() != pid)
                        return true;
                }
                return false;
            },
            20s));
    };
    killAndRecover("Engine exited unexpectedly (signal: killed), restarting in 1s (attempt 1)");
    EXPECT_EQ(logCount("Engine exited unexpectedly ("), 1u) << dump();
    killAndRecover("Engine exited unexpectedly (signal: killed), restarting in 2s (attempt 2)");
    killAndRecover("Engine exited unexpectedly (signal: killed), restarting in 4s (attempt 3)");

    // Ended during the back-off: no engine after it.
    pid_t pid = 0;
    ASSERT_TRUE(test::eventually([&] { return (pid = enginePid()) != 0; }, 20s));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { return logCount("restarting in 8s (attempt 4)") == 1; }, 20s)) << dump();
    agent->signal(SIGTERM);
    auto ended = agent->wait();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << ended->text() << dump();
    ASSERT_TRUE(test::eventually([&] { return !mountListed(); }, 20s));
    EXPECT_TRUE(test::holdsFor(10s, [&] { return !mountListed(); })) << "an engine came back after the stop";
    EXPECT_EQ(logCount("✓ Liquidsoap process started"), 4u) << dump();
}

TEST_F(AgentCli, OneAgentPerDataFolder)
{
    auto first = startAgent();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
    ASSERT_TRUE(test::eventually([&] { return log().find("✓ Agent is running") != std::string::npos; }, 30s)) << dump();
    const auto reports = eventsNamed(*ds, "agent:status").size();

    auto second = startAgent();
    ASSERT_TRUE(second);
    auto refused = second->wait();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (ExitStatus{false, 1, false}));
    EXPECT_EQ(logCount(fmt::format("another OrvekStreamer agent is running (pid {})", first->pid())), 1u) << dump();
    // The first one's engine and channel were left alone.
    EXPECT_TRUE(test::holdsFor(3s, [&] { return mountListed(); }));
    EXPECT_TRUE(test::eventually([&] { return eventsNamed(*ds, "agent:status").size() > reports; }, 10s));
    EXPECT_EQ(logCount("Authenticating with backend..."), 1u);

    // Killed outright, it leaves no lock behind.
    first->signal(SIGKILL);
    (void)first->wait();
    auto third = startAgent();
    ASSERT_TRUE(third);
    ASSERT_TRUE(test::eventually([&] { return logCount("Authenticating with backend...") == 2; }, 20s)) << dump();
    third->signal(SIGTERM);
    EXPECT_TRUE(third->wait().value_or(ExitStatus{}).success()) << dump();
}

} // namespace
} // namespace orvek
