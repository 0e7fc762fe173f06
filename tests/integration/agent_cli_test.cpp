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

namespace orvek {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kEngineTimeout = 90s;

// A short real MP3, so the engine plays the playlist and not its filler.
std::string makeTone(const std::string& dir)
{
    const std::string path = dir + "/tone.mp3";
    auto child = ChildProcess::spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "sine=frequency=440:duration=4", "-ac", "2", "-ar", "44100", "-b:a", "128k",
                                      "-y", path});
    if (!child || !child->wait().value_or(ExitStatus{false, 1}).success())
        return "";
    return files::readFile(path).value_or("");
}

std::vector<Json> eventsNamed(const test::DevStation& ds, const std::string& name)
{
    std::vector<Json> out;
    for (const auto& e : ds.events())
        if (e["event"] == name)
            out.push_back(e["payload"]);
    return out;
}

TEST(AgentCli, RunsTheStationAndStopsOnSigterm)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "liquidsoap refuses to run as root: run as an unprivileged user (scripts/test does)";
    test::TempDir dir;
    test::IcecastServer icecast("ice-" + std::to_string(::getpid()));
    ASSERT_EQ(icecast.start(), "");

    const std::string tone = makeTone(dir.path());
    ASSERT_FALSE(tone.empty()) << "ffmpeg could not make the test tone";
    test::StationOptions station;
    station.apiSecret = "api-secret-" + std::to_string(::getpid());
    station.icecastPort = icecast.port();
    station.icecastPassword = icecast.sourcePassword();
    station.icecastMount = "/agent-" + std::to_string(::getpid());
    station.harborPort = test::freePort();
    station.mediaFiles = {{"One.mp3", tone}, {"Two.mp3", tone}, {"Three.mp3", tone}};
    test::DevStation ds(test::writeStation(dir.path() + "/station", station));

    const std::string home = dir.path() + "/home";
    const std::string data = home + "/.orvek-streamer";
    Json cfg = {
        {"active_profile", "Main"},
        {"profiles", Json::array({{{"name", "Main"}, {"api_endpoint", ds.baseUrl()}, {"station_id", station.stationId},
                                    {"api_key", station.apiKey}, {"api_secret", station.apiSecret}}})},
        {"media_cache_dir", data + "/media"},
        {"log_dir", data + "/logs"},
        {"liquidsoap_binary", "liquidsoap"},
        {"liquidsoap_port", station.harborPort},
        {"heartbeat_interval", 1},
    };
    test::writeFile(dir.path() + "/config.json", cfg.dump());

    SpawnOptions options;
    options.extraEnv = {{"HOME", home}};
    options.stdoutMode = SpawnOptions::Stream::Null;
    options.killOnDestroy = true;
    auto agent = ChildProcess::spawn({ORVEK_STREAMER_EXE, "-cli", "-config", dir.path() + "/config.json"}, options);
    ASSERT_TRUE(agent) << agent.error().message();
    const std::string appLog = data + "/logs/orvek-streamer-" + [] {
        char buf[16];
        std::time_t t = std::time(nullptr);
        std::strftime(buf, sizeof buf, "%Y-%m-%d", std::localtime(&t));
        return std::string(buf);
    }() + ".log";
    auto log = [&] { return files::readFile(appLog).value_or(""); };
    auto dump = [&] { return "---- agent log ----\n" + log(); };

    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
    ASSERT_TRUE(test::eventually([&] { return log().find("✓ Agent is running") != std::string::npos; }, 30s)) << dump();
    EXPECT_THAT(log(), HasSubstr("✓ Liquidsoap process started"));
    for (const auto& [name, content] : station.mediaFiles)
        EXPECT_TRUE(files::exists(data + "/media/" + station.stationId + "/" + name)) << name;

    // A status report right after the start, then heartbeats each followed by a report.
    ASSERT_TRUE(ds.waitForEvent("agent:status"));
    Json report = eventsNamed(ds, "agent:status").front();
    EXPECT_EQ(report["status"], "online");
    EXPECT_EQ(report["mode"], "auto");
    EXPECT_EQ(report["streaming"], true);
    EXPECT_EQ(report["version"], "0.1.0");
    EXPECT_TRUE(report["uptime"].is_number_integer());
    EXPECT_EQ(report["liquidsoap"]["running"], true);
    const auto firstPid = report["liquidsoap"]["pid"].get<int64_t>();
    ASSERT_TRUE(test::eventually([&] { return eventsNamed(ds, "rest:heartbeat").size() >= 2; }, 20s));

    // Commands from the back end.
    ds.emit("command:update_playlist", R"({"playlistId":"default"})");
    ds.emit("command:go_live");
    ASSERT_TRUE(ds.waitForEvent("agent:live_started"));
    EXPECT_EQ(eventsNamed(ds, "agent:live_started").front()["mode"], "live");
    ds.emit("command:stop_live");
    ASSERT_TRUE(ds.waitForEvent("agent:live_stopped"));
    ds.emit("command:reload_engine");
    ASSERT_TRUE(test::eventually([&] { return log().find("✓ Liquidsoap restarted") != std::string::npos; }, kEngineTimeout))
        << dump();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
    int64_t newPid = 0;
    ASSERT_TRUE(test::eventually(
        [&] {
            auto reports = eventsNamed(ds, "agent:status");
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
    EXPECT_TRUE(ds.waitForSockets(0));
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

} // namespace
} // namespace orvek
