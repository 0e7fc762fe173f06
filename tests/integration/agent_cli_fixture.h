// The whole agent from outside: a station on the development back end, a private icecast2 and
// the agent's config; the real executable in its console run mode is started by each test.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include <unistd.h>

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

namespace orvek {

using namespace std::chrono_literals;

constexpr auto kEngineTimeout = 90s;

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

        nlohmann::json cfg = {
            {"active_profile", "Main"},
            {"profiles", nlohmann::json::array({{{"name", "Main"}, {"api_endpoint", ds->baseUrl()}, {"station_id", station.stationId},
                                        {"api_key", station.apiKey}, {"api_secret", station.apiSecret}}})},
            {"media_cache_dir", data + "/media"},
            {"log_dir", data + "/logs"},
            {"liquidsoap_binary", "liquidsoap"},
            {"liquidsoap_port", station.harborPort},
            {"heartbeat_interval", 1},
            {"status_port", 0}, // tests that want the status endpoint give it a free port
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

    // One more key of config.json (before the agent starts).
    void setConfig(const std::string& key, const nlohmann::json& value)
    {
        nlohmann::json cfg = nlohmann::json::parse(test::readFile(dir.path() + "/config.json"));
        cfg[key] = value;
        test::writeFile(dir.path() + "/config.json", cfg.dump());
    }
    std::string engineLog() const { return files::readFile(data + "/logs/liquidsoap.log").value_or(""); }
    // The agent started, with its stream on the mount.
    Result<ChildProcess> startOnAir()
    {
        auto agent = startAgent();
        if (agent) {
            EXPECT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
        }
        return agent;
    }
    // SIGTERM: the agent stops and exits with status 0.
    void stopAgent(ChildProcess& agent)
    {
        agent.signal(SIGTERM);
        EXPECT_TRUE(agent.wait().value_or(ExitStatus{}).success()) << dump();
    }
    // The live input's own password, as the agent's start kept it in config.json.
    std::string harborPassword() const
    {
        auto cfg = nlohmann::json::parse(test::readFile(dir.path() + "/config.json"));
        return cfg["profiles"][0].value("harbor_password", std::string());
    }
    // The engine's PID as the agent's last status report gives it; 0 when not running.
    pid_t enginePid() const
    {
        auto reports = ds->eventsNamed("agent:status");
        if (reports.empty() || !reports.back()["liquidsoap"]["running"].get<bool>())
            return 0;
        return static_cast<pid_t>(reports.back()["liquidsoap"]["pid"].get<int64_t>());
    }
    std::string log() const { return files::readFile(test::todaysLogPath(data + "/logs")).value_or(""); }
    std::string dump() const { return "---- agent log ----\n" + log(); }
    bool mountListed() const { return icecast.isListed(station.icecastMount); }
    size_t logCount(const std::string& fragment) const { return test::countLines(log(), fragment); }

    test::TempDir dir;
    test::IcecastServer icecast{"ice-" + std::to_string(::getpid())};
    test::StationOptions station;
    std::optional<test::DevStation> ds;
    const std::string home = dir.path() + "/home";
    const std::string data = home + "/.orvek-streamer";
};

} // namespace orvek
