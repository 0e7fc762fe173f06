// The whole agent from outside: the real executable in its console run mode against the
// development back end, with the real engine streaming into a private icecast2.
#include <csignal>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "common/files.h"
#include "support/devstation.h"
#include "support/icecast.h"
#include "support/logs.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/tone.h"
#include "agent_cli_fixture.h"

namespace orvek {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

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
    // Streaming once the engine's stream is at Icecast (the first report may come before).
    Json report;
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& r : ds->eventsNamed("agent:status"))
            if (r["streaming"] == true) {
                report = r;
                return true;
            }
        return false;
    }, 30s));
    EXPECT_EQ(report["status"], "online");
    EXPECT_EQ(report["mode"], "auto");
    EXPECT_EQ(report["streaming"], true);
    EXPECT_EQ(report["version"], "0.1.0");
    EXPECT_TRUE(report["uptime"].is_number_integer());
    EXPECT_EQ(report["liquidsoap"]["running"], true);
    const auto firstPid = report["liquidsoap"]["pid"].get<int64_t>();
    ASSERT_TRUE(test::eventually([&] { return ds->eventsNamed("rest:heartbeat").size() >= 2; }, 20s));

    // Commands from the back end.
    ds->emit("command:update_playlist", R"({"playlistId":"default"})");
    ds->emit("command:go_live");
    ASSERT_TRUE(ds->waitForEvent("agent:live_started"));
    EXPECT_EQ(ds->eventsNamed("agent:live_started").front()["mode"], "live");
    ds->emit("command:stop_live");
    ASSERT_TRUE(ds->waitForEvent("agent:live_stopped"));
    ds->emit("command:reload_engine");
    ASSERT_TRUE(test::eventually([&] { return log().find("✓ Liquidsoap restarted") != std::string::npos; }, kEngineTimeout))
        << dump();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
    int64_t newPid = 0;
    ASSERT_TRUE(test::eventually(
        [&] {
            auto reports = ds->eventsNamed("agent:status");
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
    EXPECT_TRUE(test::eventually([&] { return !mountListed(); }, 15s));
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
        auto reports = ds->eventsNamed("agent:status");
        if (reports.empty() || !reports.back()["liquidsoap"]["running"].get<bool>())
            return 0;
        return static_cast<pid_t>(reports.back()["liquidsoap"]["pid"].get<int64_t>());
    };
    // Kills the engine that is on air and waits for the stream to come back.
    auto killAndRecover = [&](const std::string& expectedLine) {
        pid_t pid = 0;
        ASSERT_TRUE(test::eventually([&] { return (pid = enginePid()) != 0; }, 20s));
        const size_t reportsBefore = ds->eventsNamed("agent:status").size();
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
                auto reports = ds->eventsNamed("agent:status");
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

    // A reload during the back-off brings the engine back at once; when the back-off ends the
    // supervision finds it running and leaves it be: one engine, never ended by our own clean-up.
    pid_t pid = 0;
    ASSERT_TRUE(test::eventually([&] { return (pid = enginePid()) != 0; }, 20s));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { return logCount("restarting in 8s (attempt 4)") == 1; }, 20s)) << dump();
    ds->emit("command:reload_engine");
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ Liquidsoap restarted") == 1; }, kEngineTimeout)) << dump();
    pid_t reloaded = 0;
    ASSERT_TRUE(test::eventually([&] { return (reloaded = enginePid()) != 0 && reloaded != pid; }, 20s));
    ASSERT_TRUE(test::eventually([&] { return mountListed(); }, kEngineTimeout)) << dump();
    EXPECT_TRUE(test::holdsFor(9s, [&] { return ::kill(reloaded, 0) == 0 && enginePid() == reloaded; })) << dump();
    EXPECT_EQ(logCount("Found stale processes"), 0u) << dump();

    // Ended during the back-off: no engine after it.
    ASSERT_EQ(::kill(reloaded, SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { return logCount("(attempt 5)") == 1; }, 20s)) << dump();
    agent->signal(SIGTERM);
    auto ended = agent->wait();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << ended->text() << dump();
    ASSERT_TRUE(test::eventually([&] { return !mountListed(); }, 20s));
    EXPECT_TRUE(test::holdsFor(10s, [&] { return !mountListed(); })) << "an engine came back after the stop";
    // The first start tells its whole story; each supervised restart one line and its outcome.
    EXPECT_EQ(logCount("✓ Liquidsoap process started"), 1u) << dump();
    EXPECT_EQ(logCount("🚀 Starting Liquidsoap engine..."), 2u) << dump(); // and the reload
}

// The back end goes away for a minute and comes back as a new process on the same address,
// knowing none of the old tokens: the station stays on air, the agent signs in again and its
// channel comes back, and commands, heartbeats and schedule fetches work again.
TEST_F(AgentCli, TheBackEndGoesAwayAndComesBack)
{
    auto agent = startAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ Agent is running") == 1; }, 30s)) << dump();
    const std::string stationFile = dir.path() + "/station/station.json";
    const int port = ds->port();

    ds.reset();
    EXPECT_TRUE(test::holdsFor(60s, [&] { return mountListed(); })) << "off air without the back end" << dump();
    ASSERT_GE(logCount("Event channel down, reconnecting in"), 3u) << dump();

    ds.emplace(stationFile, std::vector<std::string>{"--port", std::to_string(port)});
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ Event channel back") == 1; }, 60s)) << dump();
    std::cerr << "[ measured ] back end back to channel back: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count()
              << " ms\n";
    EXPECT_GE(logCount("✓ Signed in again"), 1u) << dump();
    ds->emit("command:go_live");
    ASSERT_TRUE(ds->waitForEvent("agent:live_started")) << dump();
    ASSERT_TRUE(test::eventually([&] { return ds->eventsNamed("rest:heartbeat").size() >= 2; }, 20s)) << dump();
    // The missed schedule is fetched again once control is back.
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ Schedule synced") >= 1; }, 90s)) << dump();
    EXPECT_TRUE(mountListed());

    agent->signal(SIGTERM);
    EXPECT_TRUE(agent->wait().value_or(ExitStatus{}).success()) << dump();
}

// Control comes back within about ten seconds of the back end's return, however long it was
// away: five rounds of 40 s away.
TEST_F(AgentCli, ControlComesBackWithinSecondsOfTheBackEnd)
{
    auto agent = startAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ Agent is running") == 1; }, 60s)) << dump();
    const std::string stationFile = dir.path() + "/station/station.json";
    const int port = ds->port();
    double worst = 0;
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        ds.reset();
        std::this_thread::sleep_for(40s); // the outage itself: nothing to poll for
        ds.emplace(stationFile, std::vector<std::string>{"--port", std::to_string(port)});
        const auto back = std::chrono::steady_clock::now();
        ASSERT_TRUE(test::eventually([&] { return logCount("✓ Event channel back") == static_cast<size_t>(round); }, 30s))
            << dump();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
        worst = std::max(worst, took);
        std::cerr << "[ measured ] round " << round << ": back end back to control back: " << took << " s\n";
        EXPECT_LT(took, 12.0) << dump();
    }
    std::cerr << "[ measured ] worst of five rounds: " << worst << " s\n";
    agent->signal(SIGTERM);
    EXPECT_TRUE(agent->wait().value_or(ExitStatus{}).success()) << dump();
}

// Started again while the back end is away: on air at once from what the last run kept, and
// back in touch once the back end answers.
TEST_F(AgentCli, OnAirWithoutTheBackEndAfterARestart)
{
    const std::string keptRecord = data + "/offline/" + station.stationId + "/engine.json";
    {
        const auto started = std::chrono::steady_clock::now();
        auto agent = startAgent();
        ASSERT_TRUE(agent) << agent.error().message();
        ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
        std::cerr << "[ measured ] -cli start to mount live, back end there, first run with its downloads: "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                         .count()
                  << " ms\n";
        ASSERT_TRUE(test::eventually([&] { return logCount("✓ Agent is running") == 1; }, 30s)) << dump();
        // Kept once the stream has stayed connected for half a minute.
        ASSERT_TRUE(test::eventually([&] { return files::exists(keptRecord); }, 60s)) << dump();
        agent->signal(SIGTERM);
        ASSERT_TRUE(agent->wait().value_or(ExitStatus{}).success()) << dump();
        ASSERT_TRUE(test::eventually([&] { return !mountListed(); }, 20s));
    }
    const std::string stationFile = dir.path() + "/station/station.json";
    const int port = ds->port();
    ds.reset();

    const auto started = std::chrono::steady_clock::now();
    auto agent = startAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
    std::cerr << "[ measured ] -cli start to mount live, back end unreachable: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";
    EXPECT_EQ(logCount("📻 On air without the back end (authentication failed: "), 1u) << dump();
    ASSERT_TRUE(test::eventually([&] { return logCount("Back end unreachable, signing in again in 4s (attempt 3)") == 1; }, 20s))
        << dump();
    EXPECT_THAT(log(), HasSubstr("Status: connected=false streaming=true mode=auto last_error=Authentication failed: "));

    ds.emplace(stationFile, std::vector<std::string>{"--port", std::to_string(port)});
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ Back end reachable again") == 1; }, 45s)) << dump();
    std::cerr << "[ measured ] back end back to connected: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count()
              << " ms\n";
    ASSERT_TRUE(ds->waitForEvent("agent:status")) << dump();
    ds->emit("command:go_live");
    ASSERT_TRUE(ds->waitForEvent("agent:live_started")) << dump();
    EXPECT_TRUE(mountListed());
    EXPECT_EQ(logCount("The streaming configuration changed"), 0u) << dump();
    EXPECT_EQ(logCount("✓ Liquidsoap restarted"), 0u) << "the engine was restarted although nothing changed" << dump();

    agent->signal(SIGTERM);
    EXPECT_TRUE(agent->wait().value_or(ExitStatus{}).success()) << dump();
}

TEST_F(AgentCli, WithoutTheBackEndAndNothingKeptItExitsWithStatus1)
{
    ds.reset();
    auto agent = startAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    auto ended = agent->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 1) << ended->text() << dump();
    EXPECT_THAT(log(), HasSubstr("Cannot go on air without the back end: station " + station.stationId +
                                 " has not been on air from this computer yet"));
    EXPECT_THAT(log(), HasSubstr("❌ Failed to start agent: authentication failed: "));
}

// A token the back end revokes is replaced after the first 401; a channel whose server falls
// silent without closing is noticed by its missing pings and comes back.
TEST_F(AgentCli, ATokenRevokedAndASilentChannelAreReplaced)
{
    const int port = ds->port();
    ds.reset();
    ds.emplace(dir.path() + "/station/station.json",
               std::vector<std::string>{"--port", std::to_string(port), "--ping-interval", "1000", "--ping-timeout", "1000"});
    auto agent = startAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ Agent is running") == 1; }, 30s)) << dump();

    ds->fault({{"revoke_tokens", true}});
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ Signed in again") == 1; }, 20s)) << dump();
    const size_t beats = ds->eventsNamed("rest:heartbeat").size();
    ASSERT_TRUE(test::eventually([&] { return ds->eventsNamed("rest:heartbeat").size() >= beats + 2; }, 20s));
    EXPECT_EQ(logCount("Signing in again..."), 1u) << dump();

    ds->fault({{"stop_pings", true}});
    ASSERT_TRUE(test::eventually([&] { return logCount("Read error: no ping from the server for 2000 ms") == 1; }, 20s))
        << dump();
    ASSERT_TRUE(ds->waitForSockets(1));
    ds->emit("command:go_live");
    ASSERT_TRUE(ds->waitForEvent("agent:live_started")) << dump();
    EXPECT_TRUE(mountListed());

    agent->signal(SIGTERM);
    EXPECT_TRUE(agent->wait().value_or(ExitStatus{}).success()) << dump();
}

// SIGTERM during a first pass over a large library stops the agent at once; an engine that
// cannot be run is retried on the back-off and comes on air once it can.
TEST_F(AgentCli, StopDuringTheFirstPassAndAnEngineThatComesLater)
{
    ds->fault({{"route", "GET /files/:name"}, {"delay_ms", 120000}});
    auto agent = startAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(test::eventually([&] { return !ds->eventsNamed("fault:GET /files/:name").empty(); }, 30s)) << dump();
    auto began = std::chrono::steady_clock::now();
    agent->signal(SIGTERM);
    auto ended = agent->wait();
    ASSERT_TRUE(ended);
    const auto stopMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    std::cerr << "[ measured ] SIGTERM to exit during the first pass: " << stopMs << " ms\n";
    EXPECT_TRUE(ended->success()) << ended->text() << dump();
    EXPECT_LT(stopMs, 10000) << dump();
    EXPECT_EQ(logCount("Start cancelled: the agent was stopped"), 1u) << dump();
    EXPECT_EQ(logCount("✓ Liquidsoap process started"), 0u) << dump();

    // An engine program that cannot be run yet (it is not executable), made runnable later.
    ds->reset();
    const std::string engine = dir.path() + "/liquidsoap";
    test::writeFile(engine, "#!/bin/sh\nexec /usr/bin/liquidsoap \"$@\"\n");
    Json cfg = Json::parse(test::readFile(dir.path() + "/config.json"));
    cfg["liquidsoap_binary"] = engine;
    test::writeFile(dir.path() + "/config.json", cfg.dump());
    agent = startAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(test::eventually([&] { return logCount("Engine could not be started (") >= 1; }, 60s)) << dump();
    ASSERT_TRUE(ds->waitForEvent("agent:status"));
    EXPECT_EQ(ds->eventsNamed("agent:status").back()["streaming"], false);
    ASSERT_EQ(::chmod(engine.c_str(), 0755), 0);
    const auto restored = std::chrono::steady_clock::now();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
    std::cerr << "[ measured ] engine program restored to on air: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restored).count()
              << " ms\n";
    ASSERT_TRUE(test::eventually([&] { return ds->eventsNamed("agent:status").back()["streaming"] == true; }, 30s));

    // SIGTERM while on air.
    began = std::chrono::steady_clock::now();
    agent->signal(SIGTERM);
    ended = agent->wait();
    std::cerr << "[ measured ] SIGTERM to exit while on air: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms\n";
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << ended->text() << dump();
}

TEST_F(AgentCli, OneAgentPerDataFolder)
{
    auto first = startAgent();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
    ASSERT_TRUE(test::eventually([&] { return log().find("✓ Agent is running") != std::string::npos; }, 30s)) << dump();
    const auto reports = ds->eventsNamed("agent:status").size();

    auto second = startAgent();
    ASSERT_TRUE(second);
    auto refused = second->wait();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (ExitStatus{false, 1, false}));
    EXPECT_EQ(logCount(fmt::format("another OrvekStreamer agent is running (pid {})", first->pid())), 1u) << dump();
    // The first one's engine and channel were left alone.
    EXPECT_TRUE(test::holdsFor(3s, [&] { return mountListed(); }));
    EXPECT_TRUE(test::eventually([&] { return ds->eventsNamed("agent:status").size() > reports; }, 10s));
    EXPECT_EQ(logCount("Authenticating with backend..."), 1u);

    // Killed outright, it leaves no lock behind; its engine, left running without it, is a
    // stale engine that the next agent ends before it starts its own.
    first->signal(SIGKILL);
    (void)first->wait();
    auto third = startAgent();
    ASSERT_TRUE(third);
    ASSERT_TRUE(test::eventually([&] { return logCount("Authenticating with backend...") == 2; }, 20s)) << dump();
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ Agent is running") == 2; }, 60s)) << dump();
    EXPECT_EQ(logCount(fmt::format("Found stale processes on port {}, cleaning up...", station.harborPort)), 1u)
        << dump();
    third->signal(SIGTERM);
    EXPECT_TRUE(third->wait().value_or(ExitStatus{}).success()) << dump();
}

} // namespace
} // namespace orvek
