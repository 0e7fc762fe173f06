// The tray menu with a stand-in agent: its entries, the status line that follows the agent,
// start and stop from the menu, and Quit.
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QUrl>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logger.h"
#include "desktop_fakes.h"
#include "gui/mainwindow.h"
#include "gui/systray.h"
#include "qt_app.h"
#include "settings_fixture.h"

namespace orvek::test {
namespace {

using ::testing::ElementsAre;

// Drives the tray menu in process by triggering its QAction objects, with no clicks on a display.
// The fixture joins a FakeAgent and a shared config, through an AgentRunner, to both a MainWindow
// and a SysTray, so a start from the tray must also show in the window. Agent changes may reach
// the widgets later, so tests poll with eventuallyUi before reading them; checks placed straight
// after trigger() pin down what must hold at once. The quit and openUrl callbacks write to events,
// so a test can go on after Quit.
TEST(TrayText, Tooltip)
{
    EXPECT_EQ(gui::trayTooltip("st-main", "Connected"), "OrvekStreamer - st-main (Connected)");
    // An empty station ID is not replaced by other text: its place stays empty, which leaves two
    // spaces before the bracket.
    EXPECT_EQ(gui::trayTooltip("", "Disconnected"), "OrvekStreamer -  (Disconnected)");
}

// Member order matters: home comes before homeEnv, which takes its path, and both come before cfg,
// so the profiles are made after the HOME override is in place.
class SysTrayTest : public ::testing::Test {
public:
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    std::shared_ptr<config::SharedConfig> cfg = std::make_shared<config::SharedConfig>(threeProfiles());
    std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
    log::Capture logs;
    std::vector<std::string> events; // agent calls and the quit, in order
    std::shared_ptr<gui::AgentRunner> runner;
    std::unique_ptr<gui::MainWindow> window;
    std::unique_ptr<gui::SysTray> tray;

    void SetUp() override { build(); }
    // The window and the tray over one runner for the agent.
    void build()
    {
        // The tray goes first because it was given a raw pointer to the window. On the first call
        // both are null and the resets do nothing.
        tray.reset();
        window.reset();
        runner = std::make_shared<gui::AgentRunner>(agent);
        gui::MainWindow::Options wo;
        wo.trayAvailable = [] { return true; };
        // A successful result with no devices, not an error, so the window does not depend on the
        // machine's sound hardware.
        wo.listDevices = [] { return Result<std::vector<audio::Device>>(std::vector<audio::Device>{}); };
        window = std::make_unique<gui::MainWindow>(cfg, runner, std::move(wo));
        gui::SysTray::Options to;
        to.quit = [this] {
            // The assignment replaces whatever events held with the agent's calls so far. A Stop
            // listed before the quit therefore came before it, and an agent still up gives "quit
            // (running)", which fails the comparison.
            events = agent->calls();
            events.push_back(agent->IsRunning() ? "quit (running)" : "quit");
        };
        to.openUrl = [this](const QUrl& url) { events.push_back("open " + url.toString().toStdString()); };
        tray = std::make_unique<gui::SysTray>(cfg, runner, window.get(), std::move(to));
        tray->onReady();
    }
    void TearDown() override
    {
        closeAllWindows();
        tray.reset();
        window.reset();
        runner.reset();
        settle();
    }

    // Matches the whole visible text, so a renamed entry fails here by name. ADD_FAILURE is used
    // because the ASSERT macros need a function returning void.
    QAction* item(const char* title)
    {
        for (QAction* a : tray->menu()->actions())
            if (a->text() == QString::fromUtf8(title))
                return a;
        ADD_FAILURE() << "no menu item " << title;
        return nullptr;
    }
};

TEST_F(SysTrayTest, MenuHasTheEntriesInOrder)
{
    std::vector<std::string> entries;
    // Flattens each entry into one string, so a single comparison covers order, text, tooltip and
    // enabled state.
    for (QAction* a : tray->menu()->actions())
        entries.push_back(a->isSeparator() ? "---"
                                           : a->text().toStdString() + " | " + a->toolTip().toStdString() +
                                                 (a->isEnabled() ? "" : " | disabled"));
    EXPECT_THAT(entries, ElementsAre("⚫ Disconnected | Current status | disabled", "---",
                                     "📱 Show Window | Show main window", "---",
                                     "▶ Start Agent | Start the streaming agent",
                                     "■ Stop Agent | Stop the streaming agent | disabled", "---",
                                     "⚙️ Settings | Configure agent", "🌐 Open Dashboard | Open web dashboard", "---",
                                     "❌ Quit | Quit the application"));
    EXPECT_EQ(tray->icon()->toolTip(), "OrvekStreamer - st-main (Disconnected)");
    EXPECT_FALSE(tray->icon()->icon().isNull());
}

TEST_F(SysTrayTest, TheStatusLineAndItemsFollowTheAgentFromItsThreads)
{
    agent->setRunning(true);
    agent->setStatus({.Connected = true, .Mode = "live"}, liquidsoap::StatusMap{{"running", true}});
    agent::AgentState s;
    s.Run = agent::RunPhase::Running;
    s.Channel = agent::ChannelPhase::Connected;
    s.Engine = agent::EnginePhase::OnAir;
    agent->setState(s);
    ASSERT_TRUE(eventuallyUi([&] { return tray->statusItem()->text() == "🟢 Connected - 🔴 Live"; }));
    EXPECT_EQ(tray->icon()->toolTip(), "OrvekStreamer - st-main (Connected)");
    EXPECT_FALSE(tray->startItem()->isEnabled());
    EXPECT_TRUE(tray->stopItem()->isEnabled());
    EXPECT_FALSE(tray->statusItem()->isEnabled());

    // Only the phases change: the status set above still says connected and live. The text must
    // follow the phases, so "🔴 Live" gives way to the engine's restart.
    s.Channel = agent::ChannelPhase::Reconnecting;
    s.Engine = agent::EnginePhase::Restarting;
    agent->setState(s);
    ASSERT_TRUE(eventuallyUi([&] { return tray->statusItem()->text() == "🟠 Reconnecting… - ⚠️ Engine down — restarting"; }));
    EXPECT_EQ(tray->icon()->toolTip(), "OrvekStreamer - st-main (Reconnecting, off air)");
}

TEST_F(SysTrayTest, StartAndStopFromTheMenu)
{
    agent->failNextStart("authentication failed: 401");
    // Holding the start keeps it pending, so the next check sees Start already disabled before any
    // outcome is known.
    agent->holdStart(true);
    item("▶ Start Agent")->trigger();
    EXPECT_FALSE(tray->startItem()->isEnabled());
    agent->holdStart(false);
    ASSERT_TRUE(eventuallyUi([&] { return tray->startItem()->isEnabled(); }));
    EXPECT_FALSE(tray->stopItem()->isEnabled());
    EXPECT_TRUE(logs.contains("Failed to start agent: authentication failed: 401"));

    // A fresh agent has an empty call list, so the count below covers this half alone. build()
    // must follow, since the old runner, window and tray still use the old agent.
    agent = std::make_shared<FakeAgent>();
    build();
    tray->startItem()->trigger();
    ASSERT_TRUE(eventuallyUi([&] { return tray->stopItem()->isEnabled() && !tray->startItem()->isEnabled() && agent->IsRunning(); }));
    // A start from the tray shows in the window, which offers Stop and Live.
    ASSERT_TRUE(eventuallyUi([&] { return child<QPushButton>(window.get(), "liveBtn")->isEnabled(); }));
    EXPECT_FALSE(child<QPushButton>(window.get(), "startBtn")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(window.get(), "stopBtn")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(window.get(), "liveBtn")->isEnabled());
    tray->stopItem()->trigger();
    // Checked without polling: Stop goes grey within the click, and a disabled action ignores
    // another trigger.
    EXPECT_FALSE(tray->stopItem()->isEnabled());
    ASSERT_TRUE(eventuallyUi([&] { return tray->startItem()->isEnabled(); }));
    EXPECT_THAT(agent->calls(), ElementsAre("Start", "Stop"));
    EXPECT_TRUE(logs.contains("Starting agent from system tray..."));
    EXPECT_TRUE(logs.contains("Stopping agent from system tray..."));
    EXPECT_TRUE(eventuallyUi([&] { return child<QPushButton>(window.get(), "startBtn")->isEnabled(); }));
}

// Quit during a start that hangs cancels it at once.
TEST_F(SysTrayTest, QuitDuringAStartCancelsIt)
{
    agent->holdStart(true);
    item("▶ Start Agent")->trigger();
    // Waits until the start has reached the agent; otherwise Quit could come before there was a
    // start to cancel.
    ASSERT_TRUE(eventuallyUi([&] { return agent->GetState().Run == agent::RunPhase::Starting; }));
    item("❌ Quit")->trigger();
    EXPECT_THAT(events, ElementsAre("Stop", "quit"));
    agent->holdStart(false);
}

TEST_F(SysTrayTest, QuitStopsARunningAgentFirst)
{
    // Set directly rather than through a start, so the call list holds no "Start".
    agent->setRunning(true);
    item("❌ Quit")->trigger();
    EXPECT_THAT(events, ElementsAre("Stop", "quit"));
    EXPECT_TRUE(logs.contains("Quitting application..."));
    // The exit step after a quit must not add a second "Stop" to the list.
    tray->onExit();
    EXPECT_THAT(agent->calls(), ElementsAre("Stop")) << "the exit finds the agent stopped";
}

TEST_F(SysTrayTest, DashboardWithoutAProfileLogsAndQuitStillQuits)
{
    // The tray is not rebuilt, so the menu has to read the active profile when it is clicked.
    cfg->modify([](config::Config& c) { c.ActiveProfile.clear(); });
    item("🌐 Open Dashboard")->trigger();
    EXPECT_TRUE(logs.contains("No active profile configured"));
    item("❌ Quit")->trigger();
    EXPECT_THAT(events, ElementsAre("quit"));

    cfg->modify([](config::Config& c) { c.ActiveProfile = "Backup"; });
    // Drops the "quit" recorded above; the callback only records, so the menu still works.
    events.clear();
    item("🌐 Open Dashboard")->trigger();
    // The address joins the endpoint and station ID of the profile active at the click, here
    // st-backup.
    EXPECT_THAT(events, ElementsAre("open https://backup.example/dashboard/stations/st-backup"));
}

TEST_F(SysTrayTest, ShowAndSettingsBringTheWindowBack)
{
    window->close();
    ASSERT_FALSE(window->isVisible());
    item("📱 Show Window")->trigger();
    EXPECT_TRUE(window->isVisible());
    // Closed again so that Settings has to bring back the main window itself, besides opening its
    // own.
    window->close();
    item("⚙️ Settings")->trigger();
    EXPECT_TRUE(window->isVisible());
    ASSERT_NE(window->settingsWindow(), nullptr);
    EXPECT_TRUE(window->settingsWindow()->isVisible());
}

} // namespace
} // namespace orvek::test
