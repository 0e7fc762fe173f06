// Live capture end to end: a tone played into a private PulseAudio sink is captured from the
// sink's monitor and sent to a running engine's harbor, which switches to it and back.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "audio/capture.h"
#include "audio/device.h"
#include "engine_fixture.h"
#include "support/engine_log.h"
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
        const std::string tone = dir.file("tone.wav");
        ASSERT_TRUE(test::makeTone(tone, 500, 600));
        SpawnOptions quiet;
        quiet.killOnDestroy = true;
        auto player = ChildProcess::spawn({"paplay", "-d", test::PulseServer::kSink, tone}, quiet);
        ASSERT_TRUE(player) << player.error().message();
        this->player.emplace(std::move(*player));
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
    audio::CaptureOptions options;
    options.detectGStreamer = [gstreamer = GetParam()] { return gstreamer; };
    audio::CaptureService capture(audio::Device{test::PulseServer::kMonitor, "Monitor of ProbeSink"},
                                  audio::harborURLForPort(harborPort()), "not-the-secret", options);
    ASSERT_TRUE(capture.Start());
    ASSERT_TRUE(pollUntil([&] { return capture.GetLiveStatus().State == audio::LiveState::Ended; }, kEngineTimeout));
    EXPECT_EQ(capture.GetLiveStatus().Reason,
              "The engine did not take the live stream: the engine's live input refused the password");
    EXPECT_EQ(test::liveSwitches(engineLog()).toLive, 0u);
}

INSTANTIATE_TEST_SUITE_P(Encoders, CaptureEngineTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "GStreamer" : "FFmpeg"; });

} // namespace
} // namespace orvek::liquidsoap
