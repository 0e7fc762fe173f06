// Live capture end to end: a tone played into a private PulseAudio sink is captured from the
// sink's monitor and sent to a running engine's harbor, which switches to it and back.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "audio/capture.h"
#include "audio/device.h"
#include "audio/recording.h"
#include "common/files.h"
#include "common/logger.h"
#include "engine_fixture.h"
#include "support/engine_log.h"
#include "support/listen.h"
#include "support/logs.h"
#include "support/poll.h"
#include "support/pulse.h"
#include "support/tone.h"

namespace orvek::liquidsoap {
namespace {

constexpr const char* kSecret = "live/p@ss%41 x";

class CaptureEngineTest : public EngineTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The live input's own password; one that an address could misread.
        shared->modify([](config::Config& c) { c.Profiles[0].HarborPassword = kSecret; });
        ASSERT_EQ(pulse.start(), "");
        pulseEnv.emplace("PULSE_SERVER", pulse.serverAddress());
        ASSERT_TRUE(test::makeTone(dir.file("tone.wav"), 500, 600));
        startPlayer();
    }
    // The tone into the probe sink (again: a sink that went away took its player with it). At a
    // small latency: a null sink renders in blocks as long as its players ask for (two seconds by
    // default), so a recording that begins would wait up to a block for its first audio, where a
    // capture device delivers within a period.
    void startPlayer()
    {
        player.reset();
        SpawnOptions quiet;
        quiet.killOnDestroy = true;
        auto started = ChildProcess::spawn(
            {"paplay", "--latency-msec=50", "-d", test::PulseServer::kSink, dir.file("tone.wav")}, quiet);
        ASSERT_TRUE(started) << started.error().message();
        player.emplace(std::move(*started));
    }
    audio::CaptureOptions encoder() const
    {
        audio::CaptureOptions options;
        options.detectGStreamer = [gstreamer = GetParam()] { return gstreamer; };
        return options;
    }
    const char* encoderName() const { return GetParam() ? "gst-launch-1.0" : "ffmpeg"; }
    static audio::Device probe() { return {test::PulseServer::kMonitor, "Monitor of ProbeSink"}; }
    static double secondsSince(std::chrono::steady_clock::time_point t)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }
    void TearDown() override
    {
        player.reset();
        EngineTest::TearDown();
    }

    test::PulseServer pulse;
    std::optional<test::ScopedEnv> pulseEnv;
    std::optional<ChildProcess> player;
};

TEST_P(CaptureEngineTest, ChosenDeviceGoesLiveOnTheConfiguredHarborAndBack)
{
    const bool gstreamer = GetParam();
    startStreaming();
    ASSERT_TRUE(logShows(fmt::format("Adding mountpoint '/live' on port {}", harborPort())));

    auto devices = audio::listDevices();
    ASSERT_TRUE(devices) << devices.error().message();
    auto monitor = std::find_if(devices->begin(), devices->end(),
                                [](const audio::Device& d) { return d.ID == test::PulseServer::kMonitor; });
    ASSERT_NE(monitor, devices->end());
    EXPECT_EQ(monitor->Name, "Monitor of ProbeSink");

    audio::CaptureOptions options;
    options.detectGStreamer = [gstreamer] { return gstreamer; };
    // The harbor listens on a free port, not 8001: the capture must go where it is told.
    audio::CaptureService capture(*monitor, audio::harborURLForPort(harborPort()), kSecret, options);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(capture.Start());
    ASSERT_TRUE(pollUntil([&] { return test::liveSwitches(engineLog()).toLive == 1; }, kEngineTimeout))
        << (gstreamer ? "gst-launch-1.0" : "ffmpeg");
    const auto live = std::chrono::steady_clock::now();
    EXPECT_TRUE(capture.IsCapturing());
    EXPECT_EQ(capture.GetLiveStatus().State, audio::LiveState::Live);
    // No process of this one's tree carries the harbor password, in its arguments or its
    // environment, while live.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        for (const char* what : {"cmdline", "environ"}) {
            std::ifstream in(entry.path() / what, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text.find(kSecret), std::string::npos) << "/proc/" << pid << "/" << what;
        }
    }

    ASSERT_TRUE(capture.Stop());
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_FALSE(capture.IsCapturing());
    EXPECT_TRUE(pollUntil([&] { return test::liveSwitches(engineLog()).backAfterLast; }, kEngineTimeout));
    EXPECT_EQ(test::liveSwitches(engineLog()).toLive, 1u);
    EXPECT_TRUE(controller->IsRunning());
    std::cerr << "[ measured ] " << (gstreamer ? "gst-launch-1.0" : "ffmpeg") << ": start to live "
              << std::chrono::duration_cast<std::chrono::milliseconds>(live - started).count() << " ms, Stop "
              << std::chrono::duration_cast<std::chrono::milliseconds>(stopped - live).count() << " ms\n";
}

// A password the harbor does not know: the capture ends with the engine's refusal, never live.
TEST_P(CaptureEngineTest, AWrongPasswordIsReportedAsRefused)
{
    startStreaming();
    ASSERT_TRUE(logShows(fmt::format("Adding mountpoint '/live' on port {}", harborPort())));
    audio::CaptureService capture(probe(), audio::harborURLForPort(harborPort()), "not-the-secret", encoder());
    ASSERT_TRUE(capture.Start());
    ASSERT_TRUE(pollUntil([&] { return capture.GetLiveStatus().State == audio::LiveState::Ended; }, kEngineTimeout));
    EXPECT_EQ(capture.GetLiveStatus().Reason,
              "The engine did not take the live stream: the engine's live input refused the password");
    EXPECT_EQ(test::liveSwitches(engineLog()).toLive, 0u);
}

// The input goes away (the device unloaded, then the whole sound server restarted) and comes
// back: the session waits for it, says so, and is live again without being asked. The device is a
// source made from the tone's sink, which (like a real capture device) delivers at once when it
// comes; what is measured is the agent's own chain from the input's return to the engine's switch
// and to the tone on the mount.
TEST_P(CaptureEngineTest, AnInputThatGoesAwayIsLiveAgainWhenItReturns)
{
    constexpr const char* kInput = "probe_input";
    const audio::Device input{kInput, "ProbeInput"};
    ASSERT_EQ(pulse.addRemapSource(kInput, input.Name), "");
    startStreaming();
    ASSERT_TRUE(logShows(fmt::format("Adding mountpoint '/live' on port {}", harborPort())));
    log::Capture logged;
    audio::CaptureService capture(input, audio::harborURLForPort(harborPort()), kSecret, encoder());
    ASSERT_TRUE(capture.Start());
    ASSERT_TRUE(pollUntil([&] { return test::liveSwitches(engineLog()).toLive == 1; }, kEngineTimeout));

    auto lose = [&](const std::function<void()>& away, const std::function<void()>& back, size_t round) {
        away();
        ASSERT_TRUE(pollUntil([&] { return capture.GetLiveStatus().State == audio::LiveState::InputLost; },
                              kEngineTimeout));
        EXPECT_EQ(capture.GetLiveStatus().Reason, "ProbeInput");
        // Automation covers the gap.
        ASSERT_TRUE(pollUntil([&] { return test::liveSwitches(engineLog()).backAfterLast; }, kEngineTimeout));
        // A listener on the mount, past the tone of before the gap.
        test::ToneWatch listener(s_icecast->url(mount), 500);
        ASSERT_TRUE(listener.waitGone(std::chrono::seconds(30))) << listener.output();
        back();
        const auto returned = std::chrono::steady_clock::now();
        ASSERT_TRUE(pollUntil([&] { return capture.GetLiveStatus().State == audio::LiveState::Live; }, kEngineTimeout));
        const double toStream = secondsSince(returned);
        ASSERT_TRUE(pollUntil([&] { return test::liveSwitches(engineLog()).toLive == round + 1; }, kEngineTimeout));
        const double toLive = secondsSince(returned);
        const auto toneBack = listener.heardAfter(returned, kEngineTimeout);
        ASSERT_TRUE(toneBack) << listener.output();
        // The tone is what listeners hear again.
        const auto heard = test::listen(s_icecast->url(mount), std::chrono::seconds(3));
        ASSERT_TRUE(heard.ok) << heard.output;
        EXPECT_LT(heard.silentSeconds(), 1.0);
        std::cerr << "[ measured ] " << encoderName() << ": input back (round " << round << ") to the stream at the engine "
                  << toStream << " s, to the engine's switch " << toLive << " s, to the tone on the mount "
                  << std::chrono::duration<double>(*toneBack - returned).count() << " s\n";
    };
    // The device returns once the sound server renders the tone's sink again: a null sink loaded
    // just now renders nothing for its first seconds, which no capture device does.
    auto deviceBack = [&] {
        const auto loaded = std::chrono::steady_clock::now();
        startPlayer();
        ASSERT_TRUE(pulse.firstBytes(test::PulseServer::kMonitor, std::chrono::seconds(20)));
        std::cerr << "[ measured ] a freshly loaded null sink's monitor: first bytes " << secondsSince(loaded)
                  << " s after its load (parec at 20 ms latency)\n";
        ASSERT_EQ(pulse.addRemapSource(kInput, input.Name), "");
    };
    // The tone's sink unloaded takes the device with it (unloading only the device would move its
    // recording to another source, so the capture would never lose it).
    lose([&] { ASSERT_EQ(pulse.removeSink(test::PulseServer::kSink), ""); },
         [&] {
             ASSERT_EQ(pulse.addSink(test::PulseServer::kSink, "ProbeSink"), "");
             deviceBack();
         },
         1);
    lose([&] { pulse.stop(); },
         [&] {
             ASSERT_EQ(pulse.start(), "");
             deviceBack();
         },
         2);
    EXPECT_TRUE(capture.IsCapturing());
    EXPECT_EQ(test::countLines(logged, "[Audio Capture] Input lost: ProbeInput — waiting for it"), 2u) << logged.text();
    EXPECT_EQ(test::countLines(logged, "[Audio Capture] ✓ Input back: ProbeInput after "), 2u) << logged.text();
}

// The engine's live input goes away mid-show (the engine stopped and started again): the capture
// goes on and the stream is sent again once the engine is back; the session never gives up.
TEST_P(CaptureEngineTest, ALiveInputThatGoesAwayIsReconnected)
{
    startStreaming();
    ASSERT_TRUE(logShows(fmt::format("Adding mountpoint '/live' on port {}", harborPort())));
    log::Capture logged;
    audio::CaptureService capture(probe(), audio::harborURLForPort(harborPort()), kSecret, encoder());
    ASSERT_TRUE(capture.Start());
    ASSERT_TRUE(pollUntil([&] { return capture.GetLiveStatus().State == audio::LiveState::Live; }, kEngineTimeout));

    ASSERT_TRUE(controller->Stop());
    ASSERT_TRUE(pollUntil([&] { return capture.GetLiveStatus().State == audio::LiveState::Reconnecting; },
                          kEngineTimeout));
    // Long enough for a few attempts on the back-off.
    EXPECT_TRUE(test::holdsFor(std::chrono::seconds(4), [&] { return capture.IsCapturing(); }));
    ASSERT_TRUE(controller->Start());
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(pollUntil([&] { return capture.GetLiveStatus().State == audio::LiveState::Live; },
                          std::chrono::seconds(30)));
    std::cerr << "[ measured ] " << encoderName() << ": engine back to live " << secondsSince(back) << " s\n";
    EXPECT_EQ(test::countLines(logged, "Live stream to the engine lost"), 1u) << logged.text();
    EXPECT_EQ(test::countLines(logged, "✓ The engine took the live stream again after "), 1u) << logged.text();
    EXPECT_FALSE(logged.contains("Capture ended unexpectedly")) << logged.text();
}

// The show is kept: what the capture sent, as a file that is ".part" until the show ends.
TEST_P(CaptureEngineTest, TheShowIsRecordedAndItsTitleIsOnAir)
{
    startStreaming();
    ASSERT_TRUE(logShows(fmt::format("Adding mountpoint '/live' on port {}", harborPort())));
    auto recording = audio::Recording::create(dir.file("shows/Integration/show.mp3"));
    ASSERT_TRUE(recording) << recording.error().message();
    auto options = encoder();
    options.recording = *recording;
    options.title = std::make_shared<audio::ShowTitle>();
    options.title->set("Morning Show");
    audio::CaptureService capture(probe(), audio::harborURLForPort(harborPort()), kSecret, options);
    ASSERT_TRUE(capture.Start());
    ASSERT_TRUE(pollUntil([&] { return capture.GetLiveStatus().State == audio::LiveState::Live; }, kEngineTimeout));
    const auto live = std::chrono::steady_clock::now();
    ASSERT_TRUE(pollUntil([&] { return test::liveSwitches(engineLog()).toLive == 1; }, kEngineTimeout));
    const auto onAir = std::chrono::steady_clock::now();
    ASSERT_TRUE(pollUntil([&] { return s_icecast->titleOf(mount) == "Morning Show"; }, kEngineTimeout))
        << s_icecast->titleOf(mount).value_or("(not listed)");
    const double firstTitle = secondsSince(onAir);

    options.title->set("Morning Show — with guests");
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(pollUntil([&] { return s_icecast->titleOf(mount) == "Morning Show — with guests"; }, kEngineTimeout))
        << s_icecast->titleOf(mount).value_or("(not listed)");
    const double titleDelay = secondsSince(changed);
    EXPECT_EQ(capture.TitleOnAir(), "Morning Show — with guests");

    // What listeners hear meanwhile: the tone.
    const auto heard = test::listen(s_icecast->url(mount), std::chrono::seconds(4));
    ASSERT_TRUE(heard.ok) << heard.output;
    EXPECT_LT(heard.silentSeconds(), 1.0);
    EXPECT_TRUE(files::exists(dir.file("shows/Integration/show.mp3.part")));
    EXPECT_FALSE(files::exists(dir.file("shows/Integration/show.mp3")));

    ASSERT_TRUE(capture.Stop());
    const double liveFor = secondsSince(live);
    ASSERT_TRUE((*recording)->finish());
    const auto done = (*recording)->progress();
    EXPECT_TRUE(done.Finished);
    EXPECT_FALSE(files::exists(dir.file("shows/Integration/show.mp3.part")));
    const std::string file = dir.file("shows/Integration/show.mp3");
    ASSERT_TRUE(files::exists(file));
    // The whole live part, tone throughout (the capture began a moment before the engine took it).
    const auto played = test::listen(file, std::chrono::seconds(120));
    ASSERT_TRUE(played.ok) << played.output;
    EXPECT_NEAR(played.seconds, std::chrono::duration<double>(done.Length).count(), 0.2);
    EXPECT_GE(played.seconds, liveFor - 0.5);
    EXPECT_LE(played.seconds, liveFor + 5);
    EXPECT_LT(played.longestSilence(), 0.6);

    // Automation's titles return after the show.
    EXPECT_TRUE(pollUntil([&] { return s_icecast->titleOf(mount) != "Morning Show — with guests"; }, kEngineTimeout));
    std::cerr << "[ measured ] " << encoderName() << ": title on air " << firstTitle << " s after the switch to live, a change "
              << titleDelay << " s; recording " << done.Bytes << " bytes for " << played.seconds << " s ("
              << static_cast<double>(done.Bytes) * 3600 / played.seconds / 1e6 << " MB an hour)\n";
}

// The capture programs of this process with the given name that read the probe's monitor (the
// tone's player and the engine's own helpers are its children too).
std::vector<pid_t> capturePrograms(std::string_view name)
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = files::readFile(entry.path().string() + "/stat").value_or("");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
            continue;
        if (std::string_view(stat).substr(open + 1, close - open - 1) != name || stat[close + 2] == 'Z')
            continue;
        if (std::atoi(stat.c_str() + stat.find(' ', close + 3) + 1) != ::getpid())
            continue;
        const std::string cmdline = files::readFile(entry.path().string() + "/cmdline").value_or("");
        if (cmdline.find(test::PulseServer::kMonitor) != std::string::npos)
            found.push_back(std::stoi(pid));
    }
    return found;
}

// The capture program killed again and again during a session, by turns while the engine has its
// stream and while a new one is still starting: each time a new one comes, the engine takes the
// stream again with the tone, and IsCapturing says what runs; after a final Stop nothing does.
TEST_P(CaptureEngineTest, ACaptureProgramKilledAgainAndAgainComesBackEveryTime)
{
    startStreaming();
    ASSERT_TRUE(logShows(fmt::format("Adding mountpoint '/live' on port {}", harborPort())));
    log::Capture logged;
    audio::CaptureService capture(probe(), audio::harborURLForPort(harborPort()), kSecret, encoder());
    ASSERT_TRUE(capture.Start());
    const std::string program = encoderName();
    pid_t pid = 0;
    auto newProgram = [&] {
        auto running = capturePrograms(program);
        if (running.size() != 1 || running[0] == pid)
            return false;
        pid = running[0];
        return true;
    };
    ASSERT_TRUE(pollUntil(newProgram, kEngineTimeout));
    constexpr int kKills = 8;
    int restarts = 0;
    double slowestBack = 0, slowestTone = 0;
    for (int kill = 1; kill <= kKills; ++kill) {
        SCOPED_TRACE(kill);
        const bool whileLive = kill % 2 == 1;
        if (whileLive) {
            ASSERT_TRUE(pollUntil([&] { return capture.GetLiveStatus().State == audio::LiveState::Live; }, kEngineTimeout));
        }
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_TRUE(pollUntil([&] { return !capture.IsCapturing(); }, kEngineTimeout));
        // The back-off doubles from 1 s up to 10 s over quick deaths.
        ASSERT_TRUE(pollUntil(newProgram, std::chrono::seconds(30))) << logged.text();
        ++restarts;
        slowestBack = std::max(slowestBack, secondsSince(killed));
        ASSERT_TRUE(pollUntil([&] { return capture.IsCapturing(); }, kEngineTimeout));
        if (!whileLive)
            continue;
        ASSERT_TRUE(pollUntil([&] { return capture.GetLiveStatus().State == audio::LiveState::Live; }, kEngineTimeout))
            << logged.text();
        // The tone is what listeners hear again.
        bool tone = false;
        for (int attempt = 0; attempt < 5 && !tone; ++attempt)
            tone = test::listen(s_icecast->url(mount), std::chrono::seconds(2)).soundAtTheEnd(1.0);
        EXPECT_TRUE(tone);
        slowestTone = std::max(slowestTone, secondsSince(killed));
    }
    EXPECT_EQ(test::countLines(logged, "[Audio Capture] Capture ended unexpectedly (the capture program ended (signal: killed))"),
              static_cast<size_t>(kKills))
        << logged.text();
    EXPECT_FALSE(logged.contains("could not be started again")) << logged.text();
    EXPECT_FALSE(logged.contains("did not take the live stream")) << logged.text();

    ASSERT_TRUE(capture.Stop());
    EXPECT_FALSE(capture.IsCapturing());
    EXPECT_TRUE(test::holdsFor(std::chrono::seconds(2),
                               [&] { return !capture.IsCapturing() && capturePrograms(program).empty(); }));
    EXPECT_EQ(capture.GetLiveStatus(), (audio::LiveStatus{audio::LiveState::Ended, "stopped"}));
    EXPECT_TRUE(pollUntil([&] { return test::liveSwitches(engineLog()).backAfterLast; }, kEngineTimeout));
    std::cerr << "[ measured ] " << program << ": " << kKills << " kills, " << restarts
              << " restarts; slowest kill to new program " << slowestBack << " s, kill to the tone on the mount "
              << slowestTone << " s\n";
}

// A minute of steady live session: the engine never loses the live source (a buffer that ran dry
// would hand back to automation) and listeners hear the tone throughout.
TEST_P(CaptureEngineTest, ASteadySessionHasNoDropouts)
{
    startStreaming();
    ASSERT_TRUE(logShows(fmt::format("Adding mountpoint '/live' on port {}", harborPort())));
    audio::CaptureService capture(probe(), audio::harborURLForPort(harborPort()), kSecret, encoder());
    ASSERT_TRUE(capture.Start());
    ASSERT_TRUE(pollUntil([&] { return test::liveSwitches(engineLog()).toLive == 1; }, kEngineTimeout));
    // A listener is first sent what the server keeps (a few seconds, from before the switch and
    // the fade-in): silences that end within its first kJoin seconds are not the session's.
    constexpr double kJoin = 8;
    const auto heard = test::listen(s_icecast->url(mount), std::chrono::seconds(68));
    ASSERT_TRUE(heard.ok) << heard.output;
    const auto switches = test::liveSwitches(engineLog());
    std::vector<test::Silence> dropouts;
    for (const auto& silence : heard.silences)
        if (silence.start + silence.duration > kJoin)
            dropouts.push_back(silence);
    double longest = 0;
    for (const auto& d : dropouts)
        longest = std::max(longest, d.duration);
    EXPECT_EQ(switches.toLive, 1u);
    EXPECT_FALSE(switches.backAfterLast);
    EXPECT_TRUE(dropouts.empty()) << dropouts.size() << " silences, the first at " << dropouts.front().start << " s";
    EXPECT_EQ(capture.GetLiveStatus().State, audio::LiveState::Live);
    std::cerr << "[ measured ] " << encoderName() << ": " << heard.seconds - kJoin << " s of steady session, "
              << dropouts.size() << " silences (longest " << longest << " s), "
              << (switches.toLive - 1 + (switches.backAfterLast ? 1 : 0)) << " hand-backs to automation\n";
    ASSERT_TRUE(capture.Stop());
}

INSTANTIATE_TEST_SUITE_P(Encoders, CaptureEngineTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "GStreamer" : "FFmpeg"; });

} // namespace
} // namespace orvek::liquidsoap
