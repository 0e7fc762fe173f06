// The main window with a stand-in agent: its buttons through start and stop, the status loop's
// figures, the settings' apply rule, the dashboard address and closing the window.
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
#include "qt_app.h"
#include "settings_fixture.h"

namespace orvek::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const QColor kGreen(76, 175, 80), kGrey(158, 158, 158), kAmber(255, 193, 7), kRed(244, 67, 54);

class MainWindowTest : public ::testing::Test {
public:
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    std::shared_ptr<config::SharedConfig> cfg = std::make_shared<config::SharedConfig>(threeProfiles());
    std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
    std::vector<QUrl> opened;
    bool trayAvailable = true;
    log::Capture logs;
    std::unique_ptr<gui::MainWindow> window;

    void open(std::chrono::milliseconds restartPause = 1s, std::chrono::milliseconds tick = 20ms)
    {
        gui::MainWindow::Options o;
        o.tick = tick;
        o.restartPause = restartPause;
        o.listDevices = [] { return Result<std::vector<audio::Device>>(std::vector<audio::Device>{}); };
        o.openUrl = [this](const QUrl& url) { opened.push_back(url); };
        o.trayAvailable = [this] { return trayAvailable; };
        window = std::make_unique<gui::MainWindow>(cfg, agent, std::move(o));
        window->show();
    }

    QString text(const char* name) { return child<QLabel>(window.get(), name)->text(); }
    QPushButton* button(const char* name) { return child<QPushButton>(window.get(), name); }
    QColor light() { return child<gui::Circle>(window.get(), "statusIndicator")->color(); }

    // Start, Stop, Live enabled.
    std::vector<bool> buttons() { return {button("startBtn")->isEnabled(), button("stopBtn")->isEnabled(), button("liveBtn")->isEnabled()}; }
    std::vector<QString> figures() { return {text("uptimeValue"), text("bandwidthValue"), text("streamedValue")}; }

    void TearDown() override
    {
        closeAllWindows();
        window.reset();
        settle();
    }
};

TEST_F(MainWindowTest, BuildsTheDescribedWindow)
{
    open();
    EXPECT_EQ(window->windowTitle(), "OrvekStreamer");
    EXPECT_EQ(window->size(), QSize(360, 480));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_EQ(button("startBtn")->text(), "  Start Engine");
    EXPECT_EQ(button("stopBtn")->text(), "  Stop Engine");
    EXPECT_EQ(button("liveBtn")->text(), "🎙️ Start Live Session");
    EXPECT_EQ(child<gui::Circle>(window.get(), "startDot")->color(), kGreen);
    EXPECT_EQ(child<gui::Circle>(window.get(), "stopDot")->color(), kRed);
    EXPECT_EQ(light(), QColor(128, 128, 128));
    EXPECT_EQ(text("statusText"), "Disconnected");
    EXPECT_EQ(text("modeLabel"), "Stopped");
    EXPECT_EQ(text("stationLabel"), "st-main");
    EXPECT_EQ(text("profileLabel"), "Main");
    EXPECT_THAT(figures(), ElementsAre("--", "--", "--"));
    EXPECT_THAT(buttons(), ElementsAre(true, false, false));
}

TEST_F(MainWindowTest, EngineButtonsFollowStartAndStop)
{
    // What the status loop reads once the agent runs agrees with what the start shows.
    agent->setStatus({.Connected = true, .Mode = "auto"},
                     liquidsoap::StatusMap{{"running", true}, {"bitrate_kbps", std::int64_t{128}}});
    open();
    button("startBtn")->click();
    EXPECT_EQ(text("statusText"), "Starting...");
    EXPECT_EQ(light(), kAmber);
    EXPECT_THAT(buttons(), ElementsAre(false, false, false));
    ASSERT_TRUE(eventuallyUi([&] { return text("statusText") == "Connected"; }));
    EXPECT_EQ(light(), kGreen);
    EXPECT_EQ(text("modeLabel"), "Automated");
    EXPECT_THAT(buttons(), ElementsAre(false, true, true));
    EXPECT_TRUE(logs.contains("✓ Agent started successfully"));
    ASSERT_TRUE(eventuallyUi([&] { return text("bandwidthValue") == "128 kbps"; }));
    button("stopBtn")->click();
    EXPECT_EQ(text("statusText"), "Stopping...");
    EXPECT_EQ(light(), kAmber);
    EXPECT_FALSE(button("stopBtn")->isEnabled());
    ASSERT_TRUE(eventuallyUi([&] { return text("statusText") == "Disconnected"; }));
    EXPECT_EQ(light(), kGrey);
    EXPECT_EQ(text("modeLabel"), "Stopped");
    EXPECT_THAT(figures(), ElementsAre("--", "--", "--"));
    EXPECT_THAT(buttons(), ElementsAre(true, false, false));
    EXPECT_THAT(agent->calls(), ElementsAre("Start", "Stop"));
}

TEST_F(MainWindowTest, FailedStartShowsTheErrorAndOffersStartAgain)
{
    agent->failNextStart("authentication failed: 401");
    open();
    button("startBtn")->click();
    ASSERT_TRUE(eventuallyUi([&] { return text("statusText") == "Error"; }));
    EXPECT_EQ(light(), kRed);
    EXPECT_EQ(text("modeLabel"), "Failed: authentication failed: 401");
    EXPECT_THAT(buttons(), ElementsAre(true, false, false));
    EXPECT_TRUE(logs.contains("❌ Failed to start agent: authentication failed: 401"));
}

TEST(StatusView, ModeAndFigures)
{
    using liquidsoap::StatusMap;
    const StatusMap full{{"running", true},
                         {"uptime_formatted", std::string("1m 30s")},
                         {"bitrate_kbps", std::int64_t{192}},
                         {"total_streamed_formatted", std::string("2.1 MB")}};
    struct Case {
        const char* name;
        agent::Status status;
        std::optional<StatusMap> engine;
        std::vector<QString> shown; // status, mode, uptime, bandwidth, streamed
    };
    const Case cases[] = {
        {"connected live", {.Connected = true, .Mode = "live"}, full, {"Connected", "🔴 Live", "1m 30s", "192 kbps", "2.1 MB"}},
        {"connected auto", {.Connected = true, .Mode = "auto"}, full, {"Connected", "Automated", "1m 30s", "192 kbps", "2.1 MB"}},
        {"connected other mode", {.Connected = true, .Mode = "stopped"}, full, {"Connected", "Stopped", "1m 30s", "192 kbps", "2.1 MB"}},
        {"mode Live is not live", {.Connected = true, .Mode = "Live"}, full, {"Connected", "Stopped", "1m 30s", "192 kbps", "2.1 MB"}},
        {"disconnected", {.Connected = false, .Mode = "auto"}, full, {"Disconnected", "Stopped", "1m 30s", "192 kbps", "2.1 MB"}},
        {"no engine", {.Connected = true, .Mode = "auto"}, std::nullopt, {"Connected", "Automated", "--", "--", "--"}},
        {"engine not running", {.Connected = true, .Mode = "auto"}, StatusMap{{"running", false}, {"bitrate_kbps", std::int64_t{192}}},
         {"Connected", "Automated", "--", "--", "--"}},
        {"running not a boolean", {.Connected = true, .Mode = "auto"}, StatusMap{{"running", std::string("true")}},
         {"Connected", "Automated", "--", "--", "--"}},
        {"bitrate missing, texts of the wrong kind", {.Connected = true, .Mode = "auto"},
         StatusMap{{"running", true}, {"uptime_formatted", std::int64_t{90}}, {"bitrate_kbps", std::string("192")}},
         {"Connected", "Automated", "--", "128 kbps", "--"}},
    };
    for (const auto& c : cases) {
        gui::StatusView v = gui::statusView(c.status, c.engine);
        EXPECT_EQ(v.connected, c.status.Connected) << c.name;
        EXPECT_THAT((std::vector<QString>{v.statusText, v.mode, v.uptime, v.bandwidth, v.streamed}),
                    ::testing::ElementsAreArray(c.shown))
            << c.name;
    }
}

TEST_F(MainWindowTest, StatusLoopShowsTheAgentOnlyWhileItRuns)
{
    open();
    agent->setStatus({.Connected = true, .Mode = "live"},
                     liquidsoap::StatusMap{{"running", true}, {"uptime_formatted", std::string("5s")}});
    pumpFor(100ms);
    EXPECT_EQ(text("statusText"), "Disconnected") << "a stopped agent changes nothing";

    agent->setRunning(true);
    ASSERT_TRUE(eventuallyUi([&] { return text("modeLabel") == "🔴 Live"; }));
    EXPECT_EQ(text("statusText"), "Connected");
    EXPECT_EQ(light(), kGreen);
    EXPECT_THAT(figures(), ElementsAre("5s", "128 kbps", "--"));

    agent->setRunning(false);
    agent->setStatus({.Connected = false, .Mode = "stopped"}, std::nullopt);
    pumpFor(100ms);
    EXPECT_EQ(text("statusText"), "Connected");
    EXPECT_THAT(figures(), ElementsAre("5s", "128 kbps", "--"));
}

TEST_F(MainWindowTest, AppliedSettingsRestartARunningAgentOnlyForAnotherProfile)
{
    struct Case {
        const char* name;
        bool running;
        std::function<void(config::Config&)> change;
        bool restarts;
        const char* station;
    };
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
        cfg->replace(threeProfiles());
        agent = std::make_shared<FakeAgent>();
        agent->setRunning(c.running);
        agent->setStartTakes(200ms);
        open(c.restarts ? 1s : 50ms, 1h); // no status loop refresh in between
        cfg->modify(c.change);
        window->applySettings(*cfg);
        EXPECT_EQ(text("stationLabel"), c.station) << "the badge is rebuilt";
        EXPECT_EQ(text("statusText"), "Disconnected");
        EXPECT_TRUE(logs.contains("✓ Settings applied"));
        if (!c.restarts) {
            pumpFor(200ms);
            EXPECT_THAT(agent->calls(), ElementsAre("UpdateConfig"));
            window.reset();
            continue;
        }
        // Disconnected for a second, then Starting..., then Connected.
        std::vector<QString> seen;
        // The restart's Stop comes after this point, so the pause measured from here is no longer.
        auto stopped = std::chrono::steady_clock::now(), starting = stopped;
        ASSERT_TRUE(eventuallyUi([&] {
            QString now = text("statusText");
            if (seen.empty() || seen.back() != now) {
                seen.push_back(now);
                if (now == "Starting...")
                    starting = std::chrono::steady_clock::now();
            }
            return now == "Connected";
        }));
        EXPECT_THAT(seen, ElementsAre("Disconnected", "Starting...", "Connected"));
        EXPECT_GE(starting - stopped, 900ms);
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
        opened.clear();
        logs.clear();
        open();
        button("dashboardBtn")->click();
        if (c.opened.empty()) {
            EXPECT_TRUE(opened.empty()) << c.endpoint;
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
    for (bool tray : {true, false}) {
        trayAvailable = tray;
        logs.clear();
        open();
        window->close();
        settle();
        EXPECT_EQ(window->isVisible(), !tray) << tray;
        EXPECT_EQ(window->isMinimized(), !tray) << tray;
        EXPECT_EQ(logs.contains("No system tray available"), !tray);
        window.reset();
    }
}

TEST_F(MainWindowTest, LiveButtonNeedsARunningAgent)
{
    open();
    window->onGoLive();
    EXPECT_TRUE(logs.contains("[Live] Cannot start live session: agent is not running"));
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_NE(w->windowTitle(), "Live Broadcasting");
}

} // namespace
} // namespace orvek::test
