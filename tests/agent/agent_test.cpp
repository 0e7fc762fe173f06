// The agent in-process against the development back end, with a fake engine that records what
// it is asked to do.
#include "agent/agent.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "fake_engine.h"
#include "common/logger.h"
#include "monitor/service.h"
#include "monitor/snapshot.h"
#include "support/devstation.h"
#include "support/logs.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace orvek::agent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using test::countLines;
using test::eventually;

// A Status that holds a failure's message, for results taken on another thread.
Status statusOf(const orvek::Status& st)
{
    Status s;
    s.LastError = st ? "" : st.error().message();
    return s;
}

// The engine watcher's turns, counted by its hook, which can also hold it at the end of a turn.
class WatcherTurns {
public:
    void turn()
    {
        std::unique_lock lock(m_mu);
        ++m_turns;
        m_parked = m_hold;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return !m_hold; });
        m_parked = false;
    }
    // Until the watcher stands at the end of a turn.
    bool hold()
    {
        std::unique_lock lock(m_mu);
        m_hold = true;
        return m_cv.wait_for(lock, 10s, [&] { return m_parked; });
    }
    void release()
    {
        {
            std::lock_guard lock(m_mu);
            m_hold = false;
        }
        m_cv.notify_all();
    }
    // Until n more turns are over, the first of them begun after this call.
    bool await(int n)
    {
        std::unique_lock lock(m_mu);
        const int until = m_turns + n + 1;
        return m_cv.wait_for(lock, 10s, [&] { return m_turns >= until; });
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    int m_turns = 0;
    bool m_hold = false;
    bool m_parked = false;
};

// A program left running with no parent here, as a leftover of an earlier run would be: the
// script is written as <dir>/<name>, started through a shell that exits at once, and prints
// its PID once its socket is ready. Killed by PID at the end.
class Orphan {
public:
    Orphan(const std::string& dir, const std::string& name, const std::string& script, int port)
    {
        const std::string path = dir + "/" + name;
        const std::string out = path + ".out";
        test::writeFile(path, script);
        if (::chmod(path.c_str(), 0755) != 0)
            throw std::runtime_error("chmod " + path);
        auto sh = ChildProcess::spawn({"/bin/sh", "-c", "\"$0\" \"$1\" </dev/null >\"$2\" 2>&1 &", path,
                                       std::to_string(port), out});
        if (!sh || !sh->wait())
            throw std::runtime_error("cannot start " + path);
        if (!test::eventually([&] {
                std::error_code ec;
                return std::filesystem::file_size(out, ec) > 0 && test::readFile(out).find('\n') != std::string::npos;
            }))
            throw std::runtime_error(name + " did not come up");
        m_pid = std::stoi(test::readFile(out));
    }
    ~Orphan() { ::kill(m_pid, SIGKILL); }
    pid_t pid() const { return m_pid; }
    // Running, and not a zombie waiting for a parent that may never reap it.
    bool alive() const
    {
        std::error_code ec;
        if (!std::filesystem::exists(fmt::format("/proc/{}/stat", m_pid), ec))
            return false;
        const std::string stat = test::readFile(fmt::format("/proc/{}/stat", m_pid));
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    }

private:
    pid_t m_pid = 0;
};

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        station.mediaFiles = {{"A - One.mp3", "one"}, {"B - Two.mp3", "two"}, {"C - Three.mp3", "three"}};
        station.playlistsJson = R"([
            {"id": "default", "name": "Default", "tracks": [{"filename": "A - One.mp3"}, {"filename": "B - Two.mp3"}, {"filename": "C - Three.mp3"}]},
            {"id": "evening", "name": "Evening", "tracks": [{"filename": "C - Three.mp3"}]}])";
    }

    void startStation() { ds = std::make_unique<test::DevStation>(test::writeStation(dir.path() + "/station", station)); }

    std::shared_ptr<config::SharedConfig> makeConfig(bool withProfile = true)
    {
        config::Config c = config::DefaultConfig();
        c.HeartbeatInterval = 1;
        c.LiquidsoapPort = test::freePort();
        c.Profiles.clear();
        c.ActiveProfile.clear();
        if (withProfile) {
            c.Profiles = {{"Default", ds->baseUrl(), station.stationId, station.apiKey, station.apiSecret}};
            c.ActiveProfile = "Default";
        }
        return std::make_shared<config::SharedConfig>(c);
    }

    std::unique_ptr<Agent> makeAgent(std::shared_ptr<config::SharedConfig> cfg, AgentOptions options = fastOptions())
    {
        auto engine = std::make_unique<FakeEngine>(dir.path() + "/playlist.m3u");
        fake = engine.get();
        return std::make_unique<Agent>(std::move(cfg), std::move(engine), options);
    }
    static AgentOptions fastOptions()
    {
        AgentOptions options;
        options.startWait = 100ms;
        options.cleanupWait = 10ms;
        options.retryDelay = 5ms;
        options.heartbeatUnit = 200ms;
        options.watchTick = 20ms;
        options.keepScriptAfter = 0ms;
        options.notRespondingAfter = 1h; // the fake says nothing unless a test makes it
        return options;
    }
    std::string playlistText() const
    {
        std::error_code ec;
        if (!std::filesystem::exists(dir.path() + "/playlist.m3u", ec))
            return "";
        return test::readFile(dir.path() + "/playlist.m3u");
    }

    log::Capture capture;
    test::TempDir dir;
    test::ScopedEnv home{"HOME", dir.path() + "/home"};
    test::StationOptions station;
    std::unique_ptr<test::DevStation> ds;
    FakeEngine* fake = nullptr;
};

TEST_F(AgentTest, StartWithoutAnActiveProfileFailsAtOnce)
{
    startStation();
    auto agent = makeAgent(makeConfig(false));
    auto st = agent->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no active profile configured");
    EXPECT_FALSE(agent->IsRunning());
    EXPECT_EQ(agent->GetStatus().Mode, "stopped");
    EXPECT_FALSE(capture.contains("Authenticating"));
}

TEST_F(AgentTest, FailedAuthenticationIsRecordedAndLeavesItStopped)
{
    startStation();
    auto cfg = makeConfig();
    cfg->modify([](config::Config& c) { c.Profiles[0].APISecret = "wrong"; });
    auto agent = makeAgent(cfg);
    auto st = agent->Start();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("authentication failed: "));
    EXPECT_FALSE(agent->IsRunning());
    EXPECT_THAT(agent->GetStatus().LastError, ::testing::StartsWith("Authentication failed: "));
    EXPECT_FALSE(agent->GetStatus().Connected);
}

TEST_F(AgentTest, FreshStartDownloadsStartsTheEngineOnceAndReports)
{
    startStation();
    std::vector<Status> seen; // outlives the agent, whose destructor reports the stop
    std::vector<RunPhase> phases;
    std::mutex seenMu;
    auto agent = makeAgent(makeConfig());
    agent->SetStatusCallback([&](Status s) {
        std::lock_guard lock(seenMu);
        seen.push_back(s);
    });
    agent->Subscribe([&](const AgentState& state) {
        std::lock_guard lock(seenMu);
        if (phases.empty() || phases.back() != state.Run)
            phases.push_back(state.Run);
    });
    auto st = agent->Start();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(agent->IsRunning());

    EXPECT_EQ(fake->starts, 1);
    EXPECT_EQ(fake->generated, 1);
    ASSERT_TRUE(fake->icecast);
    EXPECT_EQ(fake->icecast->Password, station.icecastPassword);
    // Started from within the first pass right after the first download; once the pass is over
    // the playlist holds every track.
    for (const auto& [name, content] : station.mediaFiles)
        EXPECT_THAT(playlistText(), HasSubstr(name));
    EXPECT_TRUE(capture.contains("✓ Liquidsoap process started"));
    EXPECT_FALSE(capture.contains("✓ Local tracks found"));

    Status status = agent->GetStatus();
    EXPECT_TRUE(status.Connected);
    EXPECT_TRUE(status.Streaming);
    EXPECT_EQ(status.Mode, "auto");
    AgentState state = agent->GetState();
    EXPECT_EQ(state.Run, RunPhase::Running);
    EXPECT_EQ(state.Engine, EnginePhase::OnAir);
    EXPECT_EQ(state.Channel, ChannelPhase::Connected);
    EXPECT_FALSE(state.FirstPass);
    EXPECT_EQ(state.MediaTotal, 3);
    EXPECT_EQ(state.MediaDone, 3);

    ASSERT_TRUE(ds->waitForEvent("agent:status"));
    Json report = ds->eventsNamed("agent:status").front();
    EXPECT_EQ(report["status"], "online");
    EXPECT_EQ(report["version"], "0.1.0");
    EXPECT_EQ(report["mode"], "auto");
    EXPECT_EQ(report["streaming"], true);
    EXPECT_TRUE(report["uptime"].is_number_integer());
    EXPECT_EQ(report["liquidsoap"]["pid"], 4242);
    EXPECT_EQ(report.size(), 6u);

    // Heartbeats, each followed by a status report.
    ASSERT_TRUE(eventually([&] { return ds->eventsNamed("rest:heartbeat").size() >= 2; }));
    ASSERT_TRUE(ds->waitForEvent("agent:status", 3));

    {
        std::lock_guard lock(seenMu);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().Uptime, 0);
    }

    // A second Start while running changes nothing.
    ASSERT_TRUE(agent->Start());
    EXPECT_TRUE(capture.contains("Agent is already running"));
    EXPECT_EQ(fake->starts, 1);
    EXPECT_EQ(ds->connectedSockets(), 1);

    agent->Stop();
    EXPECT_FALSE(agent->IsRunning());
    EXPECT_EQ(fake->stops, 1);
    EXPECT_EQ(agent->GetStatus().Mode, "stopped");
    EXPECT_FALSE(agent->GetStatus().Connected);
    EXPECT_FALSE(agent->GetStatus().Streaming); // the engine is stopped, so nothing streams
    EXPECT_TRUE(ds->waitForSockets(0));
    {
        std::lock_guard lock(seenMu);
        EXPECT_EQ(phases, (std::vector<RunPhase>{RunPhase::Starting, RunPhase::Running, RunPhase::Stopping,
                                                 RunPhase::Stopped}));
    }
    agent->Stop();
    EXPECT_TRUE(capture.contains("Agent is already stopped"));

    // Start again: the tracks are cached, so the engine starts after the wait with the
    // default playlist; the uptime restarts.
    capture.clear();
    ASSERT_TRUE(agent->Start());
    EXPECT_TRUE(capture.contains("✓ Local tracks found, starting with scheduled playlist"));
    EXPECT_TRUE(capture.contains("No active schedule block, using default playlist"));
    EXPECT_EQ(fake->starts, 2);
    EXPECT_LT(agent->GetStatus().Uptime, 2);
}

TEST_F(AgentTest, CachedTracksStartWithTheScheduledPlaylist)
{
    station.scheduleJson = R"([{"id": "b1", "name": "All day", "day_of_week": null, "start_time": "00:00:00",
        "end_time": "23:59:59", "source_type": "playlist", "source_id": "evening", "priority": 1, "enabled": true}])";
    startStation();
    {
        auto agent = makeAgent(makeConfig());
        ASSERT_TRUE(agent->Start()); // downloads
    }
    capture.clear();
    auto agent = makeAgent(makeConfig());
    ASSERT_TRUE(agent->Start());
    EXPECT_TRUE(capture.contains("[Schedule] Using scheduled playlist: evening"));
    EXPECT_EQ(fake->starts, 1);
    std::string m3u = playlistText();
    EXPECT_THAT(m3u, HasSubstr("C - Three.mp3"));
    EXPECT_THAT(m3u, ::testing::Not(HasSubstr("A - One.mp3")));
}

// A first pass cut after the head of each file leaves partial files in the media folder: the
// engine does not start on them (it would play an empty playlist). A track that lands while the
// engine plays is written into its playlist, whatever started the engine.
TEST_F(AgentTest, PartialFilesStartNothingAndALandingTrackJoinsThePlaylist)
{
    for (auto& [name, content] : station.mediaFiles)
        content = std::string(4000, name[0]);
    startStation();
    // Loudness measuring off: its own rewrite of the playlist must not stand in for the one here.
    std::filesystem::create_directories(dir.path() + "/home/.orvek-streamer");
    test::writeFile(dir.path() + "/home/.orvek-streamer/audio-settings.json", R"({"loudness_target_lufs": 0})");
    const std::string media = dir.path() + "/home/.orvek-streamer/media/" + station.stationId;
    AgentOptions options = fastOptions();
    options.media.retryAfter = {};
    ds->link({{"cut_after_bytes", 1}});
    {
        auto agent = makeAgent(makeConfig(), options);
        ASSERT_TRUE(agent->Start());
        ASSERT_TRUE(std::filesystem::exists(media + "/A - One.mp3.tmp"));
        ASSERT_TRUE(std::filesystem::exists(media + "/A - One.mp3.resume.tmp"));
        EXPECT_EQ(fake->starts, 0);
        EXPECT_FALSE(capture.contains("✓ Local tracks found"));

        ds->link(nlohmann::json::object());
        ds->emit("command:sync_media");
        ASSERT_TRUE(eventually(
            [&] { return fake->starts == 1 && playlistText().find("C - Three.mp3") != std::string::npos; }, 20s))
            << fake->starts << "\n" << playlistText();
    }

    // Cached tracks start the engine before the missing one has landed; the periodic pass that
    // brings it writes it in.
    std::filesystem::remove(media + "/B - Two.mp3");
    ds->link({{"cut_after_bytes", 1}});
    options.media.syncInterval = 200ms;
    capture.clear();
    auto agent = makeAgent(makeConfig(), options);
    ASSERT_TRUE(agent->Start());
    EXPECT_TRUE(capture.contains("✓ Local tracks found, starting with scheduled playlist"));
    EXPECT_EQ(fake->starts, 1);
    EXPECT_THAT(playlistText(), HasSubstr("A - One.mp3"));
    EXPECT_THAT(playlistText(), ::testing::Not(HasSubstr("B - Two.mp3")));
    ds->link(nlohmann::json::object());
    EXPECT_TRUE(eventually([&] { return playlistText().find("B - Two.mp3") != std::string::npos; }, 20s))
        << playlistText();
    EXPECT_EQ(fake->starts, 1);
}

TEST_F(AgentTest, CommandsFromTheBackEnd)
{
    startStation();
    auto agent = makeAgent(makeConfig());
    ASSERT_TRUE(agent->Start());

    ds->emit("command:update_playlist", R"({"playlistId":"evening"})");
    ASSERT_TRUE(eventually([&] { return playlistText().find("A - One.mp3") == std::string::npos; }));
    for (const char* payload : {R"({"playlistId":""})", "{}", R"("evening")", ""}) {
        SCOPED_TRACE(payload);
        ds->emit("command:update_playlist", R"({"playlistId":"evening"})");
        ASSERT_TRUE(eventually([&] { return playlistText().find("A - One.mp3") == std::string::npos; }));
        ds->emit("command:update_playlist", payload);
        ASSERT_TRUE(eventually([&] { return playlistText().find("A - One.mp3") != std::string::npos; }));
    }

    ds->emit("command:go_live");
    ASSERT_TRUE(ds->waitForEvent("agent:live_started"));
    Json started = ds->eventsNamed("agent:live_started").front();
    EXPECT_EQ(started["mode"], "live");
    EXPECT_TRUE(started["timestamp"].is_string());
    EXPECT_EQ(agent->GetStatus().Mode, "live");
    EXPECT_TRUE(agent->GetStatus().Connected);

    ds->emit("command:stop_live");
    ASSERT_TRUE(ds->waitForEvent("agent:live_stopped"));
    EXPECT_EQ(ds->eventsNamed("agent:live_stopped").front()["mode"], "auto");
    EXPECT_EQ(agent->GetStatus().Mode, "auto");

    ds->emit("command:reload_engine");
    ASSERT_TRUE(eventually([&] { return fake->restarts == 1; }));
    fake->failRestart = true;
    ds->emit("command:reload_engine");
    ASSERT_TRUE(eventually([&] { return capture.contains("Failed to restart Liquidsoap: failed to restart after 5 retries: boom"); }));
    EXPECT_THAT(agent->GetStatus().LastError, HasSubstr("failed to restart after 5 retries: boom"));
    EXPECT_TRUE(agent->GetStatus().Connected);

    ds->emit("command:update_schedule");
    ASSERT_TRUE(eventually([&] { return capture.contains("✓ Schedule synced"); }));
    // A track added on the back end arrives with the next commanded sync, which then writes
    // the default playlist.
    test::writeFile(dir.path() + "/station/media/D - Four.mp3", "four");
    capture.clear();
    ds->emit("command:sync_media");
    ds->emit("command:sync_media"); // two side by side: one pass, or a second after it
    auto writes = [&] {
        return static_cast<size_t>(std::ranges::count(capture.lines(), std::string("Updating playlist: default")));
    };
    ASSERT_TRUE(eventually([&] { return writes() >= 1; }));
    EXPECT_EQ(test::readFile(dir.path() + "/home/.orvek-streamer/media/station-1/D - Four.mp3"), "four");
    // Each pass writes once when it ends, and the one that brought D also as D landed (the
    // engine was playing).
    auto passes = [&] { return countLines(capture, "Syncing media library..."); };
    EXPECT_TRUE(test::holdsFor(300ms, [&] { return passes() <= 2 && writes() <= passes() + 1; }))
        << passes() << " passes, " << writes() << " writes";
    agent.reset(); // with commanded syncs possibly in flight
}

TEST_F(AgentTest, EngineStartRetriesTwiceThenSucceeds)
{
    startStation();
    auto agent = makeAgent(makeConfig());
    fake->failStarts = 2;
    ASSERT_TRUE(agent->Start());
    EXPECT_EQ(fake->starts, 1);
    EXPECT_TRUE(capture.contains("Failed to start Liquidsoap (attempt 1/3), retrying in 5ms..."));
    EXPECT_TRUE(capture.contains("Failed to start Liquidsoap (attempt 2/3), retrying in 10ms..."));
    EXPECT_TRUE(capture.contains("✓ Liquidsoap process started"));

}

// Three failed engine starts leave the agent running without an engine: the status and the
// report to the back end say so, and the supervision keeps trying on its back-off.
TEST_F(AgentTest, ThreeFailedStartsAreRetriedAndNeverReportedAsStreaming)
{
    startStation();
    auto options = fastOptions();
    options.restartBackoff = 300ms;
    auto cfg = makeConfig();
    const int port = cfg->read([](const config::Config& c) { return c.LiquidsoapPort; });
    auto agent = makeAgent(cfg, options);
    fake->failStarts = 3;
    ASSERT_TRUE(agent->Start());
    EXPECT_TRUE(capture.contains("✗ Failed to start Liquidsoap after 3 attempts: engine would not start"));
    EXPECT_TRUE(capture.contains("    1. Liquidsoap is installed: sudo apt-get install liquidsoap"));
    EXPECT_TRUE(capture.contains(fmt::format("    2. Port {0} is not in use: lsof -nP -iTCP:{0} -sTCP:LISTEN", port)));
    ASSERT_TRUE(ds->waitForEvent("agent:status"));
    if (fake->starts == 0) { // the supervisor's first retry comes 300 ms after the failure
        EXPECT_FALSE(agent->GetStatus().Streaming);
        EXPECT_EQ(ds->eventsNamed("agent:status").front()["streaming"], false);
    }
    ASSERT_TRUE(eventually([&] { return fake->starts == 1; }));
    EXPECT_TRUE(capture.contains("Engine could not be started (engine would not start), restarting in 300ms (attempt 1)"));
    EXPECT_TRUE(eventually([&] { return agent->GetStatus().Streaming; }));
    EXPECT_TRUE(eventually([&] { return agent->GetState().Engine == EnginePhase::OnAir; }));
}

// A leftover engine of this user (a liquidsoap that is nobody's child here) is ended before the
// start; any other program on the port is named and left alone, and the start fails.
TEST_F(AgentTest, HarborPortHolders)
{
    startStation();
    auto cfg = makeConfig();
    const int port = cfg->read([](const config::Config& c) { return c.LiquidsoapPort; });
    {
        Orphan stale(dir.path(), "liquidsoap",
                     "#!/usr/bin/python3\nimport os, socket, sys, time\n"
                     "s = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                     "s.bind(('127.0.0.1', int(sys.argv[1])))\ns.listen()\n"
                     "print(os.getpid(), flush=True)\ntime.sleep(600)\n",
                     port);
        auto agent = makeAgent(cfg);
        ASSERT_TRUE(agent->Start());
        EXPECT_TRUE(capture.contains(fmt::format("Found stale processes on port {}, cleaning up...", port)));
        EXPECT_TRUE(eventually([&] { return !stale.alive(); }));
        EXPECT_EQ(fake->starts, 1);
    }
    capture.clear();
    {
        Orphan other(dir.path(), "keeper",
                     "#!/usr/bin/node\nrequire('net').createServer(() => {}).listen(Number(process.argv[2]), "
                     "'127.0.0.1', () => console.log(process.pid));\n",
                     port);
        auto agent = makeAgent(cfg);
        ASSERT_TRUE(agent->Start());
        EXPECT_TRUE(capture.contains(fmt::format(
            "Port {} is held by keeper (PID {}), which is not a stale engine of ours: leaving it alone", port,
            other.pid())))
            << capture.text();
        EXPECT_TRUE(capture.contains(fmt::format("✗ Failed to start Liquidsoap after 3 attempts: harbor port {} is "
                                                 "in use by keeper (PID {})",
                                                 port, other.pid())));
        EXPECT_TRUE(other.alive());
        EXPECT_EQ(fake->starts, 0);
    }
}

// A look-up of the port that hangs (a stale network mount) holds up neither Stop nor the start
// it belongs to for longer than it takes to see the stop.
TEST_F(AgentTest, AHungPortLookupDoesNotHangStop)
{
    startStation();
    const std::string hung = dir.path() + "/hung-lsof";
    test::writeFile(hung, "#!/bin/sh\nexec sleep 60\n");
    ASSERT_EQ(::chmod(hung.c_str(), 0755), 0);
    auto options = fastOptions();
    options.lsof = hung;
    options.lookupTimeout = 60s;
    auto agent = makeAgent(makeConfig(), options);
    Status started;
    std::thread starter([&] { started = statusOf(agent->Start()); });
    ASSERT_TRUE(eventually([&] { return capture.contains("✓ First track ready, streaming can start"); }));
    const auto began = std::chrono::steady_clock::now();
    agent->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    starter.join();
    EXPECT_EQ(started.LastError, "start cancelled");
    EXPECT_EQ(fake->starts, 0);
}

TEST_F(AgentTest, LosingTheBackEndMarksItDisconnectedAndKeepsPlaying)
{
    startStation();
    auto agent = makeAgent(makeConfig());
    ASSERT_TRUE(agent->Start());
    ASSERT_TRUE(agent->GetStatus().Connected);
    ds.reset();
    ASSERT_TRUE(eventually([&] { return !agent->GetStatus().Connected; })); // the channel is down now
    ASSERT_TRUE(eventually([&] { return capture.contains("Heartbeat failed: "); }));
    EXPECT_THAT(agent->GetStatus().LastError, HasSubstr("failed to send heartbeat"));
    EXPECT_TRUE(fake->IsRunning());
    EXPECT_EQ(fake->stops, 0);
    EXPECT_TRUE(agent->GetStatus().Streaming);
}

TEST_F(AgentTest, HandlersSurviveBadPayloads)
{
    startStation();
    auto agent = makeAgent(makeConfig());
    ASSERT_TRUE(agent->Start());
    const std::string before = playlistText();
    for (const char* event : {"agent:welcome", "command:go_live", "command:stop_live", "command:update_schedule",
                              "command:update_playlist"})
        for (const char* payload : {"", "[1,2]", "\"text\"", "null", "{\"playlistId\": 7, \"message\": {}}"})
            ds->emit(event, payload);
    ds->emit("command:update_playlist", R"({"playlistId":"evening"})");
    ASSERT_TRUE(eventually([&] { return playlistText().find("A - One.mp3") == std::string::npos; }));
    EXPECT_TRUE(agent->GetStatus().Connected);
    EXPECT_TRUE(capture.contains("✓ Connected: {}"));
    EXPECT_FALSE(before.empty());
}

// Stop during each stall of a start returns promptly, cancels the start and leaves no engine.
TEST_F(AgentTest, StopDuringEachPhaseOfStart)
{
    struct Phase {
        const char* what;
        nlohmann::json fault;      // applied before the start; null: none
        const char* reachedEvent;  // the devstation saw this: the start is held there
        const char* reachedLog;    // or the agent logged this
    };
    const Phase phases[] = {
        {"a stalled sign-in", {{"route", "POST /api/agents/auth"}, {"delay_ms", 60000}},
         "fault:POST /api/agents/auth", nullptr},
        {"a stalled dial", {{"hold_upgrades", true}}, "upgrade:held", nullptr},
        {"a first pass downloading", {{"route", "GET /files/:name"}, {"delay_ms", 60000}}, "fault:GET /files/:name",
         nullptr},
        {"a wait", nullptr, nullptr, "Waiting for initial schedule evaluation..."},
    };
    startStation();
    for (const auto& phase : phases) {
        SCOPED_TRACE(phase.what);
        ds->reset();
        capture.clear();
        if (!phase.fault.is_null())
            ds->fault(phase.fault);
        auto options = fastOptions();
        options.startWait = 60s;
        auto agent = makeAgent(makeConfig(), options);
        fake->autoConnect = false; // the waits end once the stream is on air: hold them
        Status started;
        std::thread starter([&] { started = statusOf(agent->Start()); });
        ASSERT_TRUE(eventually(
            [&] {
                return phase.reachedEvent ? !ds->eventsNamed(phase.reachedEvent).empty()
                                          : capture.contains(phase.reachedLog);
            },
            20s));
        const int startsBefore = fake->starts;
        const auto began = std::chrono::steady_clock::now();
        agent->Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
        starter.join();
        EXPECT_EQ(started.LastError, "start cancelled");
        EXPECT_EQ(countLines(capture, "Start cancelled: the agent was stopped"), 1u);
        EXPECT_FALSE(agent->IsRunning());
        EXPECT_EQ(agent->GetStatus().Mode, "stopped");
        EXPECT_EQ(agent->GetState().Run, RunPhase::Stopped);
        EXPECT_TRUE(test::holdsFor(300ms, [&] { return !fake->IsRunning() && fake->starts == startsBefore; }));
        EXPECT_FALSE(capture.contains("✓ Agent is running"));
        agent.reset();
        ds->fault({{"hold_upgrades", false}});
        EXPECT_TRUE(ds->waitForSockets(0));
    }
}

// Stop against the engine paths that do not come from Start itself: nothing starts afterwards.
TEST_F(AgentTest, StopFencesTheLaterEnginePaths)
{
    station.mediaFiles = {};
    startStation();
    {
        // The first download of a later pass would start the engine; Stop comes during it.
        auto agent = makeAgent(makeConfig());
        ASSERT_TRUE(agent->Start());
        EXPECT_EQ(fake->starts, 0);
        test::writeFile(dir.path() + "/station/media/A - One.mp3", "one");
        ds->fault({{"route", "GET /files/:name"}, {"delay_ms", 1500}});
        const std::string before = playlistText();
        ds->emit("command:sync_media");
        ASSERT_TRUE(eventually([&] { return !ds->eventsNamed("fault:GET /files/:name").empty(); }));
        agent->Stop();
        EXPECT_TRUE(test::holdsFor(2500ms, [&] { return fake->starts == 0 && !fake->IsRunning(); }));
        EXPECT_EQ(playlistText(), before);
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/home/.orvek-streamer/media/station-1/A - One.mp3"));
    }
    ds->reset();
    {
        // A reload held in its pause between the engine's stop and its start.
        auto agent = makeAgent(makeConfig());
        ASSERT_TRUE(agent->Start()); // the cached track starts the engine after the wait
        ASSERT_TRUE(fake->IsRunning());
        fake->holdRestart = true;
        ds->emit("command:reload_engine");
        ASSERT_TRUE(eventually([&] { return fake->inRestartPause.load(); }));
        const auto began = std::chrono::steady_clock::now();
        agent->Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
        EXPECT_TRUE(test::holdsFor(500ms, [&] { return !fake->IsRunning() && fake->starts == 1; }));
        EXPECT_FALSE(capture.contains("Failed to restart Liquidsoap"));
    }
}

// Whatever writes the playlist file writes what the schedule says is on now.
TEST_F(AgentTest, TheScheduledPlaylistKeepsPrecedence)
{
    station.scheduleJson = R"([{"id": "b1", "name": "All day", "day_of_week": null, "start_time": "00:00:00",
        "end_time": "23:59:59", "source_type": "playlist", "source_id": "evening", "priority": 1, "enabled": true}])";
    auto files = station.mediaFiles;
    station.mediaFiles = {};
    startStation();
    auto agent = makeAgent(makeConfig());
    ASSERT_TRUE(agent->Start()); // nothing to play yet
    EXPECT_EQ(fake->starts, 0);
    auto scheduled = [&] {
        const std::string m3u = playlistText();
        return m3u.find("C - Three.mp3") != std::string::npos && m3u.find("A - One.mp3") == std::string::npos;
    };
    auto writeDefault = [&] {
        ds->emit("command:update_playlist", R"({"playlistId":"default"})");
        ASSERT_TRUE(eventually([&] { return playlistText().find("A - One.mp3") != std::string::npos; }));
    };

    // The first download of a later pass starts the engine with the scheduled playlist.
    for (const auto& [name, content] : files)
        test::writeFile(dir.path() + "/station/media/" + name, content);
    ds->emit("command:sync_media");
    ASSERT_TRUE(eventually([&] { return fake->starts == 1; }));
    ASSERT_TRUE(eventually([&] { return countLines(capture, "✓ Downloaded 3 tracks") == 1 && scheduled(); }));

    writeDefault();
    ds->emit("command:update_playlist", R"({"playlistId":""})"); // no playlist named: what is on now
    ASSERT_TRUE(eventually(scheduled));

    writeDefault();
    ds->emit("command:sync_media");
    ASSERT_TRUE(eventually(scheduled));
}

// The back end refuses the token, drops the channel, goes away: the agent signs in again and
// rebuilds the channel on its back-off, and commands reach it again.
TEST_F(AgentTest, TheTokenAndTheChannelComeBack)
{
    startStation();
    auto options = fastOptions();
    options.channel.reconnectDelay = 50ms;
    options.linkBackoff = 50ms;
    options.linkBackoffMax = 200ms;
    auto agent = makeAgent(makeConfig(), options);
    ASSERT_TRUE(agent->Start());

    // A revoked token: the next heartbeat's 401 makes it sign in once; heartbeats work again.
    ds->fault({{"revoke_tokens", true}});
    ASSERT_TRUE(eventually([&] { return capture.contains("✓ Signed in again"); }));
    const size_t beats = ds->eventsNamed("rest:heartbeat").size();
    ASSERT_TRUE(eventually([&] { return ds->eventsNamed("rest:heartbeat").size() >= beats + 2; }));
    EXPECT_EQ(countLines(capture, "Signing in again..."), 1u);
    EXPECT_TRUE(agent->GetStatus().Connected); // the channel itself never went away

    // The channel dropped while its token is no longer known: its own reconnection is refused,
    // the keeper signs in and builds a new one, which gets the missed work done.
    capture.clear();
    ds->fault({{"revoke_tokens", true}});
    ds->fault({{"drop_sockets", true}});
    ASSERT_TRUE(eventually([&] { return capture.contains("✓ Event channel back"); }));
    EXPECT_TRUE(capture.contains("Event channel refused: invalid token"));
    EXPECT_TRUE(eventually([&] { return capture.contains("✓ Schedule synced") && capture.contains("Syncing media library..."); }));
    ds->emit("command:go_live");
    ASSERT_TRUE(ds->waitForEvent("agent:live_started"));
    EXPECT_TRUE(agent->GetStatus().Connected);
    EXPECT_EQ(agent->GetState().Channel, ChannelPhase::Connected);

    // The back end turns every connection away for a while: one line per attempt, then back.
    capture.clear();
    ds->fault({{"reject_connections", true}});
    ds->fault({{"drop_sockets", true}});
    ASSERT_TRUE(eventually([&] { return countLines(capture, "Event channel down, reconnecting in") >= 3; }));
    EXPECT_TRUE(capture.contains("Event channel down, reconnecting in 50ms (attempt 1)"));
    EXPECT_TRUE(capture.contains("Event channel down, reconnecting in 100ms (attempt 2)"));
    EXPECT_FALSE(agent->GetStatus().Connected);
    EXPECT_TRUE(fake->IsRunning()); // on air throughout
    ds->fault({{"reject_connections", false}});
    ASSERT_TRUE(eventually([&] { return capture.contains("✓ Event channel back"); }));
    ds->emit("command:stop_live");
    ASSERT_TRUE(ds->waitForEvent("agent:live_stopped"));
    EXPECT_EQ(fake->stops, 0);
}

TEST_F(AgentTest, EngineEndsAreRestartedWithABackOff)
{
    startStation();
    auto options = fastOptions();
    options.restartBackoff = 50ms;
    options.restartBackoffMax = 200ms;
    options.engineStableAfter = 1500ms;
    auto agent = makeAgent(makeConfig(), options);
    ASSERT_TRUE(agent->Start());
    ASSERT_EQ(fake->starts, 1);

    // attempt, wait: doubling up to the cap, then the count starts again after a long run.
    struct Step {
        std::chrono::milliseconds upFor;
        std::string line;
    };
    const Step steps[] = {
        {0ms, "Engine exited unexpectedly (signal: killed), restarting in 50ms (attempt 1)"},
        {0ms, "Engine exited unexpectedly (signal: killed), restarting in 100ms (attempt 2)"},
        {0ms, "Engine exited unexpectedly (signal: killed), restarting in 200ms (attempt 3)"},
        {0ms, "Engine exited unexpectedly (signal: killed), restarting in 200ms (attempt 4)"},
        {1600ms, "Engine exited unexpectedly (signal: killed), restarting in 50ms (attempt 1)"},
    };
    int starts = 1;
    for (const auto& step : steps) {
        std::this_thread::sleep_for(step.upFor);
        const size_t before = countLines(capture, step.line);
        fake->crash();
        ASSERT_TRUE(test::eventually([&] { return fake->starts == starts + 1; }, 5s)) << step.line;
        ++starts;
        EXPECT_EQ(countLines(capture, step.line), before + 1) << step.line << "\n" << capture.text();
        EXPECT_EQ(agent->GetStatus().LastError, "Engine exited unexpectedly: signal: killed");
    }
    // The outage and the recovery each reached the back end as a status report.
    auto reports = ds->eventsNamed("agent:status");
    ASSERT_FALSE(reports.empty());
    bool sawDown = false, sawUpAfter = false;
    for (const auto& r : reports) {
        if (r["liquidsoap"]["running"] == false)
            sawDown = true;
        else if (sawDown && r["liquidsoap"]["running"] == true)
            sawUpAfter = true;
    }
    EXPECT_TRUE(sawDown && sawUpAfter);
}

TEST_F(AgentTest, StopReloadAndFailedRestartsDuringTheBackOff)
{
    startStation();
    auto options = fastOptions();
    options.restartBackoff = 3s;
    auto agent = makeAgent(makeConfig(), options);
    ASSERT_TRUE(agent->Start());

    // A reload command restarts at once; the supervision does not start a second engine.
    fake->crash();
    ASSERT_TRUE(test::eventually([&] { return capture.contains("restarting in 3s (attempt 1)"); }));
    ds->emit("command:reload_engine");
    ASSERT_TRUE(test::eventually([&] { return fake->restarts == 1; }));
    EXPECT_TRUE(test::holdsFor(3500ms, [&] { return fake->starts == 1 && fake->IsRunning(); }));

    // Stop during a back-off: no engine after it.
    fake->crash("exit status 1");
    ASSERT_TRUE(test::eventually([&] { return capture.contains("(exit status 1), restarting in 6s (attempt 2)"); }));
    const auto before = std::chrono::steady_clock::now();
    agent->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(test::holdsFor(1s, [&] { return fake->starts == 1 && !fake->IsRunning(); }));
}

// An engine left down (its restarts fail too, or a reload failed) is taken over by the
// supervision, on the same back-off.
TEST_F(AgentTest, AnEngineLeftDownIsRetriedOnTheBackOff)
{
    struct Case {
        const char* what;
        std::function<void(FakeEngine&, test::DevStation&)> leaveDown;
        const char* line;
    };
    const Case cases[] = {
        {"crashed, and the first restart fails",
         [](FakeEngine& fake, test::DevStation&) {
             fake.failStarts = 4; // the first supervised restart uses three engine starts
             fake.crash();
         },
         "Engine could not be started (engine would not start), restarting in 40ms (attempt 2)"},
        {"a failed reload",
         [](FakeEngine& fake, test::DevStation& ds) {
             fake.failRestart = true;
             ds.emit("command:reload_engine");
         },
         "Engine reload failed (failed to restart after 5 retries: boom), restarting in 20ms (attempt 1)"},
    };
    startStation();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto options = fastOptions();
        options.restartBackoff = 20ms;
        options.restartBackoffMax = 40ms;
        auto agent = makeAgent(makeConfig(), options);
        ASSERT_TRUE(agent->Start());
        ASSERT_EQ(fake->starts, 1);
        c.leaveDown(*fake, *ds);
        ASSERT_TRUE(test::eventually([&] { return fake->starts == 2; }, 10s));
        EXPECT_TRUE(capture.contains(c.line)) << capture.text();
        EXPECT_TRUE(fake->IsRunning());
    }
}

// Commands that ask for the same work while it runs make it run once more, not once each.
TEST_F(AgentTest, FiftySyncCommandsDuringAHeldFirstPassMakeOneMorePass)
{
    startStation();
    ds->fault({{"route", "GET /files/:name"}, {"delay_ms", 2000}, {"once", true}}); // holds the first pass
    ds->fault({{"route", "GET /api/tracks/:station"}, {"delay_ms", 0}});           // counts the track lists
    auto agent = makeAgent(makeConfig());
    std::thread starter([&] { (void)agent->Start(); });
    ASSERT_TRUE(eventually([&] { return !ds->eventsNamed("fault:GET /files/:name").empty(); }, 20s));
    for (int i = 0; i < 50; ++i)
        ds->emit("command:sync_media");
    ASSERT_TRUE(eventually([&] { return countLines(capture, "📢 Received SYNC MEDIA command") == 50; }, 20s));
    starter.join();
    // The first pass, then at most the one the commands asked for.
    EXPECT_TRUE(test::holdsFor(1s, [&] { return ds->eventsNamed("fault:GET /api/tracks/:station").size() <= 2; }))
        << ds->eventsNamed("fault:GET /api/tracks/:station").size();
    EXPECT_TRUE(eventually([&] { return ds->eventsNamed("fault:GET /api/tracks/:station").size() == 2; }));
}

// On air is what the engine reports: connecting, not reaching Icecast, on air, dead air, and the
// live source; each change is one log line however often the engine repeats itself.
TEST_F(AgentTest, TheStateFollowsTheEnginesReports)
{
    using liquidsoap::ReportKind;
    startStation();
    auto options = fastOptions();
    options.keepScriptAfter = 300ms;
    auto agent = makeAgent(makeConfig(), options);
    fake->autoConnect = false;
    ASSERT_TRUE(agent->Start());
    ASSERT_EQ(fake->starts, 1);
    EXPECT_EQ(agent->GetState().Engine, EnginePhase::Connecting);
    EXPECT_FALSE(agent->GetStatus().Streaming);

    auto engineIs = [&](EnginePhase phase) { return eventually([&] { return agent->GetState().Engine == phase; }); };
    fake->report(ReportKind::OutputError, "Connection refused");
    fake->report(ReportKind::OutputError, "Connection refused");
    ASSERT_TRUE(engineIs(EnginePhase::Unreachable));
    EXPECT_EQ(agent->GetState().EngineError, "Connection refused");
    fake->report(ReportKind::OutputConnected);
    ASSERT_TRUE(engineIs(EnginePhase::OnAir));
    EXPECT_TRUE(agent->GetStatus().Streaming);
    EXPECT_EQ(countLines(capture, "Not reaching Icecast: Connection refused"), 1u) << capture.text();
    EXPECT_EQ(countLines(capture, "✓ On air: the stream reached Icecast at http://127.0.0.1:8000/stream"), 1u);

    // The script is kept once the stream has stayed connected, not before.
    const std::string keptScript =
        dir.path() + "/home/.orvek-streamer/offline/" + station.stationId + "/engine.liq";
    EXPECT_FALSE(std::filesystem::exists(keptScript));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(keptScript); }));
    EXPECT_EQ(test::readFile(keptScript), fake->script);

    fake->report(ReportKind::OutputSilent);
    fake->report(ReportKind::OutputSilent);
    ASSERT_TRUE(eventually([&] { return agent->GetState().SilentSince.has_value(); }));
    fake->report(ReportKind::OutputSound);
    ASSERT_TRUE(eventually([&] { return !agent->GetState().SilentSince.has_value(); }));
    EXPECT_EQ(countLines(capture, "Dead air: the stream has been silent for 15s"), 1u) << capture.text();
    EXPECT_EQ(countLines(capture, "Dead air over: the stream was silent for 15s"), 1u) << capture.text();

    auto modeIs = [&](const std::string& mode) { return eventually([&] { return agent->GetStatus().Mode == mode; }); };
    fake->report(ReportKind::LiveConnected);
    EXPECT_TRUE(modeIs("live"));
    fake->report(ReportKind::LiveSilent);
    EXPECT_TRUE(modeIs("auto"));
    fake->report(ReportKind::LiveSound);
    EXPECT_TRUE(modeIs("live"));
    // The engine dies under a live show: back to live once the restarted engine has the source.
    fake->crash();
    ASSERT_TRUE(eventually([&] { return fake->starts == 2; }, 10s));
    fake->report(ReportKind::OutputConnected);
    fake->report(ReportKind::LiveConnected);
    EXPECT_TRUE(modeIs("live"));
    EXPECT_TRUE(engineIs(EnginePhase::OnAir));
    fake->report(ReportKind::LiveDisconnected);
    EXPECT_TRUE(modeIs("auto"));

    // An engine that ends leaves nothing streaming, whatever it last said.
    agent->Stop();
    EXPECT_FALSE(agent->GetStatus().Streaming);
}

// The back end hears of every change into and out of live, whatever made it (a command, the
// engine's reports of the live source, an engine restart under a show), once each, with its
// moment; a command or a report that finds the mode already there says nothing new.
TEST_F(AgentTest, LiveEventsFollowTheModeWhateverChangesIt)
{
    using liquidsoap::ReportKind;
    startStation();
    auto agent = makeAgent(makeConfig());
    ASSERT_TRUE(agent->Start());
    struct Step {
        const char* name;
        std::function<void()> act;
        const char* handled; // the log line that says it was dealt with; none: the engine started again
        const char* mode;
        size_t started, stopped; // events so far
    };
    auto report = [&](ReportKind kind) { return [this, kind] { fake->report(kind); }; };
    auto command = [&](const char* event) { return [this, event] { ds->emit(event); }; };
    const Step steps[] = {
        {"the live source connects", report(ReportKind::LiveConnected), "🔴 A live source is on the harbor", "live", 1, 0},
        {"the engine says so again", report(ReportKind::LiveConnected), "🔴 A live source is on the harbor", "live", 1, 0},
        {"a go-live command during the show", command("command:go_live"), "✓ Live mode activated", "live", 1, 0},
        {"the live source falls silent", report(ReportKind::LiveSilent), "Dead air: the live source", "auto", 1, 1},
        {"it has sound again", report(ReportKind::LiveSound), "Live source has sound again", "live", 2, 1},
        {"the live source leaves", report(ReportKind::LiveDisconnected), "Live source left the harbor", "auto", 2, 2},
        {"a stop-live command in automation", command("command:stop_live"), "✓ Auto mode restored", "auto", 2, 2},
        {"a go-live command", command("command:go_live"), "✓ Live mode activated", "live", 3, 2},
        {"the engine ends under the show", [this] { fake->crash(); }, nullptr, "auto", 3, 3},
        {"the restarted engine has the source", report(ReportKind::LiveConnected), "🔴 A live source is on the harbor",
         "live", 4, 3},
        {"a stop-live command", command("command:stop_live"), "✓ Auto mode restored", "auto", 4, 4},
        {"another stop-live command", command("command:stop_live"), "✓ Auto mode restored", "auto", 4, 4},
    };
    auto events = [&] {
        return std::pair{ds->eventsNamed("agent:live_started").size(), ds->eventsNamed("agent:live_stopped").size()};
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto done = [&] { return step.handled ? countLines(capture, step.handled) : size_t(fake->starts.load()); };
        const size_t before = done();
        step.act();
        ASSERT_TRUE(eventually([&] { return done() > before; }, 10s)) << capture.text();
        ASSERT_TRUE(eventually([&] { return agent->GetStatus().Mode == step.mode; }));
        ASSERT_TRUE(eventually([&] { return events() == std::pair{step.started, step.stopped}; }))
            << events().first << " " << events().second;
        EXPECT_TRUE(test::holdsFor(150ms, [&] { return events() == std::pair{step.started, step.stopped}; }));
    }
    for (const char* name : {"agent:live_started", "agent:live_stopped"})
        for (const Json& e : ds->eventsNamed(name)) {
            EXPECT_EQ(e["mode"], std::string(name) == "agent:live_started" ? "live" : "auto");
            EXPECT_TRUE(e["timestamp"].is_string());
        }
}

// The watchdog is fed only while every thread that must make progress does: a supervisor held
// at the fence behind a crashed engine stops the agent's turn, and so the pings, although the
// engine watcher goes on turning; released, the agent turns again.
TEST_F(AgentTest, AHeldSupervisorStopsTheWatchdogPings)
{
    using Clock = std::chrono::steady_clock;
    startStation();
    auto options = fastOptions();
    options.restartBackoff = 10ms;
    options.stepAllowance = 100ms;
    std::atomic<bool> held = false, release = false;
    std::atomic<int> watcherTurns = 0;
    options.onTurn = [&] { ++watcherTurns; };
    options.onSupervise = [&] {
        held = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    };
    auto agent = makeAgent(makeConfig(), options);
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; } // before the agent goes, whatever failed
    } releaseAtEnd{release};
    ASSERT_TRUE(agent->Start());
    auto freshWithin = [&](std::chrono::milliseconds d) { return Clock::now() - agent->LastTurn() < d; };
    ASSERT_TRUE(eventually([&] { return freshWithin(200ms); }));

    fake->crash();
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    ASSERT_TRUE(eventually([&] { return !freshWithin(1s); }, 5s));
    const auto stuck = agent->LastTurn();
    const int turns = watcherTurns;
    ASSERT_TRUE(eventually([&] { return watcherTurns > turns + 5; })) << "the watcher stopped turning";
    EXPECT_EQ(agent->LastTurn(), stuck);

    // What the service manager hears from then on: nothing once that turn is older than the
    // pings' freshness; and pings again once the agent turns.
    struct Notifier final : monitor::Notifier {
        Notifier() : monitor::Notifier(true, std::chrono::seconds(4)) {}
        bool send(std::string_view state) override
        {
            pings += state == "WATCHDOG=1";
            return true;
        }
        int pings = 0;
    } notifier;
    monitor::ServiceWatch watch(notifier, {}, Clock::now());
    const monitor::Snapshot snap = monitor::takeSnapshot(*agent, station.stationId);
    for (auto t = stuck + 3s; t < stuck + 12s; t += 1s)
        watch.turn(snap, true, agent->LastTurn(), t);
    EXPECT_EQ(notifier.pings, 0);

    release = true;
    ASSERT_TRUE(eventually([&] { return fake->starts == 2; }));
    ASSERT_TRUE(eventually([&] { return freshWithin(200ms); }));
    watch.turn(snap, true, agent->LastTurn(), Clock::now() + 0s);
    EXPECT_EQ(notifier.pings, 1);
}

// A heartbeat the back end does not take shows in the state that the window and the tray read,
// while the channel stays up; the next one that goes through clears it.
TEST_F(AgentTest, AFailedHeartbeatShowsUntilOneGoesThrough)
{
    startStation();
    auto agent = makeAgent(makeConfig());
    ASSERT_TRUE(agent->Start());
    ds->fault({{"route", "POST /api/agents/heartbeat"}, {"status", 503}, {"body", R"({"error":"maintenance"})"}});
    ASSERT_TRUE(eventually([&] { return !agent->GetState().HeartbeatError.empty(); }));
    EXPECT_EQ(agent->GetState().Channel, ChannelPhase::Connected);
    EXPECT_TRUE(agent->GetStatus().Connected);
    ds->fault({{"clear", true}});
    ASSERT_TRUE(eventually([&] { return agent->GetState().HeartbeatError.empty(); }));
    agent->Stop();
    EXPECT_TRUE(agent->GetState().HeartbeatError.empty());
}

// A new live input password, or other computers let in or shut out, saved while the engine runs
// restarts it (the desktop's own live session uses the new password at once); a save that
// leaves the live input as it was restarts nothing.
TEST_F(AgentTest, ASavedChangeOfTheLiveInputRestartsTheEngine)
{
    startStation();
    auto cfg = makeConfig();
    auto agent = makeAgent(cfg);
    ASSERT_TRUE(agent->Start());
    struct Case {
        const char* name;
        std::function<void(config::Config&)> change;
        int restarts;
    };
    const Case cases[] = {
        {"nothing of the live input", [](config::Config& c) { c.DeadAirSeconds = 20; }, 0},
        {"a new password", [](config::Config& c) { c.Profiles[0].HarborPassword = config::NewHarborPassword(); }, 1},
        {"other computers let in", [](config::Config& c) { c.AcceptRemoteLive = true; }, 2},
        {"saved again as it is", [](config::Config&) {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg->modify(c.change);
        agent->UpdateConfig(cfg);
        ASSERT_TRUE(eventually([&] { return fake->restarts == c.restarts; }));
        EXPECT_TRUE(test::holdsFor(200ms, [&] { return fake->restarts == c.restarts; }));
    }
    EXPECT_EQ(countLines(capture, "The live input's settings changed: restarting the engine"), 2u);
}

// An engine that stops saying anything (stopped, hung) is ended and started again.
TEST_F(AgentTest, AnEngineThatFallsSilentIsEndedAndRestarted)
{
    startStation();
    auto options = fastOptions();
    options.notRespondingAfter = 200ms;
    auto agent = makeAgent(makeConfig(), options);
    ASSERT_TRUE(agent->Start());
    ASSERT_EQ(fake->starts, 1);
    ASSERT_TRUE(eventually([&] { return fake->starts == 2; }, 10s)) << capture.text();
    EXPECT_GE(fake->stops, 1);
    EXPECT_TRUE(capture.contains("Engine not responding (no sign of life for 200ms), restarting in 1s (attempt 1)"))
        << capture.text();
    EXPECT_EQ(countLines(capture, "Engine not responding ("), 1u);
}

// The engine's silence is judged against the agent's own progress: a stretch in which the whole
// machine stood still (the watcher did not run either) is not held against the engine; silence
// while the agent ran is, also after such a pause.
TEST_F(AgentTest, AMachinePauseIsNotHeldAgainstTheEngine)
{
    using Clock = std::chrono::steady_clock;
    struct Case {
        std::string name;
        std::vector<std::chrono::milliseconds> steps; // the clock moves on by each, then a turn
        bool notResponding;
    };
    // The watcher looks every 50 ms, so 100 ms between two turns is the agent running on; the
    // engine may be quiet for 500 ms.
    auto silence = [](int steps) { return std::vector<std::chrono::milliseconds>(steps, 100ms); };
    auto paused = [](std::vector<std::chrono::milliseconds> after) {
        after.insert(after.begin(), 60s);
        return after;
    };
    const std::vector<Case> cases = {
        {"the machine paused for a minute", paused({}), false},
        {"the machine paused, then 400 ms of silence", paused(silence(4)), false},
        {"the engine silent for 600 ms while the agent ran", silence(6), true},
        {"the machine paused, then 600 ms of silence", paused(silence(6)), true},
    };
    startStation();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        std::atomic<Clock::rep> now = Clock::now().time_since_epoch().count();
        auto clock = [&now] { return Clock::time_point(Clock::duration(now.load())); };
        WatcherTurns watcher;
        auto options = fastOptions();
        options.watchTick = 50ms;
        options.notRespondingAfter = 500ms;
        options.watchClock = clock;
        options.onTurn = [&] { watcher.turn(); };
        auto agent = makeAgent(makeConfig(), options);
        fake->now = clock;
        ASSERT_TRUE(agent->Start());
        ASSERT_TRUE(watcher.await(1));
        for (auto step : c.steps) {
            now += std::chrono::duration_cast<Clock::duration>(step).count();
            ASSERT_TRUE(watcher.await(1));
        }
        if (c.notResponding)
            EXPECT_TRUE(eventually([&] { return capture.contains("Engine not responding (no sign of life for 500ms)"); }))
                << capture.text();
        else
            EXPECT_FALSE(capture.contains("Engine not responding")) << capture.text();
        agent->Stop();
    }
}

// A report that the replaced engine made before a restart, still queued when the new engine
// runs, says nothing of the new one.
TEST_F(AgentTest, AReportOfAReplacedEngineIsDropped)
{
    using liquidsoap::ReportKind;
    startStation();
    WatcherTurns watcher;
    auto options = fastOptions();
    options.restartBackoff = 10ms;
    options.onTurn = [&] { watcher.turn(); };
    auto agent = makeAgent(makeConfig(), options);
    struct Release {
        WatcherTurns& watcher;
        ~Release() { watcher.release(); } // before the agent's end, which waits for the watcher
    } release{watcher};
    fake->autoConnect = false;
    ASSERT_TRUE(agent->Start());
    ASSERT_EQ(agent->GetState().Engine, EnginePhase::Connecting);

    ASSERT_TRUE(watcher.hold());
    fake->report(ReportKind::OutputConnected); // queued for the held watcher
    fake->crash();
    ASSERT_TRUE(eventually([&] { return fake->starts == 2; }, 10s)) << capture.text();
    ASSERT_TRUE(eventually([&] { return agent->GetState().Engine == EnginePhase::Connecting; }));
    watcher.release();
    ASSERT_TRUE(watcher.await(1));
    EXPECT_EQ(agent->GetState().Engine, EnginePhase::Connecting);
    EXPECT_EQ(countLines(capture, "✓ On air: the stream reached Icecast"), 0u) << capture.text();

    // The new engine's own word counts.
    fake->report(ReportKind::OutputConnected);
    EXPECT_TRUE(eventually([&] { return agent->GetState().Engine == EnginePhase::OnAir; }));
}

// The streaming configuration cannot be fetched: the engine is never pointed at a guess. It starts
// once the configuration comes.
TEST_F(AgentTest, WithoutAStreamingConfigurationTheEngineWaitsForIt)
{
    startStation();
    ds->fault({{"route", "GET /api/agent/config"}, {"status", 503}});
    auto options = fastOptions();
    options.linkBackoff = 50ms;
    options.linkBackoffMax = 100ms;
    auto agent = makeAgent(makeConfig(), options);
    ASSERT_TRUE(agent->Start());
    EXPECT_EQ(fake->generated, 0);
    EXPECT_EQ(fake->usedKept, 0);
    EXPECT_EQ(fake->starts, 0);
    EXPECT_EQ(agent->GetState().Engine, EnginePhase::Waiting);
    EXPECT_FALSE(agent->GetStatus().Streaming);
    EXPECT_TRUE(capture.contains("No configuration to start the engine with")) << capture.text();
    ASSERT_TRUE(eventually([&] { return countLines(capture, "Fetching the streaming configuration again in") >= 2; }));
    EXPECT_EQ(fake->starts, 0);

    ds->fault({{"clear", true}});
    ASSERT_TRUE(eventually([&] { return fake->starts == 1; }, 10s)) << capture.text();
    EXPECT_EQ(fake->generated, 1);
    ASSERT_TRUE(fake->icecast);
    EXPECT_EQ(fake->icecast->Mount, station.icecastMount);
    EXPECT_TRUE(eventually([&] { return agent->GetState().Engine == EnginePhase::OnAir; }));
}

// An idle station on air writes little: one hour of its timers (media passes every 5 minutes,
// schedule fetches every minute, heartbeats, a schedule that changes block every 10 minutes),
// run 600 times faster, with a library of several hundred tracks.
TEST_F(AgentTest, AnIdleStationWritesAFewLinesAnHour)
{
    constexpr int kSpeed = 600;
    constexpr int kTracks = 400;
    station.mediaFiles.clear();
    std::string tracks;
    for (int i = 0; i < kTracks; ++i) {
        const std::string name = fmt::format("Track {:03}.mp3", i);
        station.mediaFiles.emplace_back(name, "t" + std::to_string(i));
        tracks += fmt::format("{}{{\"filename\": \"{}\"}}", i ? ", " : "", name);
    }
    station.playlistsJson = fmt::format(R"([{{"id": "default", "name": "Default", "tracks": [{}]}},
        {{"id": "evening", "name": "Evening", "tracks": [{{"filename": "Track 001.mp3"}}]}}])",
                                        tracks);
    // Six blocks an hour, each playlist in turn, all day.
    std::string blocks;
    for (int m = 0; m < 24 * 60; m += 10)
        blocks += fmt::format(R"({}{{"id": "b{}", "name": "Block {}", "day_of_week": null, "start_time": "{:02}:{:02}:00",
            "end_time": "{:02}:{:02}:59", "source_type": "playlist", "source_id": "{}", "priority": 1, "enabled": true}})",
                              m ? ", " : "", m, m, m / 60, m % 60, (m + 9) / 60, (m + 9) % 60,
                              (m / 10) % 2 ? "evening" : "default");
    station.scheduleJson = "[" + blocks + "]";
    startStation();

    const auto began = std::chrono::steady_clock::now();
    const auto start = std::chrono::system_clock::now();
    auto options = fastOptions();
    options.heartbeatUnit = std::chrono::milliseconds(1000 / kSpeed * 2); // 30 s: every 60 ms
    options.media.syncInterval = std::chrono::milliseconds(5 * 60 * 1000 / kSpeed);
    options.schedule.syncInterval = std::chrono::milliseconds(60 * 1000 / kSpeed);
    options.schedule.evaluationInterval = std::chrono::milliseconds(10 * 1000 / kSpeed);
    options.schedule.now = [began, start] {
        const auto elapsed = std::chrono::steady_clock::now() - began;
        return start + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed * 600);
    };
    auto agent = makeAgent(makeConfig(), options);
    ASSERT_TRUE(agent->Start());
    ASSERT_EQ(fake->starts, 1);

    capture.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(3600 * 1000 / kSpeed));
    const auto lines = capture.lines();
    agent->Stop();
    std::cerr << "[ measured ] log lines in an hour of an idle station on air (" << kTracks
              << " tracks, a block change every 10 minutes): " << lines.size() << "\n";
    EXPECT_LE(lines.size(), 100u) << capture.text();
    EXPECT_GE(countLines(capture, "[Schedule] Active block changed: "), 5u) << capture.text();
}

// A station that has been on air from this computer, with the back end away at the next start.
// The schedule's clock is the test's: 12:00:00 today, local time, until the test moves it.
class WithoutTheBackEnd : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        // A block a minute after noon plays "evening" (track C only).
        station.scheduleJson = R"([{"id": "b1", "name": "Evening", "day_of_week": null, "start_time": "12:01:00",
            "end_time": "13:00:00", "source_type": "playlist", "source_id": "evening", "priority": 1, "enabled": true}])";
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&t, &tm);
        tm.tm_hour = 12;
        tm.tm_min = 0;
        tm.tm_sec = 0;
        tm.tm_isdst = -1;
        noon = std::chrono::system_clock::from_time_t(std::mktime(&tm));
        setClock(0s);
    }

    void setClock(std::chrono::seconds afterNoon) { clockNs = (noon + afterNoon).time_since_epoch().count(); }

    AgentOptions options()
    {
        auto o = fastOptions();
        o.schedule.now = [this] { return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(clockNs.load())); };
        o.schedule.evaluationInterval = 20ms;
        o.linkBackoff = 50ms;
        o.linkBackoffMax = 200ms;
        return o;
    }

    std::string kept(const std::string& name) const
    {
        return dir.path() + "/home/.orvek-streamer/offline/" + station.stationId + "/" + name;
    }

    // A first run on air with the back end there; it keeps what a later start needs.
    void firstRun()
    {
        startStation();
        cfg = makeConfig();
        auto agent = makeAgent(cfg, options());
        ASSERT_TRUE(agent->Start());
        ASSERT_TRUE(eventually([&] {
            for (const char* name : {"engine.json", "engine.liq", "schedule.json", "playlists/playlists.json",
                                     "playlists/playlist-default.json", "playlists/playlist-evening.json"})
                if (!std::filesystem::exists(kept(name)))
                    return false;
            return true;
        }));
        firstScript = fake->script;
        agent->Stop();
    }

    // The back end goes away; its station file and address stay for its return.
    void backEndAway()
    {
        port = ds->port();
        ds.reset();
    }
    void backEndBack() { ds = std::make_unique<test::DevStation>(dir.path() + "/station/station.json",
                                                                 std::vector<std::string>{"--port", std::to_string(port)}); }

    std::chrono::system_clock::time_point noon;
    std::atomic<std::chrono::system_clock::rep> clockNs{0};
    std::shared_ptr<config::SharedConfig> cfg;
    std::string firstScript;
    int port = 0;
};

// On air at once from the kept script, schedule and playlists; a block that begins while the back
// end is away switches the playlist; once the back end answers the run goes on as usual, with
// the engine left alone when its configuration did not change and restarted once when it did.
TEST_F(WithoutTheBackEnd, OnAirFromWhatWasKeptUntilTheBackEndReturns)
{
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "configuration changed meanwhile" : "same configuration");
        setClock(0s);
        firstRun();
        backEndAway();
        capture.clear();

        auto agent = makeAgent(cfg, options());
        ASSERT_TRUE(agent->Start());
        EXPECT_EQ(countLines(capture, "📻 On air without the back end (authentication failed: "), 1u) << capture.text();
        EXPECT_TRUE(capture.contains("✓ Agent is running without the back end"));
        EXPECT_EQ(fake->usedKept, 1);
        EXPECT_EQ(fake->generated, 0);
        EXPECT_EQ(fake->script, firstScript);
        EXPECT_EQ(fake->keptTarget.Mount, "/stream");
        EXPECT_EQ(fake->keptTarget.Password, "");
        EXPECT_EQ(fake->starts, 1);
        Status status = agent->GetStatus();
        EXPECT_FALSE(status.Connected);
        EXPECT_TRUE(status.Streaming);
        EXPECT_EQ(status.Mode, "auto");
        EXPECT_THAT(status.LastError, ::testing::StartsWith("Authentication failed: "));
        EXPECT_TRUE(agent->GetState().Offline);
        EXPECT_EQ(agent->GetState().Run, RunPhase::Running);
        for (const auto& [name, content] : station.mediaFiles)
            EXPECT_THAT(playlistText(), HasSubstr(name));

        setClock(60s);
        ASSERT_TRUE(eventually([&] {
            const std::string m3u = playlistText(); // rewritten in place: wait for the whole of it
            return m3u.find("A - One.mp3") == std::string::npos && m3u.find("C - Three.mp3") != std::string::npos;
        })) << capture.text();
        EXPECT_TRUE(capture.contains("Playlist evening not fetched (the back end is unreachable): playing the copy kept from the back end"));
        ASSERT_TRUE(eventually([&] { return countLines(capture, "Back end unreachable, signing in again in") >= 2; }));

        if (changed) {
            station.icecastMount = "/changed";
            test::writeStation(dir.path() + "/station", station);
        }
        backEndBack();
        ASSERT_TRUE(eventually([&] { return capture.contains("✓ Back end reachable again: the station was on air without it for "); }))
            << capture.text();
        ASSERT_TRUE(eventually([&] { return agent->GetStatus().Connected; }));
        EXPECT_FALSE(agent->GetState().Offline);
        ASSERT_TRUE(ds->waitForEvent("agent:status"));
        ASSERT_TRUE(eventually([&] { return !ds->eventsNamed("rest:heartbeat").empty(); }));
        ds->emit("command:update_playlist", R"({"playlistId":"default"})");
        ASSERT_TRUE(eventually([&] { return playlistText().find("A - One.mp3") != std::string::npos; }));
        EXPECT_EQ(fake->restarts, changed ? 1 : 0);
        EXPECT_EQ(fake->starts, 1);
        if (changed) {
            EXPECT_TRUE(capture.contains("The streaming configuration changed while the back end was away: restarting the engine"));
            ASSERT_TRUE(eventually([&] { return test::readFile(kept("engine.liq")).find("/changed") != std::string::npos; }));
        }
        agent->Stop();
        EXPECT_FALSE(fake->IsRunning());
        station.icecastMount = "/stream";
        test::writeStation(dir.path() + "/station", station);
    }
}

// A back end that signs the agent in but turns its channel away is away too.
TEST_F(WithoutTheBackEnd, AChannelTurnedAwayAtStart)
{
    firstRun();
    ds->fault({{"reject_connections", true}});
    capture.clear();
    auto agent = makeAgent(cfg, options());
    ASSERT_TRUE(agent->Start());
    EXPECT_EQ(countLines(capture, "📻 On air without the back end (failed to connect to WebSocket: "), 1u) << capture.text();
    EXPECT_TRUE(agent->GetState().Offline);
    EXPECT_THAT(agent->GetStatus().LastError, ::testing::StartsWith("WebSocket connection failed: "));
    EXPECT_TRUE(fake->IsRunning());
    ds->fault({{"reject_connections", false}});
    ASSERT_TRUE(eventually([&] { return agent->GetStatus().Connected && !agent->GetState().Offline; }));
    ds->emit("command:go_live");
    ASSERT_TRUE(ds->waitForEvent("agent:live_started"));
}

// Nothing to go on air with: the start fails as it always did, saying why.
TEST_F(WithoutTheBackEnd, NothingKeptMeansNoStart)
{
    struct Case {
        const char* what;
        std::function<void()> before; // with the back end there
        std::string reason;
    };
    const std::string media = dir.path() + "/home/.orvek-streamer/media/station-1";
    const Case cases[] = {
        {"never on air here", [this] { startStation(); cfg = makeConfig(); },
         "station station-1 has not been on air from this computer yet"},
        {"another station", [this] {
             firstRun();
             cfg->modify([](config::Config& c) { c.Profiles[0].StationID = "station-2"; });
         },
         "station station-2 has not been on air from this computer yet"},
        {"empty media folder", [&] {
             firstRun();
             std::filesystem::remove_all(media);
             std::filesystem::create_directories(media);
         },
         "no verified tracks in " + media},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir.path() + "/home");
        c.before();
        backEndAway();
        capture.clear();
        auto agent = makeAgent(cfg, options());
        auto st = agent->Start();
        ASSERT_FALSE(st);
        EXPECT_THAT(st.error().message(), ::testing::StartsWith("authentication failed: "));
        EXPECT_FALSE(agent->IsRunning());
        EXPECT_EQ(fake->starts, 0);
        EXPECT_EQ(fake->usedKept, 0);
        EXPECT_TRUE(capture.contains("Cannot go on air without the back end: " + c.reason)) << capture.text();
        EXPECT_FALSE(capture.contains("On air without the back end"));
    }
}

// A kept copy that cannot be read is ignored with one warning; the station still goes on air:
// with the default playlist when the schedule is gone, with the whole local library when the
// playlist list is.
TEST_F(WithoutTheBackEnd, UnusableCopiesAreIgnoredAndTheStationStillPlays)
{
    struct Case {
        const char* file;
        std::chrono::seconds clock;
        std::string warning;
        std::vector<std::string> playing;
    };
    const Case cases[] = {
        {"schedule.json", 90s, "[Schedule] Warning: Ignoring the kept schedule ", {"A - One.mp3", "B - Two.mp3", "C - Three.mp3"}},
        {"playlists/playlists.json", 0s, "Warning: Ignoring the kept playlist copy ", {"A - One.mp3", "B - Two.mp3", "C - Three.mp3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::filesystem::remove_all(dir.path() + "/home");
        std::filesystem::remove(dir.path() + "/playlist.m3u");
        setClock(0s);
        firstRun();
        backEndAway();
        test::writeFile(kept(c.file), "{\"data\": ");
        setClock(c.clock);
        capture.clear();
        auto agent = makeAgent(cfg, options());
        ASSERT_TRUE(agent->Start());
        EXPECT_EQ(countLines(capture, c.warning), 1u) << capture.text();
        EXPECT_TRUE(fake->IsRunning());
        for (const auto& name : c.playing)
            EXPECT_THAT(playlistText(), HasSubstr(name));
        agent->Stop();
    }
    EXPECT_TRUE(capture.contains("No kept playlist to play: playing the 3 verified tracks of the local library"));
}

// What was kept is replaced only by a script that proved itself on air: not when the streaming
// configuration cannot be fetched after the back end's return, not by an engine that ends before
// its stream has stayed connected.
TEST_F(WithoutTheBackEnd, TheKeptCopyIsReplacedOnlyByAScriptProvenOnAir)
{
    firstRun();
    const std::string script = test::readFile(kept("engine.liq"));
    const std::string record = test::readFile(kept("engine.json"));

    // Back after an offline start with the configuration route failing: the engine keeps its script.
    backEndAway();
    auto o = options();
    o.keepScriptAfter = 300ms;
    auto agent = makeAgent(cfg, o);
    ASSERT_TRUE(agent->Start());
    backEndBack();
    ds->fault({{"route", "GET /api/agent/config"}, {"status", 503}});
    ASSERT_TRUE(eventually([&] { return capture.contains("✓ Back end reachable again"); }, 10s)) << capture.text();
    ASSERT_TRUE(eventually([&] { return capture.contains("The engine keeps the configuration it is on air with"); }))
        << capture.text();
    EXPECT_EQ(fake->generated, 0);
    EXPECT_EQ(fake->restarts, 0);
    EXPECT_TRUE(test::holdsFor(500ms, [&] { return test::readFile(kept("engine.liq")) == script; }));
    EXPECT_EQ(test::readFile(kept("engine.json")), record);
    agent->Stop();

    // A new configuration whose engine never reaches Icecast and dies: the copy stays.
    ds->fault({{"clear", true}});
    station.icecastMount = "/changed";
    test::writeStation(dir.path() + "/station", station);
    agent = makeAgent(cfg, o);
    fake->autoConnect = false;
    ASSERT_TRUE(agent->Start());
    ASSERT_EQ(fake->generated, 1);
    fake->crash("exit status 1");
    ASSERT_TRUE(eventually([&] { return fake->starts == 2; }, 10s));
    fake->crash("exit status 1");
    EXPECT_TRUE(test::holdsFor(600ms, [&] { return test::readFile(kept("engine.liq")) == script; }));
    EXPECT_EQ(test::readFile(kept("engine.json")), record);
    // Once it stays connected, it is kept.
    ASSERT_TRUE(eventually([&] { return fake->starts == 3; }, 10s));
    fake->report(liquidsoap::ReportKind::OutputConnected);
    ASSERT_TRUE(eventually([&] { return test::readFile(kept("engine.liq")) == fake->script; }));
    EXPECT_THAT(fake->script, HasSubstr("/changed"));
    agent->Stop();
    station.icecastMount = "/stream";
    test::writeStation(dir.path() + "/station", station);
}

// A refused key or secret is no outage: on air from what was kept, said as refused, not tried
// again in a hurry, and new credentials from the settings are tried at once.
TEST_F(WithoutTheBackEnd, ARefusedSignInStaysOnAirAndTakesNewCredentials)
{
    firstRun();
    const std::string secret = station.apiSecret;
    cfg->modify([](config::Config& c) { c.Profiles[0].APISecret = "a mistyped secret"; });
    auto o = options();
    o.refusedRetry = 1h;
    capture.clear();
    auto agent = makeAgent(cfg, o);
    ASSERT_TRUE(agent->Start());
    EXPECT_TRUE(fake->IsRunning());
    EXPECT_TRUE(agent->GetState().SignInRefused);
    EXPECT_TRUE(agent->GetState().Offline);
    EXPECT_EQ(countLines(capture, "Sign-in refused: check the API key and secret"), 1u) << capture.text();
    EXPECT_TRUE(test::holdsFor(1s, [&] { return countLines(capture, "Authenticating with backend...") == 1 &&
                                                 !capture.contains("Signing in again..."); }))
        << capture.text();
    EXPECT_TRUE(capture.contains("Sign-in refused, trying the same API key and secret again in 1h0m0s"));

    cfg->modify([&](config::Config& c) { c.Profiles[0].APISecret = secret; });
    agent->UpdateConfig(cfg);
    ASSERT_TRUE(eventually([&] { return capture.contains("✓ Back end reachable again"); }, 10s)) << capture.text();
    EXPECT_FALSE(agent->GetState().SignInRefused);
    EXPECT_TRUE(eventually([&] { return agent->GetStatus().Connected; }));

    // Refused without anything kept: the start fails, saying so.
    agent->Stop();
    agent.reset();
    std::filesystem::remove_all(dir.path() + "/home/.orvek-streamer/offline");
    cfg->modify([](config::Config& c) { c.Profiles[0].APISecret = "a mistyped secret"; });
    agent = makeAgent(cfg, o);
    ASSERT_FALSE(agent->Start());
    EXPECT_TRUE(agent->GetState().SignInRefused);
}

// A kept playlist stands in only for a back end that cannot be reached (no answer, a 5xx), never
// for its answer that the playlist is gone or not ours (404, 403).
TEST_F(WithoutTheBackEnd, AKeptPlaylistStandsInOnlyForAnUnreachableBackEnd)
{
    struct Case {
        const char* what;
        int status;     // the playlist route's answer; 0: the back end is away
        bool keptPlays; // the block's playlist plays from its kept copy
    };
    const Case cases[] = {{"404", 404, false}, {"403", 403, false}, {"503", 503, true}, {"no answer", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir.path() + "/home");
        std::filesystem::remove(dir.path() + "/playlist.m3u");
        setClock(0s);
        firstRun();
        auto agent = makeAgent(cfg, options());
        ASSERT_TRUE(agent->Start());
        ASSERT_THAT(playlistText(), HasSubstr("A - One.mp3"));
        if (c.status)
            ds->fault({{"route", "GET /api/playlists/:id/tracks"}, {"status", c.status}});
        else
            backEndAway();
        capture.clear();
        setClock(60s); // the evening block begins
        if (c.keptPlays) {
            EXPECT_TRUE(eventually([&] {
                const std::string m3u = playlistText();
                return m3u.find("A - One.mp3") == std::string::npos && m3u.find("C - Three.mp3") != std::string::npos;
            })) << capture.text();
            EXPECT_TRUE(capture.contains("playing the copy kept from the back end"));
        } else {
            EXPECT_TRUE(eventually([&] { return capture.contains("the playlist file stays as it was"); }))
                << capture.text();
            EXPECT_THAT(playlistText(), HasSubstr("A - One.mp3"));
            EXPECT_FALSE(capture.contains("playing the copy kept from the back end"));
        }
        agent->Stop();
        agent.reset();
    }
}

TEST_F(AgentTest, UpdateConfigNamesTheActiveProfile)
{
    startStation();
    auto agent = makeAgent(makeConfig(false));
    agent->UpdateConfig(makeConfig(false));
    EXPECT_FALSE(capture.contains("Agent config updated"));
    agent->UpdateConfig(makeConfig());
    EXPECT_TRUE(capture.contains("✓ Agent config updated (Profile: Default, Station: station-1)"));
    ASSERT_TRUE(agent->Start()); // with the new configuration
}

} // namespace
} // namespace orvek::agent
