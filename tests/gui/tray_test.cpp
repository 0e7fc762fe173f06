// The desktop on a real X display: the tray with a system tray (trayer) docks and its menu opens
// with the status line, Show Window, Start and Stop Agent, Settings, Open Dashboard and Quit; the
// real executable opens its settings at once when the active profile lacks credentials. Skipped
// where Xvfb, trayer or xdotool is missing.
// Before Qt's headers: Qt's "emit" keyword would stand in the way of DevStation::emit.
#include "support/devstation.h"

#include <csignal>
#include <optional>
#include <iostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/child_process.h"
#include "config/config.h"
#include "support/desktop.h"
#include "support/poll.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "virtual_display.h"

namespace orvek::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A home whose config has one profile (with or without an API key), and the real executable's
// desktop run on display over it.
struct DesktopRun {
    TempDir home;
    std::optional<ChildProcess> exe;

    std::string start(const VirtualDisplay& display, const std::string& apiKey,
                      const std::string& endpoint = "http://127.0.0.1:9", const std::string& stationID = "st-1",
                      std::vector<std::string> args = {})
    {
        config::Config cfg = config::DefaultConfig();
        cfg.Profiles = {{"Main", endpoint, stationID, apiKey, "secret-1"}};
        cfg.ActiveProfile = "Main";
        // The program's own home decides its folders, not this process's.
        cfg.MediaCacheDir.clear();
        cfg.LogDir.clear();
        if (auto saved = config::SaveConfig(cfg, home.path() + "/.orvek-streamer/config.json"); !saved)
            return saved.error().message();
        args.insert(args.begin(), ORVEK_STREAMER_EXE);
        auto started = ChildProcess::spawn(args, desktopSpawnOptions(display.name(), home.path()));
        if (!started)
            return started.error().message();
        exe.emplace(std::move(*started));
        return {};
    }
    std::string log() const { return desktopLogs(home.path()); }
};

// A system tray (trayer) on display, up once its window is there; ended with the result.
std::optional<ChildProcess> startSystemTray(const VirtualDisplay& display)
{
    SpawnOptions quiet;
    quiet.stdoutMode = SpawnOptions::Stream::Null;
    quiet.stderrMode = SpawnOptions::Stream::Null;
    quiet.killOnDestroy = true;
    quiet.extraEnv = {{"DISPLAY", display.name()}};
    auto trayer = ChildProcess::spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                       "--height", "32", "--SetDockType", "true"},
                                      quiet);
    if (!trayer || !eventually([&] { return display.xdotool({"search", "--class", "trayer"}).status == 0; }, 20s, 100ms))
        return std::nullopt;
    return std::move(*trayer);
}

TEST(TrayOnADesktop, DocksAndOpensItsMenu)
{
    if (!lookPath("Xvfb") || !lookPath("xdotool") || !lookPath("trayer"))
        GTEST_SKIP() << "Xvfb, xdotool and trayer are needed";
    auto display = VirtualDisplay::start();
    ASSERT_TRUE(display) << "Xvfb did not start";
    TempDir home;

    auto trayer = startSystemTray(*display);
    ASSERT_TRUE(trayer) << "trayer did not come up";

    SpawnOptions options = desktopSpawnOptions(display->name(), home.path());
    options.stdoutMode = SpawnOptions::Stream::Pipe;
    auto probe = ChildProcess::spawn({ORVEK_DESKTOP_PREVIEW, "tray"}, options);
    ASSERT_TRUE(probe) << probe.error().message();

    std::string out;
    ASSERT_TRUE(readUntil(probe->stdoutFd(), out, "entry ❌ Quit", 30s)) << out;
    EXPECT_THAT(out, HasSubstr("tray available yes"));
    const std::string docked = out.substr(out.find("docked "));
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(docked.c_str(), "docked %d %d %d %d", &x, &y, &w, &h), 4) << out;
    EXPECT_GT(w, 0);

    out.clear();
    // The context menu opens on the secondary button.
    ASSERT_EQ(display->xdotool({"mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2), "click", "3"}).status, 0);
    ASSERT_TRUE(readUntil(probe->stdoutFd(), out, "entry ❌ Quit", 20s)) << out;
    const std::string expected = "menu shown\n"
                                 "entry ⚫ Disconnected | Current status | disabled\n"
                                 "entry ---\n"
                                 "entry 📱 Show Window | Show main window\n"
                                 "entry ---\n"
                                 "entry ▶ Start Agent | Start the streaming agent\n"
                                 "entry ■ Stop Agent | Stop the streaming agent | disabled\n"
                                 "entry ---\n"
                                 "entry ⚙️ Settings | Configure agent\n"
                                 "entry 🌐 Open Dashboard | Open web dashboard\n"
                                 "entry ---\n"
                                 "entry ❌ Quit";
    EXPECT_THAT(out, HasSubstr(expected));
}

// Started at login (-hidden): with a system tray only the tray icon shows; Show Window brings
// the window. Without a tray the window shows, or there would be no way to it.
TEST(DesktopApplication, StartedAtLoginItStaysInTheTray)
{
    if (!lookPath("Xvfb") || !lookPath("xdotool") || !lookPath("trayer"))
        GTEST_SKIP() << "Xvfb, xdotool and trayer are needed";
    auto display = VirtualDisplay::start();
    ASSERT_TRUE(display) << "Xvfb did not start";
    auto shown = [&] { return display->xdotool({"search", "--onlyvisible", "--name", "^OrvekStreamer$"}).status == 0; };
    {
        DesktopRun run;
        ASSERT_EQ(run.start(*display, "key-1", "http://127.0.0.1:9", "st-1", {"-hidden"}), "");
        ASSERT_TRUE(eventually(
            [&] {
                const std::string log = run.log();
                return log.find("started hidden") != std::string::npos || log.find("window opened") != std::string::npos;
            },
            20s, 100ms));
        EXPECT_THAT(run.log(), HasSubstr("✓ OrvekStreamer window opened")) << "no tray yet: the window shows";
        EXPECT_TRUE(eventually(shown, 10s, 100ms));
        run.exe->signal(SIGTERM);
        (void)run.exe->wait();
    }

    auto trayer = startSystemTray(*display);
    ASSERT_TRUE(trayer) << "trayer did not come up";
    DesktopRun run;
    ASSERT_EQ(run.start(*display, "key-1", "http://127.0.0.1:9", "st-1", {"-hidden"}), "");
    ASSERT_TRUE(eventually([&] { return run.log().find("✓ OrvekStreamer started hidden in the system tray") != std::string::npos; },
                           20s, 100ms))
        << run.log();
    EXPECT_TRUE(holdsFor(2s, [&] { return !shown(); }, 100ms));
    EXPECT_THAT(run.log(), ::testing::Not(HasSubstr("window opened")));
    run.exe->signal(SIGTERM);
    auto ended = run.exe->wait();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << ended->text();
}

TEST(DesktopApplication, OpensTheSettingsAtOnceWithoutCredentials)
{
    if (!lookPath("Xvfb") || !lookPath("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    auto display = VirtualDisplay::start();
    ASSERT_TRUE(display) << "Xvfb did not start";
    struct Case {
        const char* apiKey;
        bool settings;
    };
    for (const Case& c : {Case{"", true}, Case{"key-1", false}}) {
        DesktopRun run;
        ASSERT_EQ(run.start(*display, c.apiKey), "");
        auto shown = [&](const char* title) {
            return display->xdotool({"search", "--onlyvisible", "--name", title}).status == 0;
        };
        ASSERT_TRUE(eventually([&] { return shown("^OrvekStreamer$"); }, 20s, 100ms)) << c.apiKey;
        // The settings window comes up with the main window or not at all.
        if (c.settings)
            EXPECT_TRUE(eventually([&] { return shown("^Settings$"); }, 10s, 100ms));
        else
            EXPECT_TRUE(holdsFor(1s, [&] { return !shown("^Settings$"); }, 100ms));
        const std::string log = run.log();
        EXPECT_EQ(log.find("No credentials configured yet — opening Settings") != std::string::npos, c.settings) << log;
        EXPECT_THAT(log, HasSubstr("✓ OrvekStreamer window opened"));
        run.exe->signal(SIGTERM);
        (void)run.exe->wait();
    }
}

// Start Engine pressed while the back end holds the sign-in, then SIGTERM (a logout, the
// demo's clean-up): the start is cut short and the application ends at once.
TEST(DesktopApplication, QuitDuringAStalledStartEndsAtOnce)
{
    if (!lookPath("Xvfb") || !lookPath("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    auto display = VirtualDisplay::start();
    ASSERT_TRUE(display) << "Xvfb did not start";
    TempDir dir;
    StationOptions station;
    DevStation ds(writeStation(dir.path() + "/station", station));
    ds.fault({{"route", "POST /api/agents/auth"}, {"delay_ms", 120000}});
    DesktopRun run;
    ASSERT_EQ(run.start(*display, station.apiKey, ds.baseUrl(), station.stationId), "");
    const std::string window = display->findWindow("OrvekStreamer");
    ASSERT_FALSE(window.empty());
    // Start Engine, where the fixed-size window has it.
    ASSERT_TRUE(eventually(
        [&] {
            (void)display->xdotool({"mousemove", "--window", window, "95", "335", "click", "1"});
            return !ds.eventsNamed("fault:POST /api/agents/auth").empty();
        },
        20s, 500ms))
        << run.log();
    const auto began = std::chrono::steady_clock::now();
    run.exe->signal(SIGTERM);
    auto ended = run.exe->wait();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    std::cerr << "[ measured ] SIGTERM to exit during a stalled start: " << ms << " ms\n";
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << ended->text();
    EXPECT_LT(ms, 10000);
    const std::string log = run.log();
    EXPECT_THAT(log, HasSubstr("Start cancelled: the agent was stopped"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Failed to start agent")));
}

TEST(DesktopApplication, ASecondLaunchHandsOverToTheRunningWindow)
{
    if (!lookPath("Xvfb") || !lookPath("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    auto display = VirtualDisplay::start();
    ASSERT_TRUE(display) << "Xvfb did not start";
    DesktopRun first;
    ASSERT_EQ(first.start(*display, "key-1"), "");
    ASSERT_TRUE(eventually(
        [&] { return display->xdotool({"search", "--onlyvisible", "--name", "^OrvekStreamer$"}).status == 0; }, 20s,
        100ms));

    const auto env = desktopEnv(display->name(), first.home.path());
    auto second = runProgram({ORVEK_STREAMER_EXE}, {env.begin(), env.end()});
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_THAT(second.out, HasSubstr("its window was brought to the front"));

    // SIGTERM quits the way Quit does: the agent is stopped, the exit is clean.
    first.exe->signal(SIGTERM);
    auto ended = first.exe->wait();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << ended->text();
    const std::string log = first.log();
    EXPECT_THAT(log, HasSubstr("Another launch asked for the window: showing it"));
    EXPECT_THAT(log, HasSubstr("Received SIGTERM, stopping the agent..."));
    EXPECT_THAT(log, HasSubstr("System tray exiting..."));
}

} // namespace
} // namespace orvek::test
