// The main window over the real agent: Start Engine against the development back end, with the
// real engine streaming into a private icecast2. liquidsoap refuses to run as root, so this
// runs only as an unprivileged user (scripts/test arranges that).
#include <unistd.h>

// Before Qt's headers: Qt's "emit" keyword would stand in the way of DevStation::emit.
#include "support/desktop.h"
#include "support/devstation.h"
#include "support/engine_log.h"
#include "support/icecast.h"
#include "support/pulse.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "common/child_process.h"
#include "common/files.h"
#include "desktop_fakes.h"
#include "gui/agent_control.h"
#include "gui/agent_runner.h"
#include "gui/live_window.h"
#include "gui/mainwindow.h"
#include "qt_app.h"
#include "support/poll.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/tone.h"
#include "virtual_display.h"

namespace orvek::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kEngineTimeout = 90s;

TEST(DesktopStation, StartEngineGoesOnAirGoesLiveAndStopClearsTheFigures)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "liquidsoap refuses to run as root: run as an unprivileged user (scripts/test does)";
    TempDir dir;
    const std::string home = dir.path() + "/home";
    ScopedEnv homeEnv("HOME", home);
    IcecastServer icecast("ice-" + std::to_string(::getpid()));
    ASSERT_EQ(icecast.start(), "");
    const std::string tone = toneTrack(dir.path());
    ASSERT_FALSE(tone.empty()) << "ffmpeg could not make the test tone";
    StationOptions station;
    station.apiSecret = "api-secret-" + std::to_string(::getpid());
    station.icecastPort = icecast.port();
    station.icecastPassword = icecast.sourcePassword();
    station.icecastMount = "/desktop-" + std::to_string(::getpid());
    station.harborPort = freePort();
    station.mediaFiles = {{"One.mp3", tone}, {"Two.mp3", tone}};
    DevStation ds(writeStation(dir.path() + "/station", station));

    config::Config c = config::DefaultConfig();
    c.Profiles = {{"Main", ds.baseUrl(), station.stationId, station.apiKey, station.apiSecret}};
    c.ActiveProfile = "Main";
    c.MediaCacheDir = home + "/.orvek-streamer/media";
    c.LogDir = home + "/.orvek-streamer/logs";
    c.LiquidsoapBinary = "liquidsoap";
    c.LiquidsoapPort = station.harborPort;
    c.HeartbeatInterval = 1;
    auto cfg = std::make_shared<config::SharedConfig>(c);
    gui::MainWindow::Options o;
    o.trayAvailable = [] { return true; };
    auto runner = std::make_shared<gui::AgentRunner>(gui::wrapAgent(std::make_shared<agent::Agent>(cfg)));
    gui::MainWindow window(cfg, runner, std::move(o));
    window.show();
    auto text = [&](const char* name) { return child<QLabel>(&window, name)->text(); };

    const auto pressed = std::chrono::steady_clock::now();
    child<QPushButton>(&window, "startBtn")->click();
    auto since = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed).count();
    };
    // The status loop may show the connection before the start has returned; Stop Engine
    // becomes available only when it has.
    ASSERT_TRUE(eventuallyUi([&] { return text("statusText") != "Starting..."; }, 60s));
    // (The library's loudness may be being measured meanwhile: "Connected — Measuring loudness 1/2".)
    ASSERT_TRUE(text("statusText").startsWith("Connected")) << text("statusText").toStdString();
    std::cout << fmt::format("Start Engine to Connected: {} ms\n", since());
    ASSERT_TRUE(eventuallyUi([&] { return child<QPushButton>(&window, "stopBtn")->isEnabled(); }, 60s));
    std::cout << fmt::format("Start Engine to the start's end: {} ms\n", since());
    EXPECT_TRUE(text("statusText").startsWith("Connected")) << text("statusText").toStdString();
    // "Automated" once the engine's stream is at Icecast ("Connecting to Icecast..." before).
    ASSERT_TRUE(eventuallyUi([&] { return text("modeLabel") == "Automated"; }, kEngineTimeout))
        << text("modeLabel").toStdString();
    EXPECT_TRUE(icecast.isListed(station.icecastMount) || icecast.waitForMount(station.icecastMount, 5s));
    std::cout << fmt::format("Start Engine to the mount live: {} ms\n", since());
    ASSERT_TRUE(eventuallyUi(
        [&] { return text("uptimeValue") != "--" && text("streamedValue") != "--"; }, 30s));
    EXPECT_EQ(text("bandwidthValue"), "128 kbps");

    // Live from the saved input: a tone played into a private PulseAudio sink, captured from the
    // sink's monitor and sent to the engine's harbor on the configured (not the default) port.
    PulseServer pulse;
    ASSERT_EQ(pulse.start(), "");
    ScopedEnv pulseEnv("PULSE_SERVER", pulse.serverAddress());
    const std::string wav = dir.path() + "/tone.wav";
    ASSERT_TRUE(makeTone(wav, 500, 600));
    SpawnOptions quiet;
    quiet.killOnDestroy = true;
    auto player = ChildProcess::spawn({"paplay", "-d", PulseServer::kSink, wav}, quiet);
    ASSERT_TRUE(player);
    config::AudioSettings audio;
    audio.DefaultDeviceName = "Monitor of ProbeSink";
    ASSERT_TRUE(config::saveAudioSettings(audio));
    const std::string engineLog = c.LogDir + "/liquidsoap.log";
    ASSERT_EQ(liveSwitches(files::readFile(engineLog).value_or("")).toLive, 0u);

    QPointer<gui::LiveWindow> live = gui::ShowLiveWindow(cfg);
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(eventuallyUi([&] { return liveSwitches(files::readFile(engineLog).value_or("")).toLive == 1; }, kEngineTimeout))
        << files::readFile(engineLog).value_or("");
    EXPECT_EQ(child<QLabel>(live, "deviceLabel")->text(), "Monitor of ProbeSink");
    ASSERT_TRUE(eventuallyUi([&] { return child<QLabel>(live, "liveLabel")->text() == "YOU ARE LIVE"; }, 30s));
    live->onStop(); // stops the capture and closes the window
    ASSERT_TRUE(eventuallyUi([&] { return liveSwitches(files::readFile(engineLog).value_or("")).backAfterLast; }, kEngineTimeout));
    EXPECT_TRUE(live.isNull() || !live->isVisible());

    child<QPushButton>(&window, "stopBtn")->click();
    ASSERT_TRUE(eventuallyUi([&] { return text("statusText") == "Disconnected"; }, 30s));
    for (const char* figure : {"uptimeValue", "bandwidthValue", "streamedValue"})
        EXPECT_EQ(text(figure), "--") << figure;
    pumpFor(1500ms);
    EXPECT_EQ(text("uptimeValue"), "--") << "the status loop leaves a stopped agent's labels alone";
    EXPECT_TRUE(child<QPushButton>(&window, "startBtn")->isEnabled());
}

// The capture programs that are children of parent, by their command names.
std::vector<pid_t> capturesOf(pid_t parent)
{
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = files::readFile(entry.path().string() + "/stat").value_or("");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
            continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        const pid_t ppid = std::atoi(stat.c_str() + close + 4);
        if (ppid == parent && (comm == "ffmpeg" || comm == "gst-launch-1.0"))
            out.push_back(std::stoi(name));
    }
    return out;
}

bool running(pid_t pid)
{
    const std::string stat = files::readFile(fmt::format("/proc/{}/stat", pid)).value_or("");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The real executable on a virtual display, on air and live from the window, quit by SIGTERM (a
// logout, the demo's clean-up): it ends promptly and leaves no capture and no engine behind.
TEST(DesktopStation, QuitWhileLiveLeavesNothingRunning)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "liquidsoap refuses to run as root: run as an unprivileged user (scripts/test does)";
    if (!lookPath("Xvfb") || !lookPath("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    auto display = VirtualDisplay::start();
    ASSERT_TRUE(display) << "Xvfb did not start";
    TempDir dir;
    const std::string home = dir.path() + "/home";
    IcecastServer icecast("ice-" + std::to_string(::getpid()));
    ASSERT_EQ(icecast.start(), "");
    const std::string tone = toneTrack(dir.path());
    ASSERT_FALSE(tone.empty());
    StationOptions station;
    station.apiSecret = "api-secret-" + std::to_string(::getpid());
    station.icecastPort = icecast.port();
    station.icecastPassword = icecast.sourcePassword();
    station.icecastMount = "/quit-" + std::to_string(::getpid());
    station.harborPort = freePort();
    station.mediaFiles = {{"One.mp3", tone}};
    DevStation ds(writeStation(dir.path() + "/station", station));
    PulseServer pulse;
    ASSERT_EQ(pulse.start(), "");
    const std::string wav = dir.path() + "/tone.wav";
    ASSERT_TRUE(makeTone(wav, 500, 600));
    SpawnOptions quiet;
    quiet.killOnDestroy = true;
    quiet.extraEnv = {{"PULSE_SERVER", pulse.serverAddress()}};
    auto player = ChildProcess::spawn({"paplay", "-d", PulseServer::kSink, wav}, quiet);
    ASSERT_TRUE(player);

    config::Config c = config::DefaultConfig();
    c.Profiles = {{"Main", ds.baseUrl(), station.stationId, station.apiKey, station.apiSecret}};
    c.ActiveProfile = "Main";
    c.LiquidsoapPort = station.harborPort;
    // The program's own home decides its folders, not this process's (the test user's real home).
    c.MediaCacheDir.clear();
    c.LogDir.clear();
    ASSERT_TRUE(config::SaveConfig(c, home + "/.orvek-streamer/config.json"));
    SpawnOptions o = desktopSpawnOptions(display->name(), home);
    o.extraEnv.emplace_back("PULSE_SERVER", pulse.serverAddress());
    auto exe = ChildProcess::spawn({ORVEK_STREAMER_EXE}, o);
    ASSERT_TRUE(exe) << exe.error().message();
    auto log = [&] { return desktopLogs(home); };
    const std::string window = display->findWindow("OrvekStreamer");
    ASSERT_FALSE(window.empty());
    // Start Engine, then Start Live Session once the start is done, where the fixed window has them.
    (void)display->xdotool({"mousemove", "--window", window, "95", "335", "click", "1"});
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << log();
    ASSERT_TRUE(eventually([&] { return log().find("✓ Agent started successfully") != std::string::npos; }, 30s));
    std::vector<pid_t> captures;
    ASSERT_TRUE(eventually(
        [&] {
            (void)display->xdotool({"mousemove", "--window", window, "180", "427", "click", "1"});
            return eventually([&] { return !(captures = capturesOf(exe->pid())).empty(); }, 3s);
        },
        30s, 100ms))
        << log();
    ASSERT_TRUE(eventually([&] { return log().find("The engine took the live stream") != std::string::npos; }, 30s))
        << log();

    const auto began = std::chrono::steady_clock::now();
    exe->signal(SIGTERM);
    auto ended = exe->wait();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    std::cerr << "[ measured ] SIGTERM to exit while live: " << ms << " ms\n";
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << ended->text();
    EXPECT_LT(ms, 10000);
    for (pid_t pid : captures)
        EXPECT_FALSE(running(pid)) << "capture " << pid << " outlived the application";
    EXPECT_TRUE(eventually([&] { return !icecast.isListed(station.icecastMount); }, 15s))
        << "the engine outlived the application";
    EXPECT_NE(log().find("✓ Agent stopped"), std::string::npos);
}

} // namespace
} // namespace orvek::test
