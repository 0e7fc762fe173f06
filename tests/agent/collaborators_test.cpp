// The run's collaborators on their own, each against a stand-in for the run they serve: the
// engine supervisor with the engine stand-in, the back-end link with the development back end.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/backend_link.h"
#include "agent/engine_supervisor.h"
#include "common/logger.h"
#include "fake_engine.h"
#include "support/devstation.h"
#include "support/logs.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace orvek::agent {
namespace {

using namespace std::chrono_literals;
using liquidsoap::ReportKind;
using test::countLines;
using test::eventually;

// The run as its collaborators see it: a fence that a test can close, a board, the counters,
// and how often the status went to the back end.
class FakeHost final : public RunHost {
public:
    explicit FakeHost(config::Config c) : m_config(std::make_shared<config::SharedConfig>(std::move(c))) {}
    ~FakeHost() override { joinAll(); }

    bool fenced(const std::function<bool()>& fn) override
    {
        std::lock_guard lock(m_fence);
        return !closed && fn();
    }
    StatusBoard& board() override { return m_board; }
    void noteStatus(const StatusUpdate& update) override { m_board.update(update); }
    void sendLiveEvents() override {}
    void sendStatus() override { ++statusSent; }
    void spawn(std::function<void()> work) override
    {
        std::lock_guard lock(m_threadsMu);
        m_threads.emplace_back(std::move(work));
    }
    void count(const std::function<void(Counters&)>& edit) override
    {
        std::lock_guard lock(m_countersMu);
        edit(m_counters);
    }
    std::shared_ptr<config::SharedConfig> settings() const override { return m_config; }

    Counters counters()
    {
        std::lock_guard lock(m_countersMu);
        return m_counters;
    }
    void joinAll()
    {
        std::lock_guard lock(m_threadsMu);
        m_threads.clear();
    }

    bool closed = false; // guarded by the fence
    std::atomic<int> statusSent = 0;

private:
    std::shared_ptr<config::SharedConfig> m_config;
    std::recursive_mutex m_fence;
    StatusBoard m_board;
    std::mutex m_countersMu;
    Counters m_counters;
    std::mutex m_threadsMu;
    std::vector<std::jthread> m_threads;
};

class EngineSupervisorTest : public ::testing::Test {
protected:
    static config::Config settings()
    {
        config::Config c = config::DefaultConfig();
        c.DeadAirSeconds = 20;
        c.LiquidsoapPort = test::freePort();
        return c;
    }
    static AgentOptions fast()
    {
        AgentOptions o;
        o.retryDelay = 5ms;
        o.cleanupWait = 10ms;
        o.restartBackoff = 10ms;
        return o;
    }

    log::Capture capture;
    test::TempDir dir;
    test::ScopedEnv home{"HOME", dir.path() + "/home"};
    FakeHost host{settings()};
    FakeEngine engine{dir.path() + "/playlist.m3u"};
    AgentOptions options = fast();
    std::stop_source stop;
    Progress steps;
    std::atomic<EngineSupervisor::Clock::rep> lastTurn{0};
    EngineSupervisor supervisor{host, engine, options, "station-1", stop.get_token(), steps, lastTurn};

    void SetUp() override
    {
        engine.SetOnReport([this](const liquidsoap::Report& r) { supervisor.queueReport(r); });
        engine.autoConnect = false;
    }
    void TearDown() override
    {
        engine.SetOnReport(nullptr);
        stop.request_stop();
        host.joinAll();
    }
};

// The supervisor alone works out from the reports whether the stream is up, dead air on the
// stream and on the live source (with the dead-air time of the settings), and the mode.
TEST_F(EngineSupervisorTest, ReadsTheEnginesFactsFromItsReportsAlone)
{
    ASSERT_TRUE(supervisor.useScript("# kept\n", {}));
    ASSERT_TRUE(supervisor.start());
    ASSERT_EQ(engine.starts, 1);
    EXPECT_EQ(host.board().state().Engine, EnginePhase::Connecting);
    EXPECT_FALSE(supervisor.streamUp());
    EXPECT_EQ(host.counters().EngineStarts, 1u);

    struct Step {
        const char* name;
        ReportKind kind;
        const char* line; // said once, whatever came before
        bool silent;      // the stream's dead air on the board
        const char* mode;
        bool live;
    };
    const Step steps[] = {
        {"the stream reaches Icecast", ReportKind::OutputConnected,
         "✓ On air: the stream reached Icecast at http://127.0.0.1:8000/stream", false, "auto", false},
        {"it falls silent", ReportKind::OutputSilent, "Dead air: the stream has been silent for 20s", true, "auto", false},
        {"the engine says so again", ReportKind::OutputSilent, "Dead air: the stream has been silent for 20s", true,
         "auto", false},
        {"it has sound again", ReportKind::OutputSound, "Dead air over: the stream was silent for 20s", false, "auto",
         false},
        {"a live source connects", ReportKind::LiveConnected, "🔴 A live source is on the harbor: live on air", false,
         "live", true},
        {"the live source falls silent", ReportKind::LiveSilent,
         "Dead air: the live source has been silent for 20s; automation on air until it has sound again", false, "auto",
         true},
        // Sound for 3 s when the engine says so: 20 s of dead air less those.
        {"it has sound again", ReportKind::LiveSound, "Live source has sound again after 17s of dead air: live on air",
         false, "live", true},
        {"it leaves", ReportKind::LiveDisconnected, "Live source left the harbor: automation on air", false, "auto",
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        engine.report(step.kind);
        supervisor.readReports();
        EXPECT_EQ(countLines(capture, step.line), 1u) << capture.text();
        EXPECT_EQ(host.board().state().SilentSince.has_value(), step.silent);
        EXPECT_EQ(host.board().snapshot().Mode, step.mode);
        EXPECT_EQ(supervisor.liveConnected(), step.live);
        EXPECT_TRUE(supervisor.streamUp());
    }
    EXPECT_EQ(host.board().state().Engine, EnginePhase::OnAir);
    EXPECT_EQ(host.statusSent, 1); // dead air goes to the back end at once

    // A report of the process a reload replaced says nothing of the engine now.
    engine.report(ReportKind::OutputDisconnected);
    supervisor.reload();
    ASSERT_EQ(engine.restarts, 1);
    supervisor.readReports();
    EXPECT_EQ(host.board().state().Engine, EnginePhase::Connecting);
    EXPECT_FALSE(capture.contains("Not reaching Icecast")) << capture.text();
    EXPECT_FALSE(supervisor.streamUp());
}

// Once the run is closed (its fence says so), nothing of the supervisor reaches the engine.
TEST_F(EngineSupervisorTest, NothingReachesTheEngineOfAClosedRun)
{
    host.fenced([&] {
        host.closed = true;
        return true;
    });
    EXPECT_FALSE(supervisor.useScript("# kept\n", {}));
    EXPECT_FALSE(supervisor.scriptReady());
    EXPECT_FALSE(supervisor.generateScript({}));
    EXPECT_FALSE(supervisor.start());
    supervisor.reload();
    EXPECT_EQ(engine.starts + engine.restarts + engine.usedKept + engine.generated, 0);
}

// An engine that would not start is brought back by the supervisor's own thread on the back-off,
// and the station hears of the outage at once.
TEST_F(EngineSupervisorTest, AnEngineThatWouldNotStartIsRestarted)
{
    ASSERT_TRUE(supervisor.useScript("# kept\n", {}));
    host.spawn([this] { supervisor.supervise(); });
    engine.failStarts = 3; // every attempt of the first start
    supervisor.startSupervised();
    EXPECT_TRUE(capture.contains("✗ Failed to start Liquidsoap after 3 attempts: engine would not start"));
    ASSERT_TRUE(eventually([&] { return host.counters().EngineRestarts == 1; })) << capture.text();
    EXPECT_EQ(engine.starts, 1);
    EXPECT_EQ(host.board().state().Engine, EnginePhase::Connecting);
    EXPECT_EQ(host.board().snapshot().LastError, "Engine could not be started: engine would not start");
    EXPECT_TRUE(capture.contains("Engine could not be started (engine would not start), restarting in 10ms (attempt 1)"))
        << capture.text();
    EXPECT_TRUE(eventually([&] { return host.statusSent == 2; })); // the outage, and the engine back
}

class BackEndLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ds = std::make_unique<test::DevStation>(test::writeStation(dir.path() + "/station", station));
        profile = {"Default", ds->baseUrl(), station.stationId, station.apiKey, station.apiSecret};
        options.channel.reconnectDelay = 50ms;
        options.linkBackoff = 50ms;
        options.linkBackoffMax = 200ms;
        auth = std::make_shared<auth::AuthClient>(profile.APIEndpoint, profile.APIKey, profile.APISecret);
        link = std::make_unique<BackEndLink>(host, options, profile, auth, stop.get_token(), steps,
                                             BackEndLink::Hooks{.attach = [this](ws::Client&) { ++attached; },
                                                                .caughtUp = [this] { ++caughtUp; }});
        auth->SetOnRefused([this] { link->wake(); });
    }
    void TearDown() override
    {
        stop.request_stop();
        auth->Cancel();
        host.joinAll();
        link->close();
    }

    log::Capture capture;
    test::TempDir dir;
    test::StationOptions station;
    std::unique_ptr<test::DevStation> ds;
    config::ConnectionProfile profile;
    FakeHost host{config::DefaultConfig()};
    AgentOptions options;
    std::stop_source stop;
    Progress steps;
    std::shared_ptr<auth::AuthClient> auth;
    std::atomic<int> attached = 0, caughtUp = 0;
    std::unique_ptr<BackEndLink> link;
};

// The keeper signs in again after a refused token, and builds a new channel when the old one
// went down with it; the run is asked to catch up on what the channel missed.
TEST_F(BackEndLinkTest, SignsInAgainAfterARefusedTokenAndRebuildsTheChannel)
{
    ASSERT_TRUE(auth->Authenticate());
    auto channel = link->makeChannel(auth->token());
    ASSERT_TRUE(channel);
    ASSERT_TRUE(channel->Connect());
    EXPECT_EQ(attached, 1);
    host.spawn([this] { link->keep(); });

    ds->fault({{"revoke_tokens", true}});
    EXPECT_FALSE(auth->SendHeartbeat()); // the 401 wakes the keeper
    ASSERT_TRUE(eventually([&] { return host.counters().SignIns == 1; })) << capture.text();
    EXPECT_EQ(countLines(capture, "✓ Signed in again"), 1u);
    EXPECT_TRUE(auth->SendHeartbeat());
    EXPECT_TRUE(link->connected()); // the channel itself never went away
    EXPECT_EQ(caughtUp, 0);

    ds->fault({{"revoke_tokens", true}});
    ds->fault({{"drop_sockets", true}});
    ASSERT_TRUE(eventually([&] { return caughtUp == 1; })) << capture.text();
    EXPECT_EQ(host.counters().SignIns, 2u);
    EXPECT_EQ(host.counters().ChannelRebuilds, 1u);
    EXPECT_GE(attached, 2); // each channel dialled gets the run's handlers (a dial may be refused first)
    EXPECT_TRUE(link->connected());
    EXPECT_EQ(host.board().state().Channel, ChannelPhase::Connected);

    // A change into live goes to the back end on the new channel; a change that stays put does not.
    link->noteMode("auto", "live");
    link->noteMode("live", "live");
    link->sendLiveEvents();
    ASSERT_TRUE(ds->waitForEvent("agent:live_started"));
    EXPECT_EQ(ds->eventsNamed("agent:live_started").size(), 1u);

    // Closed, it makes no channel again.
    link->close();
    EXPECT_FALSE(link->makeChannel(auth->token()));
}

} // namespace
} // namespace orvek::agent
