/*
 * Checks what the monitor tells the outside world about one Snapshot of the agent's state. The
 * same snapshot is turned into a verdict with its reason, health JSON, Prometheus metrics and the
 * lines of a status report, and each test edits a healthy snapshot to see the wording change. The
 * last test feeds snapshots to ServiceWatch with made-up times, so that its messages to the
 * service manager can be counted without waiting.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "monitor/service.h"
#include "monitor/snapshot.h"
#include "support/run_program.h"

namespace orvek::monitor {
namespace {

using namespace std::chrono_literals;
using agent::ChannelPhase;
using agent::EnginePhase;
using agent::RunPhase;
using ::testing::HasSubstr;
using ::testing::Not;
using SysClock = std::chrono::system_clock;

// The healthy baseline: running, engine on air, channel connected, no silence. Tests change single
// fields of it, so a different verdict comes from their edit alone.
Snapshot onAir()
{
    Snapshot s;
    s.state.Run = RunPhase::Running;
    s.state.Engine = EnginePhase::OnAir;
    s.state.Channel = ChannelPhase::Connected;
    s.state.Status.Mode = "auto";
    s.version = "1.0.0";
    s.stationID = "station-1";
    // Taken once and kept in the snapshot. Silence is set relative to it, so "at - 20s" gives
    // exactly 20s however slowly the test runs.
    s.at = SysClock::now();
    return s;
}

TEST(Verdict, SaysWhyTheStationIsNotHeard)
{
    struct Case {
        const char* name;
        std::function<void(Snapshot&)> edit;
        bool onAir;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"on air", [](Snapshot&) {}, true, ""},
        {"stopped", [](Snapshot& s) { s.state.Run = RunPhase::Stopped; }, false, "stopped"},
        {"first track", [](Snapshot& s) {
             s.state.Run = RunPhase::Starting;
             s.state.Engine = EnginePhase::Down;
             s.state.FirstPass = true;
         }, false, "starting: downloading the first track"},
        {"unreachable", [](Snapshot& s) {
             s.state.Engine = EnginePhase::Unreachable;
             // The line break in the error must come out as a backslash and an n, so that the
             // reason stays on one line.
             s.state.EngineError = "connection refused\nat 127.0.0.1:8000";
         }, false, "not reaching Icecast: connection refused\\nat 127.0.0.1:8000"},
        {"restarting", [](Snapshot& s) {
             s.state.Engine = EnginePhase::Restarting;
             s.state.EngineError = "Engine not responding";
         }, false, "engine restarting: Engine not responding"},
        {"waiting", [](Snapshot& s) { s.state.Engine = EnginePhase::Waiting; }, false,
         "waiting for the streaming configuration"},
        {"dead air", [](Snapshot& s) { s.state.SilentSince = s.at - 20s; }, false, "dead air for 20s"},
    };
    for (const auto& c : cases) {
        // A fresh baseline for each case, so no edit leaks into the next.
        Snapshot s = onAir();
        c.edit(s);
        const Verdict v = verdictOf(s);
        EXPECT_EQ(v.onAir, c.onAir) << c.name;
        EXPECT_EQ(v.reason, c.reason) << c.name;
        const auto health = healthJson(s);
        EXPECT_EQ(health["status"], c.onAir ? "on air" : "off air") << c.name;
        // The reason key is left out altogether when on air, not sent as an empty text.
        EXPECT_EQ(health.contains("reason"), !c.onAir) << c.name;
    }
}

// Checked by Prometheus's own linter, as a scraper would read it, before anything happened and
// with every figure filled in.
TEST(Metrics, PassPromtoolAndCarryTheFigures)
{
    const auto promtool = lookPath("promtool");
    // Without promtool the test fails rather than being skipped.
    ASSERT_TRUE(promtool) << "promtool is needed (Debian's prometheus package; scripts/setup installs it)";
    Snapshot full = onAir();
    // Two seconds of silence on an otherwise healthy snapshot: this is why orvek_on_air is
    // expected to be 0 and orvek_dead_air 1 below, although the engine phase is OnAir.
    full.state.SilentSince = full.at - 2s;
    full.counters = agent::Counters{
        .EngineStarts = 3,
        .EngineRestarts = 2,
        .SignIns = 4,
        .ChannelRebuilds = 1,
        .DeadAirSeconds = 12.5,
        .BytesDownloaded = 123456789,
        .LastHeartbeat = SysClock::time_point(std::chrono::seconds(1'800'000'000)),
        .LastPass = agent::MediaPass{.Tracks = 12, .Verified = 11, .Missing = 1,
                                     .Ended = SysClock::time_point(std::chrono::seconds(1'800'000'100)),
                                     .Seconds = 4.25},
        .LiveConnected = true,
    };
    // Default state with no media pass and no heartbeat, so the linter also sees the output when
    // those figures have no value yet.
    Snapshot empty;
    empty.version = "1.0.0";
    for (const Snapshot& s : {empty, full}) {
        const std::string text = metricsText(s);
        const auto checked = test::runProgram({*promtool, "check", "metrics"}, {}, text);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err << "\n" << text;
        EXPECT_THAT(text, HasSubstr("orvek_build_info{version=\"1.0.0\"} 1\n"));
    }
    const std::string text = metricsText(full);
    for (const char* line : {"orvek_on_air 0\n", "orvek_dead_air 1\n", "orvek_dead_air_seconds_total 12.500\n",
                             "orvek_engine_starts_total 3\n", "orvek_engine_restarts_total 2\n",
                             "orvek_channel_up 1\n", "orvek_sign_ins_total 4\n", "orvek_channel_rebuilds_total 1\n",
                             "orvek_last_heartbeat_timestamp_seconds 1800000000.000\n",
                             "orvek_media_tracks_verified 11\n", "orvek_media_tracks_missing 1\n",
                             "orvek_media_last_pass_timestamp_seconds 1800000100.000\n",
                             "orvek_media_last_pass_duration_seconds 4.250\n",
                             "orvek_media_downloaded_bytes_total 123456789\n", "orvek_live_connected 1\n"})
        EXPECT_THAT(text, HasSubstr(line));
}

TEST(StatusLines, TellThePhaseTheChannelTheLastSyncAndLive)
{
    Snapshot s = onAir();
    s.pid = 4242;
    s.counters.LastPass = agent::MediaPass{.Tracks = 3, .Verified = 3, .Missing = 0,
                                           .Ended = SysClock::time_point(std::chrono::seconds(1'800'000'000)),
                                           .Seconds = 1.26};
    // The lines are built from the status JSON, not from the snapshot, so this covers both steps.
    // A key renamed in statusJson alone would show up here.
    const std::string lines = statusLines(statusJson(s));
    EXPECT_THAT(lines, HasSubstr("(pid 4242), station station-1\n"));
    EXPECT_THAT(lines, HasSubstr("On air: yes\n"));
    EXPECT_THAT(lines, HasSubstr("Channel: connected\n"));
    // The 1.26 seconds of the pass are rounded to one decimal.
    EXPECT_THAT(lines, HasSubstr("(1.3s), 3 tracks, 3 verified, 0 missing\n"));
    EXPECT_THAT(lines, HasSubstr("Live: not connected\n"));

    s.state.Engine = EnginePhase::Unreachable;
    s.state.Offline = true;
    s.state.Channel = ChannelPhase::Down;
    s.counters.LastPass.reset();
    const std::string off = statusLines(statusJson(s));
    // EngineError was not set, so the reason ends without a colon and detail.
    EXPECT_THAT(off, HasSubstr("On air: no (not reaching Icecast)\n"));
    EXPECT_THAT(off, HasSubstr("Channel: down (on air without the back end)\n"));
    EXPECT_THAT(off, HasSubstr("Last sync: none yet\n"));
}

// Stands in for the real notifier: it keeps each message in order instead of passing it on, and
// reports success.
class RecordingNotifier : public Notifier {
public:
    explicit RecordingNotifier(std::optional<std::chrono::microseconds> watchdog) : Notifier(true, watchdog) {}
    bool send(std::string_view state) override
    {
        sent.emplace_back(state);
        return true;
    }
    // Matches the start of a message only. "READY=1" and a status sent together in one message
    // therefore count as a READY, but not as a STATUS.
    int count(std::string_view prefix) const
    {
        int n = 0;
        for (const auto& s : sent)
            n += s.starts_with(prefix) ? 1 : 0;
        return n;
    }
    std::vector<std::string> sent;
};

// The service manager hears READY once, when the start has ended (the first track on air while
// the pass goes on); WATCHDOG every half interval while the agent's watcher turns, none while it
// is held.
TEST(ServiceWatch, ReadyOnceWhenTheStartEndsAndPingsOnlyWhileTheAgentTurns)
{
    using Clock = ServiceWatch::Clock;
    RecordingNotifier notifier(4s);
    const auto t0 = Clock::now();
    ServiceWatch watch(notifier, {.readyAtLatest = 60s}, t0);
    // A quarter of the 4s watchdog interval, which leaves room for a ping every 2s. The simulated
    // turns below use the same 1s step.
    EXPECT_EQ(watch.tick(), 1s);

    Snapshot s = onAir();
    s.state.Run = RunPhase::Starting;
    s.state.Engine = EnginePhase::Down;
    s.state.FirstPass = true;
    auto t = t0;
    // Simulates one turn a second on the shared time t, end excluded: 5s from t0 gives turns at 0
    // to 4 s and leaves t at 5 s for the next call. With held set, the watcher's last turn stays
    // fixed while the current time moves on.
    auto turnFor = [&](std::chrono::seconds length, std::optional<Clock::time_point> held = std::nullopt) {
        for (auto end = t + length; t < end; t += 1s)
            watch.turn(s, false, held.value_or(t), t);
    };
    turnFor(5s);
    EXPECT_EQ(notifier.count("READY=1"), 0);
    EXPECT_EQ(notifier.count("WATCHDOG=1"), 3); // at 0, 2 and 4 s
    EXPECT_EQ(notifier.sent.front(), "STATUS=Not on air: starting: downloading the first track; channel connected");

    // Run stays Starting and FirstPass stays true, so READY must come from the engine going on
    // air. The second of the two turns checks that it is not sent again.
    s.state.Engine = EnginePhase::OnAir; // the first track is on air; the pass goes on
    turnFor(2s);
    EXPECT_EQ(notifier.count("READY=1"), 1);
    EXPECT_THAT(notifier.sent, ::testing::Contains("READY=1\nSTATUS=On air; channel connected"));

    // Held: the watcher's last turn stays where it was.
    const int pings = notifier.count("WATCHDOG=1");
    const auto held = t;
    turnFor(10s, held);
    // The last turn stays at 7 s. The ping due at 8 s still goes out, as that turn is 1s old; by
    // 10 s it is 3s old and pinging stops.
    EXPECT_EQ(notifier.count("WATCHDOG=1"), pings + 1) << "pinged past the freshness of the last turn";
    turnFor(4s);
    // Pings resume by themselves once turns are fresh again: at least two more within these 4s.
    EXPECT_GE(notifier.count("WATCHDOG=1"), pings + 3);
    EXPECT_EQ(notifier.count("READY=1"), 1);

    // A start that never ends on its own is ready at the latest after readyAtLatest.
    RecordingNotifier later(std::nullopt);
    // No watchdog interval here, so no ping may be sent at all.
    ServiceWatch slow(later, {.readyAtLatest = 60s}, t0);
    // Back to a start with nothing on air, so only the time limit can bring READY: not at 59s, but
    // at exactly 60s.
    s.state.Engine = EnginePhase::Down;
    slow.turn(s, false, t0 + 59s, t0 + 59s);
    EXPECT_EQ(later.count("READY=1"), 0);
    slow.turn(s, false, t0 + 60s, t0 + 60s);
    EXPECT_EQ(later.count("READY=1"), 1);
    EXPECT_EQ(later.count("WATCHDOG=1"), 0);
}

} // namespace
} // namespace orvek::monitor
