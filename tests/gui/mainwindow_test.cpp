// The main window with a stand-in agent behind the real runner: its buttons through start and
// stop, what it shows for each state of the agent, the settings' apply rule, the dashboard
// address and closing the window.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logger.h"
#include "desktop_fakes.h"
#include "gui/circle.h"
#include "gui/mainwindow.h"
#include "gui/presentation.h"
#include "qt_app.h"
#include "settings_fixture.h"

namespace orvek::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class MainWindowTest : public ::testing::Test {
public:
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    std::shared_ptr<config::SharedConfig> cfg = std::make_shared<config::SharedConfig>(threeProfiles());
    std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
    // Addresses the window asked to open, in order; no browser is started.
    std::vector<QUrl> opened;
    // Read each time the window asks, so a test can set it before or after open().
    bool trayAvailable = true;
    log::Capture logs;
    std::shared_ptr<gui::AgentRunner> runner;
    std::unique_ptr<gui::MainWindow> window;

    // The pause lies between the stop and the start of a restart, and tick is the runner's timed
    // update. Tests that measure either pass their own values.
    void open(std::chrono::milliseconds restartPause = 1s, std::chrono::milliseconds tick = 20ms)
    {
        // The old window goes first, before the runner it was given is replaced.
        window.reset();
        runner = std::make_shared<gui::AgentRunner>(agent, gui::AgentRunner::Options{restartPause, tick});
        gui::MainWindow::Options o;
        o.listDevices = [] { return Result<std::vector<audio::Device>>(std::vector<audio::Device>{}); };
        o.openUrl = [this](const QUrl& url) { opened.push_back(url); };
        o.trayAvailable = [this] { return trayAvailable; };
        window = std::make_unique<gui::MainWindow>(cfg, runner, std::move(o));
        window->show();
    }
    // The agent as it would be once running: channel up, engine on air.
    void onAir(const char* mode = "auto")
    {
        agent::AgentState s;
        s.Run = agent::RunPhase::Running;
        s.Channel = agent::ChannelPhase::Connected;
        s.Engine = agent::EnginePhase::OnAir;
        // The figures say "running", which they must for the window to show a bandwidth; uptime
        // and streamed total are left out.
        agent->setStatus({.Connected = true, .Mode = mode},
                         liquidsoap::StatusMap{{"running", true}, {"bitrate_kbps", std::int64_t{128}}});
        agent->setState(s);
    }

    QString text(const char* name) { return child<QLabel>(window.get(), name)->text(); }
    QPushButton* button(const char* name) { return child<QPushButton>(window.get(), name); }
    QColor light() { return child<gui::Circle>(window.get(), "statusIndicator")->color(); }

    // Start, Stop, Live enabled.
    std::vector<bool> buttons() { return {button("startBtn")->isEnabled(), button("stopBtn")->isEnabled(), button("liveBtn")->isEnabled()}; }
    std::vector<QString> figures() { return {text("uptimeValue"), text("bandwidthValue"), text("streamedValue")}; }

    // The window goes before the runner it uses, and settle() then runs what both left queued on
    // the UI thread.
    void TearDown() override
    {
        closeAllWindows();
        window.reset();
        runner.reset();
        settle();
    }
};

// Opened over a stopped agent: the active profile's station, nothing running, only Start offered.
TEST_F(MainWindowTest, OpensOnAStoppedAgentOfferingOnlyStart)
{
    open();
    EXPECT_EQ(window->windowTitle(), "OrvekStreamer");
    EXPECT_EQ(window->size(), QSize(360, 480));
    // Equal limits mean that the user cannot resize the window.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    // Trimmed because only the words matter here, not any space around them.
    EXPECT_EQ(button("startBtn")->text().trimmed(), "Start Engine");
    EXPECT_EQ(button("stopBtn")->text().trimmed(), "Stop Engine");
    EXPECT_EQ(button("liveBtn")->text().trimmed(), "🎙️ Start Live Session");
    for (const char* shown : {"startDot", "stopDot", "statusIndicator"})
        EXPECT_TRUE(child<gui::Circle>(window.get(), shown)->isVisible()) << shown;
    EXPECT_EQ(text("statusText"), "Disconnected");
    EXPECT_EQ(text("modeLabel"), "Stopped");
    EXPECT_EQ(text("stationLabel"), "st-main");
    EXPECT_EQ(text("profileLabel"), "Main");
    EXPECT_THAT(figures(), ElementsAre("--", "--", "--"));
    EXPECT_THAT(buttons(), ElementsAre(true, false, false));
}

TEST_F(MainWindowTest, EngineButtonsFollowStartAndStop)
{
    open();
    // Prepares what the agent will report once it runs; the next line keeps it stopped for now.
    onAir();
    agent->setRunning(false);
    // Keeps the start from finishing until it is let go below, so that "Starting..." can be looked
    // at without a race.
    agent->holdStart(true);
    const QColor stopped = light();
    button("startBtn")->click();
    // Read with no wait: the click itself must redraw the window.
    EXPECT_EQ(text("statusText"), "Starting...");
    const QColor starting = light();
    EXPECT_NE(starting, stopped) << "the light follows the state";
    EXPECT_THAT(buttons(), ElementsAre(false, true, false)); // Stop cancels the start
    button("startBtn")->click();                             // nothing: one start at a time
    agent->holdStart(false);
    ASSERT_TRUE(eventuallyUi([&] { return text("statusText") == "Connected"; }));
    const QColor connected = light();
    EXPECT_NE(connected, starting);
    EXPECT_EQ(text("modeLabel"), "Automated");
    // Live is offered only now that the agent runs; during the start it was off.
    EXPECT_THAT(buttons(), ElementsAre(false, true, true));
    EXPECT_TRUE(logs.contains("✓ Agent started successfully"));
    ASSERT_TRUE(eventuallyUi([&] { return text("bandwidthValue") == "128 kbps"; }));
    // Shows "Stopping..." while the stop takes (the "stopping" case of Presentation.WhatEachStateShows).
    button("stopBtn")->click();
    // Off at once, so that a second Stop cannot be asked for while the first runs.
    EXPECT_FALSE(button("stopBtn")->isEnabled());
    ASSERT_TRUE(eventuallyUi([&] { return text("statusText") == "Disconnected"; }));
    EXPECT_NE(light(), connected);
    EXPECT_EQ(text("modeLabel"), "Stopped");
    EXPECT_THAT(figures(), ElementsAre("--", "--", "--"));
    EXPECT_THAT(buttons(), ElementsAre(true, false, false));
    // A single "Start" although the button was pressed twice.
    EXPECT_THAT(agent->calls(), ElementsAre("Start", "Stop"));
    // The first and the last place of the message are the same, so it was logged exactly once.
    EXPECT_EQ(logs.text().find("✓ Agent started successfully"), logs.text().rfind("✓ Agent started successfully"));
}

// Stop during a start that hangs (signing in, a first pass) cancels it; the start is not
// reported as a failure.
TEST_F(MainWindowTest, StopCancelsAStartUnderWay)
{
    open();
    agent->holdStart(true);
    button("startBtn")->click();
    // Waits until the start has reached the agent; otherwise Stop might have nothing to cancel.
    ASSERT_TRUE(eventuallyUi([&] { return agent->GetState().Run == agent::RunPhase::Starting; }));
    // Shows "Stopping..." while the stop takes (the "stopping" case of Presentation.WhatEachStateShows).
    button("stopBtn")->click();
    // This is reached while the start is still held, so it was the cancelling that ended it and
    // not the release below.
    ASSERT_TRUE(eventuallyUi([&] { return text("statusText") == "Disconnected"; }));
    agent->holdStart(false);
    EXPECT_THAT(buttons(), ElementsAre(true, false, false));
    EXPECT_EQ(text("modeLabel"), "Stopped");
    EXPECT_FALSE(logs.contains("Failed to start agent"));
}

TEST_F(MainWindowTest, FailedStartShowsTheErrorAndOffersStartAgain)
{
    // Arms the failure before the window exists, so the first start meets it.
    agent->failNextStart("authentication failed: 401");
    open();
    const QColor stopped = light();
    button("startBtn")->click();
    ASSERT_TRUE(eventuallyUi([&] { return text("statusText") == "Error"; }));
    EXPECT_NE(light(), stopped) << "a failed start does not look like a plain stop";
    // The status line says only "Error"; the reason is read from the mode label's tooltip.
    EXPECT_EQ(child<QLabel>(window.get(), "modeLabel")->toolTip(), "Failed: authentication failed: 401");
    EXPECT_THAT(buttons(), ElementsAre(true, false, false));
    EXPECT_TRUE(logs.contains("❌ Failed to start agent: authentication failed: 401"));
}

TEST(Presentation, WhatEachStateShows)
{
    using liquidsoap::StatusMap;
    using Busy = gui::AgentRunner::Busy;
    // One fixed moment for all cases: retry and silence times are set relative to it and passed to
    // present(), so the expected seconds do not depend on how fast the test runs.
    const auto now = std::chrono::system_clock::now();
    const StatusMap full{{"running", true},
                         {"uptime_formatted", std::string("1m 30s")},
                         {"bitrate_kbps", std::int64_t{192}},
                         {"total_streamed_formatted", std::string("2.1 MB")}};
    // Every view gets retry times and an engine error, whether or not its state uses them. A case
    // thus also shows that a state ignores what does not concern it: "on air" must not mention the
    // error.
    auto view = [&](agent::RunPhase run, agent::ChannelPhase channel, agent::EnginePhase engine, bool running,
                    std::optional<StatusMap> figures = std::nullopt, const char* mode = "auto") {
        gui::AgentRunner::View v;
        v.state.Run = run;
        v.state.Channel = channel;
        v.state.Engine = engine;
        v.state.Status.Mode = mode;
        // The remaining seconds are rounded up: 3.5 s is shown as "next try in 4s".
        v.state.ChannelRetryAt = now + 3500ms;
        v.state.EngineRetryAt = now + 4s;
        v.state.EngineError = "liquidsoap binary not found";
        v.running = running;
        v.engine = std::move(figures);
        return v;
    };
    using R = agent::RunPhase;
    using C = agent::ChannelPhase;
    using E = agent::EnginePhase;
    using Light = gui::Presentation::Light;
    // One row ties a view to all that is drawn from it, in the window and in the tray, so the two
    // cannot drift apart unnoticed.
    struct Case {
        const char* name;
        gui::AgentRunner::View v;
        std::vector<QString> shown; // status, mode, uptime, bandwidth, streamed, tray line, tooltip state
        std::vector<bool> controls; // start, stop, live
        Light light;
    };
    // The first pass shows its media count in place of a mode, with the total grouped in
    // thousands: 120/5,000.
    auto starting = view(R::Starting, C::Connected, E::Down, true);
    starting.state.FirstPass = true;
    starting.state.MediaDone = 120;
    starting.state.MediaTotal = 5000;
    auto failed = view(R::Stopped, C::Down, E::Down, false);
    failed.startError = "authentication failed: 401";
    // The agent still reports that it is on air, with full figures. The stop under way wins: the
    // mode reads "Stopped", the figures are blank and all three buttons are off.
    auto stopping = view(R::Running, C::Connected, E::OnAir, true, full);
    stopping.busy = Busy::Stopping;
    // The channel is down here as in "channel down", but the offline mark changes the message and
    // turns the light from grey to amber.
    auto offline = view(R::Running, C::Down, E::OnAir, true, full);
    offline.state.Offline = true;
    auto silent = view(R::Running, C::Connected, E::OnAir, true, full);
    // Silence is given as its starting time; 20 s before now is shown as "Silent for 20s". The
    // light stays green, since it follows the connection and not the sound.
    silent.state.SilentSince = now - 20s;
    auto unreachable = view(R::Running, C::Connected, E::Unreachable, true, full);
    unreachable.state.EngineError = "could not write data to host: Connection refused in write()";
    // The same phase as "engine restarting"; only the error differs, and it turns "Engine down"
    // into "Engine not responding".
    auto hung = view(R::Running, C::Connected, E::Restarting, true, StatusMap{{"running", false}});
    hung.state.EngineError = "Engine not responding: no sign of life for 5s";
    // Both marks are set, and the refusal wins: the text asks for the key to be checked instead of
    // promising a retry, and the light is red.
    auto refused = view(R::Running, C::Down, E::OnAir, true, full);
    refused.state.Offline = true;
    refused.state.SignInRefused = true;
    // A refused sign-in replaces the general "Error" and does not show the long start error.
    auto refusedAtStart = view(R::Stopped, C::Down, E::Down, false);
    refusedAtStart.state.SignInRefused = true;
    refusedAtStart.startError = "authentication failed: authentication failed with status 401: invalid credentials";
    auto heartbeatFailing = view(R::Running, C::Connected, E::OnAir, true, full);
    heartbeatFailing.state.HeartbeatError = "heartbeat failed with status 503";
    // With the channel down, the heartbeat's failure is not mentioned and the light is grey: the
    // broken connection is reported first.
    auto heartbeatFailingChannelDown = view(R::Running, C::Down, E::OnAir, true, full);
    heartbeatFailingChannelDown.state.HeartbeatError = "heartbeat failed with status 503";
    // Each figure has a value of another type than in the full set. The uptime becomes "--", and
    // the bitrate falls back to 128 kbps instead of reading the text "192". The streamed total is
    // absent and also becomes "--".
    auto badFigures = view(R::Running, C::Connected, E::OnAir, true,
                           StatusMap{{"running", true}, {"uptime_formatted", std::int64_t{90}}, {"bitrate_kbps", std::string("192")}});
    // In each row the seven texts come in the order of the shown field, then Start, Stop and Live,
    // then the light. A row that adds a state should also settle which message wins when several
    // marks are set.
    const Case cases[] = {
        {"on air", view(R::Running, C::Connected, E::OnAir, true, full),
         {"Connected", "Automated", "1m 30s", "192 kbps", "2.1 MB", "🟢 Connected - 📻 Auto", "Connected"}, {false, true, true}, Light::Green},
        {"live", view(R::Running, C::Connected, E::OnAir, true, full, "live"),
         {"Connected", "🔴 Live", "1m 30s", "192 kbps", "2.1 MB", "🟢 Connected - 🔴 Live", "Connected"}, {false, true, true}, Light::Green},
        {"engine restarting", view(R::Running, C::Connected, E::Restarting, true, StatusMap{{"running", false}}),
         {"Connected", "Engine down — restarting in 4s", "--", "--", "--", "🟢 Connected - ⚠️ Engine down — restarting in 4s",
          "Connected, off air"},
         {false, true, true}, Light::Green},
        {"engine failed", view(R::Running, C::Connected, E::Failed, true),
         {"Connected", "Engine failed: liquidsoap binary not found", "--", "--", "--",
          "🟢 Connected - ⚠️ Engine failed: liquidsoap binary not found", "Connected, off air"},
         {false, true, true}, Light::Green},
        {"nothing to play yet", view(R::Running, C::Connected, E::Down, true),
         {"Connected", "Engine down", "--", "--", "--", "🟢 Connected - ⚠️ Engine down", "Connected, off air"}, {false, true, true}, Light::Green},
        {"channel reconnecting, on air", view(R::Running, C::Reconnecting, E::OnAir, true, full),
         {"Reconnecting… next try in 4s", "Automated", "1m 30s", "192 kbps", "2.1 MB", "🟠 Reconnecting… - 📻 Auto", "Reconnecting"},
         {false, true, true}, Light::Amber},
        {"channel down", view(R::Running, C::Down, E::OnAir, true, full),
         {"Disconnected", "Automated", "1m 30s", "192 kbps", "2.1 MB", "⚫ Disconnected - 📻 Auto", "Disconnected"}, {false, true, true}, Light::Grey},
        {"on air without the back end", offline,
         {"On air from the local library — back end unreachable, retrying in 4s", "Automated", "1m 30s", "192 kbps",
          "2.1 MB", "🟠 Back end unreachable - 📻 Auto", "Back end unreachable"},
         {false, true, true}, Light::Amber},
        {"first pass", starting,
         {"Starting...", "Syncing media 120/5,000", "--", "--", "--", "⏳ Syncing media 120/5,000", "Starting"}, {false, true, false}, Light::Amber},
        {"stopping", stopping, {"Stopping...", "Stopped", "--", "--", "--", "⏳ Stopping...", "Stopping"}, {false, false, false}, Light::Amber},
        {"stopped", view(R::Stopped, C::Down, E::Down, false),
         {"Disconnected", "Stopped", "--", "--", "--", "⚫ Disconnected", "Disconnected"}, {true, false, false}, Light::Grey},
        {"start failed", failed,
         {"Error", "Failed: authentication failed: 401", "--", "--", "--", "⚫ Disconnected", "Disconnected"}, {true, false, false}, Light::Red},
        {"dead air", silent,
         {"Connected", "Silent for 20s", "1m 30s", "192 kbps", "2.1 MB", "🟢 Connected - ⚠️ Silent for 20s", "Connected, silent"},
         {false, true, true}, Light::Green},
        {"not reaching Icecast", unreachable,
         {"Connected", "Not reaching Icecast: could not write data to host: Connection refused in write()", "1m 30s",
          "192 kbps", "2.1 MB",
          "🟢 Connected - ⚠️ Not reaching Icecast: could not write data to host: Connection refused in write()",
          "Connected, off air"},
         {false, true, true}, Light::Green},
        {"engine not responding", hung,
         {"Connected", "Engine not responding — restarting in 4s", "--", "--", "--",
          "🟢 Connected - ⚠️ Engine not responding — restarting in 4s", "Connected, off air"},
         {false, true, true}, Light::Green},
        {"connecting to Icecast", view(R::Running, C::Connected, E::Connecting, true, full),
         {"Connected", "Connecting to Icecast...", "1m 30s", "192 kbps", "2.1 MB", "🟢 Connected - ⚠️ Connecting to Icecast...",
          "Connected, off air"},
         {false, true, true}, Light::Green},
        {"no streaming configuration yet", view(R::Running, C::Connected, E::Waiting, true),
         {"Connected", "Waiting for the streaming configuration", "--", "--", "--",
          "🟢 Connected - ⚠️ Waiting for the streaming configuration", "Connected, off air"},
         {false, true, true}, Light::Green},
        {"sign-in refused, on air from what was kept", refused,
         {"Sign-in refused: check the API key and secret", "Automated", "1m 30s", "192 kbps", "2.1 MB",
          "🔴 Sign-in refused - 📻 Auto", "Sign-in refused"},
         {false, true, true}, Light::Red},
        {"sign-in refused at start", refusedAtStart,
         {"Sign-in refused: check the API key and secret", "Stopped", "--", "--", "--", "🔴 Sign-in refused",
          "Sign-in refused"},
         {true, false, false}, Light::Red},
        {"heartbeat failing", heartbeatFailing,
         {"Heartbeat failed: heartbeat failed with status 503", "Automated", "1m 30s", "192 kbps", "2.1 MB",
          "🟠 Heartbeat failing - 📻 Auto", "Heartbeat failing"},
         {false, true, true}, Light::Amber},
        {"heartbeat failing, channel down", heartbeatFailingChannelDown,
         {"Disconnected", "Automated", "1m 30s", "192 kbps", "2.1 MB", "⚫ Disconnected - 📻 Auto", "Disconnected"},
         {false, true, true}, Light::Grey},
        {"figures of the wrong kind", badFigures,
         {"Connected", "Automated", "--", "128 kbps", "--", "🟢 Connected - 📻 Auto", "Connected"}, {false, true, true}, Light::Green},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const gui::Presentation p = gui::present(c.v, now);
        // The outer parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_THAT((std::vector<QString>{p.status, p.mode, p.uptime, p.bandwidth, p.streamed, p.trayTitle, p.trayState}),
                    ::testing::ElementsAreArray(c.shown));
        EXPECT_THAT((std::vector<bool>{p.startEnabled, p.stopEnabled, p.liveEnabled}), ::testing::ElementsAreArray(c.controls));
        EXPECT_EQ(p.light, c.light);
    }
    // 999 needs no separator and 1234567 needs two, which covers the edge and the repeated case.
    EXPECT_EQ(gui::grouped(0), "0");
    EXPECT_EQ(gui::grouped(999), "999");
    EXPECT_EQ(gui::grouped(1234567), "1,234,567");
}

// The window follows the agent whoever started it, and whatever thread reported it: an agent
// started elsewhere, its engine going down and coming back.
TEST_F(MainWindowTest, FollowsTheAgentItDidNotStart)
{
    open();
    const QColor stopped = light();
    // The change is made on the agent itself, without a click, so the window can learn of it only
    // through the runner.
    agent->setRunning(true);
    onAir("live");
    ASSERT_TRUE(eventuallyUi([&] { return text("modeLabel") == "🔴 Live"; }));
    EXPECT_EQ(text("statusText"), "Connected");
    EXPECT_NE(light(), stopped);
    EXPECT_THAT(buttons(), ElementsAre(false, true, true));

    // Figures that say the engine is not running are blanked, even though the agent still runs and
    // stays connected.
    agent->setStatus({.Connected = true, .Mode = "auto"}, liquidsoap::StatusMap{{"running", false}});
    agent->setEngine(agent::EnginePhase::Restarting, "Engine exited unexpectedly: signal: killed",
                     std::chrono::system_clock::now() + 10s);
    // Only the beginning is compared, because the seconds that follow count down while the test
    // waits.
    ASSERT_TRUE(eventuallyUi(
        [&] { return child<QLabel>(window.get(), "modeLabel")->toolTip().startsWith("Engine down — restarting in "); }));
    EXPECT_THAT(figures(), ElementsAre("--", "--", "--"));
    onAir();
    ASSERT_TRUE(eventuallyUi([&] { return text("modeLabel") == "Automated"; }));
}

TEST_F(MainWindowTest, AppliedSettingsRestartARunningAgentOnlyForAnotherProfile)
{
    // Each row changes the configuration in one way and says whether a running agent must be
    // restarted, and which station the badge then names.
    struct Case {
        const char* name;
        bool running;
        std::function<void(config::Config&)> change;
        bool restarts;
        const char* station;
    };
    // What counts is the active profile's identity: another profile, another station ID or no
    // profile at all restarts a running agent. New keys or a new endpoint are handed over without
    // a restart, and a stopped agent is not started.
    const Case cases[] = {
        {"profile switched", true, [](config::Config& c) { c.ActiveProfile = "Backup"; }, true, "st-backup"},
        {"station ID edited", true, [](config::Config& c) { c.Profiles[0].StationID = "st-new"; }, true, "st-new"},
        {"no active profile", true, [](config::Config& c) { c.ActiveProfile = "Gone"; }, true, ""},
        {"key, secret and endpoint only", true,
         [](config::Config& c) {
             c.Profiles[0].APIKey = "other";
             c.Profiles[0].APISecret = "other";
             c.Profiles[0].APIEndpoint = "https://other.example";
         },
         false, "st-main"},
        {"profile switched, agent stopped", false, [](config::Config& c) { c.ActiveProfile = "Backup"; }, false, "st-backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before has changed the configuration, so each one starts again from the three
        // profiles.
        cfg->replace(threeProfiles());
        // Replaced before open(), which builds the runner around the agent it finds here.
        agent = std::make_shared<FakeAgent>();
        // Long enough for the polling below to catch "Starting..." on its way to "Connected".
        agent->setStartTakes(200ms);
        // With a tick of one hour, changes on screen must come from the agent's reports. The 50 ms
        // pause for cases without a restart is shorter than the 200 ms waited below, so an
        // unwanted restart would be seen.
        open(c.restarts ? 1s : 50ms, 1h); // no timed redraw in between
        if (c.running) {
            agent->setRunning(true);
            onAir();
            ASSERT_TRUE(eventuallyUi([&] { return text("statusText") == "Connected"; }));
        }
        // Leaves only the calls that come from applying the settings.
        agent->clearCalls();
        cfg->modify(c.change);
        window->applySettings(*cfg);
        // Read without waiting: the badge must be right when applySettings() returns. It is blank
        // when no profile is active.
        EXPECT_EQ(text("stationLabel"), c.station) << "the badge is rebuilt";
        EXPECT_TRUE(logs.contains("✓ Settings applied"));
        if (!c.restarts) {
            // The rebuilt window shows the phase the agent is in, with its controls.
            EXPECT_EQ(text("statusText"), c.running ? "Connected" : "Disconnected");
            EXPECT_THAT(buttons(), ElementsAre(!c.running, c.running, c.running));
            pumpFor(200ms);
            // The agent is told of the new settings even when it is not restarted, and even when
            // it is stopped.
            EXPECT_THAT(agent->calls(), ElementsAre("UpdateConfig"));
            window.reset();
            continue;
        }
        // Stopped and Disconnected for a second, then Starting..., then Connected.
        std::vector<QString> seen;
        // The restart's Stop comes after this point, so the pause measured from here is no longer.
        auto stopped = std::chrono::steady_clock::now(), starting = stopped;
        // Each poll notes the text only if it differs from the last one, so seen holds the
        // sequence of states. The wait ends at "Connected", which must therefore be the last
        // entry.
        ASSERT_TRUE(eventuallyUi([&] {
            QString now = text("statusText");
            if (seen.empty() || seen.back() != now) {
                seen.push_back(now);
                if (now == "Starting...")
                    starting = std::chrono::steady_clock::now();
            }
            return now == "Connected";
        }));
        // A superset, because polling may also catch texts that are there only briefly, such as
        // "Stopping...".
        EXPECT_THAT(seen, ::testing::IsSupersetOf({QString("Disconnected"), QString("Starting...")}));
        EXPECT_EQ(seen.back(), "Connected");
        // The pause is 1 s; the bound leaves 100 ms for the coarse moments at which the polling
        // looks.
        EXPECT_GE(starting - stopped, 900ms);
        // The new settings reach the agent before it is stopped, so the start that follows can use
        // them.
        EXPECT_THAT(agent->calls(), ElementsAre("UpdateConfig", "Stop", "Start"));
        EXPECT_THAT(buttons(), ElementsAre(false, true, true));
        EXPECT_TRUE(logs.contains("✓ Agent restarted with new profile"));
        window.reset();
    }
}

TEST_F(MainWindowTest, DashboardOpensTheStoredEndpointPlusThePath)
{
    struct Case {
        const char* endpoint;
        const char* active;
        std::string opened; // empty: nothing opens
        const char* log;
    };
    // The endpoint is used as stored, so a trailing slash gives a double one in the address.
    // "Nobody" matches no profile, and the unclosed bracket makes the host invalid; both are
    // logged and open nothing.
    const Case cases[] = {
        {"https://main.example", "Main", "https://main.example/dashboard/stations/st-main", ""},
        {"https://main.example/", "Main", "https://main.example//dashboard/stations/st-main", ""},
        {"https://main.example", "Nobody", "", "No active profile configured"},
        {"http://[broken", "Main", "", "Failed to open dashboard URL: invalid URL: "},
    };
    for (const auto& c : cases) {
        cfg->modify([&](config::Config& cf) {
            cf.Profiles[0].APIEndpoint = c.endpoint;
            cf.ActiveProfile = c.active;
        });
        // The record and the log run through the whole test, so they are emptied before each case.
        opened.clear();
        logs.clear();
        // Opened after the configuration has been changed, so the window is built with the case's
        // profile.
        open();
        button("dashboardBtn")->click();
        if (c.opened.empty()) {
            EXPECT_TRUE(opened.empty()) << c.endpoint;
            // Only the beginning of the message is expected; for the invalid address more text
            // follows it.
            EXPECT_TRUE(logs.contains(c.log)) << logs.text();
        } else {
            ASSERT_EQ(opened.size(), 1u) << c.endpoint;
            EXPECT_EQ(opened[0].toString().toStdString(), c.opened);
        }
        window.reset();
    }
}

TEST_F(MainWindowTest, ClosingHidesWithATrayAndMinimisesWithout)
{
    // Without a tray a hidden window could not be brought back, so there the close turns into
    // minimising.
    for (bool tray : {true, false}) {
        trayAvailable = tray;
        logs.clear();
        open();
        window->close();
        settle();
        // Qt counts a minimised window as visible, so the two checks go together: hidden and not
        // minimised with a tray, visible and minimised without.
        EXPECT_EQ(window->isVisible(), !tray) << tray;
        EXPECT_EQ(window->isMinimized(), !tray) << tray;
        EXPECT_EQ(logs.contains("No system tray available"), !tray);
        window.reset();
    }
}

TEST_F(MainWindowTest, LiveButtonNeedsARunningAgent)
{
    open();
    // Called directly because the Live button is off while the agent is stopped, and a click on it
    // would do nothing. The handler has to refuse by itself.
    window->onGoLive();
    EXPECT_TRUE(logs.contains("[Live] Cannot start live session: agent is not running"));
    // Looks through all top-level widgets by title, so a live window would be found whether or not
    // it is visible yet.
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_NE(w->windowTitle(), "Live Broadcasting");
}

} // namespace
} // namespace orvek::test
