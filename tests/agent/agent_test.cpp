// The agent in-process against the development back end, with a fake engine that records what
// it is asked to do.
#include "agent/agent.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "common/logger.h"
#include "support/devstation.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace orvek::agent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using test::eventually;

class FakeEngine final : public Engine {
public:
    explicit FakeEngine(std::string playlistPath) : m_playlistPath(std::move(playlistPath)) {}

    std::atomic<int> starts = 0, restarts = 0, stops = 0, generated = 0;
    std::atomic<int> failStarts = 0;  // the next n starts fail
    std::atomic<bool> failRestart = false;
    std::optional<liquidsoap::IcecastConfig> icecast;
    double fade = 0;

    void SetFadeDuration(double seconds) override { fade = seconds; }
    orvek::Status GenerateConfigWithIcecast(const std::string&, const std::optional<liquidsoap::IcecastConfig>& ic) override
    {
        ++generated;
        icecast = ic;
        return ok();
    }
    orvek::Status Start() override
    {
        if (failStarts > 0) {
            --failStarts;
            return fail("engine would not start");
        }
        if (m_running.exchange(true))
            return fail("liquidsoap is already running");
        ++starts;
        return ok();
    }
    orvek::Status Stop() override
    {
        ++stops;
        m_running = false;
        return ok();
    }
    orvek::Status Restart() override
    {
        ++restarts;
        if (failRestart)
            return fail("failed to restart after 5 retries: boom");
        m_running = true;
        return ok();
    }
    bool IsRunning() const override { return m_running; }
    std::string GetPlaylistPath() const override { return m_playlistPath; }
    liquidsoap::StatusMap GetStatus() const override
    {
        return {{"running", m_running.load()}, {"pid", std::int64_t(4242)}};
    }
    liquidsoap::StatusMap GetHarborConnectionInfo() const override
    {
        return {{"example_url", std::string("http://localhost:8001/live")}, {"mount", std::string("live")}};
    }
    liquidsoap::StatusMap GetIcecastConnectionInfo() const override
    {
        return {{"url", std::string("http://127.0.0.1:8000/stream")}, {"host", std::string("127.0.0.1")},
                {"port", std::int64_t(8000)}, {"mount", std::string("/stream")}, {"username", std::string("source")}};
    }

    void SetOnUnexpectedExit(std::function<void(const std::string&)> callback) override
    {
        std::lock_guard lock(m_exitMu);
        m_onExit = std::move(callback);
    }
    // The engine dies on its own, as a killed liquidsoap does.
    void crash(const std::string& how = "signal: killed")
    {
        m_running = false;
        std::lock_guard lock(m_exitMu);
        if (m_onExit)
            m_onExit(how);
    }

private:
    std::string m_playlistPath;
    std::atomic<bool> m_running = false;
    std::mutex m_exitMu;
    std::function<void(const std::string&)> m_onExit;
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
        return options;
    }
    size_t logCount(const std::string& fragment) const
    {
        size_t n = 0;
        for (const auto& line : capture.lines())
            n += line.find(fragment) != std::string::npos;
        return n;
    }

    std::string playlistText() const
    {
        std::error_code ec;
        if (!std::filesystem::exists(dir.path() + "/playlist.m3u", ec))
            return "";
        return test::readFile(dir.path() + "/playlist.m3u");
    }

    std::vector<Json> events(const std::string& name) const
    {
        std::vector<Json> out;
        for (const auto& e : ds->events())
            if (e["event"] == name)
                out.push_back(e["payload"]);
        return out;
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
    std::mutex seenMu;
    auto agent = makeAgent(makeConfig());
    agent->SetStatusCallback([&](Status s) {
        std::lock_guard lock(seenMu);
        seen.push_back(s);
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

    ASSERT_TRUE(ds->waitForEvent("agent:status"));
    Json report = events("agent:status").front();
    EXPECT_EQ(report["status"], "online");
    EXPECT_EQ(report["version"], "0.1.0");
    EXPECT_EQ(report["mode"], "auto");
    EXPECT_EQ(report["streaming"], true);
    EXPECT_TRUE(report["uptime"].is_number_integer());
    EXPECT_EQ(report["liquidsoap"]["pid"], 4242);
    EXPECT_EQ(report.size(), 6u);

    // Heartbeats, each followed by a status report.
    ASSERT_TRUE(eventually([&] { return events("rest:heartbeat").size() >= 2; }));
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
    EXPECT_TRUE(agent->GetStatus().Streaming);
    EXPECT_TRUE(ds->waitForSockets(0));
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
    Json started = events("agent:live_started").front();
    EXPECT_EQ(started["mode"], "live");
    EXPECT_TRUE(started["timestamp"].is_string());
    EXPECT_EQ(agent->GetStatus().Mode, "live");
    EXPECT_TRUE(agent->GetStatus().Connected);

    ds->emit("command:stop_live");
    ASSERT_TRUE(ds->waitForEvent("agent:live_stopped"));
    EXPECT_EQ(events("agent:live_stopped").front()["mode"], "auto");
    EXPECT_EQ(agent->GetStatus().Mode, "auto");

    ds->emit("command:reload_engine");
    ASSERT_TRUE(eventually([&] { return fake->restarts == 1; }));
    fake->failRestart = true;
    ds->emit("command:reload_engine");
    ASSERT_TRUE(eventually([&] { return agent->GetStatus().LastError == "failed to restart after 5 retries: boom"; }));
    EXPECT_TRUE(agent->GetStatus().Connected);

    ds->emit("command:update_schedule");
    ASSERT_TRUE(eventually([&] { return capture.contains("✓ Schedule synced"); }));
    // A track added on the back end arrives with the next commanded sync, which then writes
    // the default playlist.
    test::writeFile(dir.path() + "/station/media/D - Four.mp3", "four");
    capture.clear();
    ds->emit("command:sync_media");
    ds->emit("command:sync_media"); // two side by side
    ASSERT_TRUE(eventually([&] { return std::ranges::count(capture.lines(), std::string("Updating playlist: default")) == 2; }));
    EXPECT_EQ(test::readFile(dir.path() + "/home/.orvek-streamer/media/station-1/D - Four.mp3"), "four");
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

    auto again = makeAgent(makeConfig());
    fake->failStarts = 3;
    ASSERT_TRUE(again->Start());
    EXPECT_TRUE(capture.contains("✗ Failed to start Liquidsoap after 3 attempts: engine would not start"));
}

TEST_F(AgentTest, AStaleListenerOnTheHarborPortIsEndedFirst)
{
    startStation();
    auto cfg = makeConfig();
    const int port = cfg->read([](const config::Config& c) { return c.LiquidsoapPort; });
    SpawnOptions options;
    options.stdoutMode = SpawnOptions::Stream::Pipe;
    options.killOnDestroy = true;
    auto stale = ChildProcess::spawn(
        {"node", "-e",
         fmt::format("require('net').createServer(() => {{}}).listen({}, '127.0.0.1', () => console.log('up'))", port)},
        options);
    ASSERT_TRUE(stale);
    char buf[8];
    ASSERT_GT(::read(stale->stdoutFd(), buf, sizeof buf), 0);

    auto agent = makeAgent(cfg);
    ASSERT_TRUE(agent->Start());
    EXPECT_TRUE(capture.contains(fmt::format("Found stale processes on port {}, cleaning up...", port)));
    auto ended = stale->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->text(), "signal: killed");
    EXPECT_EQ(fake->starts, 1);
}

TEST_F(AgentTest, LosingTheBackEndMarksItDisconnectedAndKeepsPlaying)
{
    startStation();
    auto agent = makeAgent(makeConfig());
    ASSERT_TRUE(agent->Start());
    ASSERT_TRUE(agent->GetStatus().Connected);
    ds.reset();
    ASSERT_TRUE(eventually([&] { return !agent->GetStatus().Connected; }));
    EXPECT_TRUE(capture.contains("Heartbeat failed: "));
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

TEST_F(AgentTest, StopDuringStartTakesEffectWhenStartReturns)
{
    startStation();
    auto agent = makeAgent(makeConfig());
    std::thread stopper([&] {
        ASSERT_TRUE(eventually([&] { return capture.contains("Connecting to WebSocket..."); }));
        agent->Stop();
    });
    ASSERT_TRUE(agent->Start());
    stopper.join();
    EXPECT_FALSE(agent->IsRunning());
    EXPECT_EQ(agent->GetStatus().Mode, "stopped");
    EXPECT_FALSE(fake->IsRunning());
    auto lines = capture.lines();
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(at("✓ Agent is running"), at("Stopping agent..."));
    EXPECT_TRUE(ds->waitForSockets(0));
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
        const size_t before = logCount(step.line);
        fake->crash();
        ASSERT_TRUE(test::eventually([&] { return fake->starts == starts + 1; }, 5s)) << step.line;
        ++starts;
        EXPECT_EQ(logCount(step.line), before + 1) << step.line << "\n" << capture.text();
        EXPECT_EQ(agent->GetStatus().LastError, "Engine exited unexpectedly: signal: killed");
    }
    // The outage and the recovery each reached the back end as a status report.
    auto reports = events("agent:status");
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

TEST_F(AgentTest, AnEngineThatWillNotComeBackIsRetriedOnTheBackOff)
{
    startStation();
    auto options = fastOptions();
    options.restartBackoff = 20ms;
    options.restartBackoffMax = 40ms;
    auto agent = makeAgent(makeConfig(), options);
    ASSERT_TRUE(agent->Start());
    fake->failStarts = 4; // the first supervised restart uses three engine starts
    fake->crash();
    ASSERT_TRUE(test::eventually([&] { return fake->starts == 2; }, 10s));
    EXPECT_TRUE(capture.contains("Engine exited unexpectedly (it could not be started again), restarting in 40ms "
                                 "(attempt 2)"))
        << capture.text();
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
