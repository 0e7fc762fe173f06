// The input level: what a block of samples measures, how the meter shows it over time, and the
// PulseAudio meter reading a private server's sinks playing known signals.
#include "audio/level.h"

#include <cmath>
#include <iostream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/child_process.h"
#include "support/poll.h"
#include "support/pulse.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace orvek::audio {
namespace {

using namespace std::chrono_literals;

std::vector<float> stereo(size_t frames, const std::function<float(size_t)>& wave)
{
    std::vector<float> samples(frames * 2);
    for (size_t f = 0; f < frames; ++f)
        samples[2 * f] = samples[2 * f + 1] = wave(f);
    return samples;
}

TEST(LevelMeasure, KnownSignals)
{
    const double pi = std::acos(-1.0);
    auto sine = [&](double db) {
        const double a = std::pow(10.0, db / 20.0);
        return [=](size_t f) { return static_cast<float>(a * std::sin(2 * pi * 1000.0 * f / 44100.0)); };
    };
    struct Case {
        const char* what;
        std::function<float(size_t)> wave;
        float peak, rms;
        bool clipped;
    };
    const Case cases[] = {
        {"sine at -12 dBFS", sine(-12), -12, -12, false},
        {"sine at -30 dBFS", sine(-30), -30, -30, false},
        {"silence", [](size_t) { return 0.0f; }, kFloorDb, kFloorDb, false},
        {"below the floor", sine(-80), kFloorDb, kFloorDb, false},
        {"full-scale square", [](size_t f) { return (f / 22) % 2 ? 1.0f : -1.0f; }, 0, 3.01f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto samples = stereo(2205, c.wave);
        auto levels = measure(samples.data(), 2205, 2);
        ASSERT_EQ(levels.size(), 2u);
        for (const auto& l : levels) {
            EXPECT_NEAR(l.peakDb, c.peak, 0.1);
            EXPECT_NEAR(l.rmsDb, c.rms, 0.1);
            EXPECT_EQ(l.clipped, c.clipped);
        }
    }
    EXPECT_TRUE(measure(nullptr, 0, 2).size() == 2u);
}

// The hold mark stays for its time and then falls, never below the level now; the clip lamp
// stays lit for its time after the last clip.
TEST(MeterDisplayTest, HoldAndClipOverTime)
{
    MeterDisplay display({.holdFor = 1000ms, .fallPerSecond = 20, .clipFor = 3000ms});
    const auto t0 = MeterDisplay::Clock::now();
    auto at = [&](std::chrono::milliseconds d, float peak, bool clip = false) {
        display.feed({{peak, peak, clip}}, t0 + d);
        return display.channels().at(0);
    };
    EXPECT_FLOAT_EQ(at(0ms, -6).holdDb, -6);
    EXPECT_FLOAT_EQ(at(900ms, -30).holdDb, -6);          // held
    EXPECT_NEAR(at(1500ms, -30).holdDb, -16, 0.01);       // falling: 0.5 s at 20 dB/s
    EXPECT_FLOAT_EQ(at(3000ms, -30).holdDb, -30);         // down to the level now
    EXPECT_FLOAT_EQ(at(3100ms, -3).holdDb, -3);           // a new high holds again
    EXPECT_FALSE(at(3200ms, -3).clipLit);
    EXPECT_TRUE(at(3300ms, 0, true).clipLit);
    EXPECT_TRUE(at(6200ms, -40).clipLit);
    EXPECT_FALSE(at(6400ms, -40).clipLit);
    display.feed({}, t0 + 7000ms);
    EXPECT_TRUE(display.channels().empty());
}

// A private PulseAudio with two null sinks; a signal played into one is read from its monitor,
// as the capture reads it.
class PulseMeter : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!lookPath("pulseaudio") || !lookPath("paplay") || !lookPath("sox"))
            GTEST_SKIP() << "pulseaudio, paplay and sox are needed";
        ASSERT_EQ(pulse.start(), "");
        env.emplace("PULSE_SERVER", pulse.serverAddress());
        ASSERT_EQ(pulse.addSink("probe2", "ProbeSink2"), "");
    }

    // Plays a sox-made signal ("sine 1000 vol -12dB" and the like) into sink for a minute.
    void play(const std::string& sink, const std::string& signal)
    {
        const std::string wav = dir.file(sink + ".wav");
        std::vector<std::string> args{"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "60"};
        std::istringstream words(signal);
        for (std::string w; words >> w;)
            args.push_back(w);
        auto made = test::runProgram(args);
        ASSERT_EQ(made.status, 0) << made.err;
        SpawnOptions quiet;
        quiet.killOnDestroy = true;
        quiet.stdoutMode = quiet.stderrMode = SpawnOptions::Stream::Null;
        auto player = ChildProcess::spawn({"paplay", "-d", sink, wav}, quiet);
        ASSERT_TRUE(player) << player.error().message();
        players.push_back(std::move(*player));
    }

    static Device monitorOf(const std::string& sink) { return {.ID = sink + ".monitor", .Name = "Monitor of " + sink}; }

    // Whether both channels read rms and peak within 1 dB of db.
    static bool reads(const LevelMeter& meter, float db)
    {
        auto r = meter.latest();
        if (!r.available || r.channels.size() != 2)
            return false;
        for (const auto& c : r.channels)
            if (std::abs(c.rmsDb - db) > 1 || std::abs(c.peakDb - db) > 1)
                return false;
        return true;
    }

    test::TempDir dir;
    test::PulseServer pulse;
    std::optional<test::ScopedEnv> env;
    std::vector<ChildProcess> players;
};

TEST_F(PulseMeter, ReadsKnownLevelsSilenceAndClips)
{
    auto silent = openLevelMeter(monitorOf("probe2"));
    ASSERT_TRUE(test::eventually([&] { return silent->latest().blocks > 5; }, 10s));
    for (const auto& c : silent->latest().channels)
        EXPECT_LE(c.peakDb, kFloorDb);

    struct Case {
        const char* signal;
        float db;
    };
    for (const Case& c : {Case{"sine 1000 vol -12dB", -12}, Case{"sine 1000 vol -30dB", -30}}) {
        SCOPED_TRACE(c.signal);
        players.clear();
        play("probe", c.signal);
        auto meter = openLevelMeter(monitorOf("probe"));
        EXPECT_TRUE(test::eventually([&] { return reads(*meter, c.db); }, 10s))
            << meter->latest().channels.at(0).rmsDb << " " << meter->latest().channels.at(0).peakDb;
    }

    players.clear();
    play("probe", "square 441 gain -n");
    auto meter = openLevelMeter(monitorOf("probe"));
    EXPECT_TRUE(test::eventually([&] {
        auto r = meter->latest();
        return r.available && !r.channels.empty() && r.channels[0].clipped;
    }, 10s));
}

// A switch to another device: the new meter reads the other level at once; the meters' cost
// while metering a stereo source; and no client left once they are gone.
TEST_F(PulseMeter, FollowsASwitchCostsLittleAndLeavesNoClient)
{
    play("probe", "sine 1000 vol -12dB");
    play("probe2", "sine 1000 vol -30dB");
    auto meter = openLevelMeter(monitorOf("probe"));
    ASSERT_TRUE(test::eventually([&] { return reads(*meter, -12); }, 10s));

    const auto switched = std::chrono::steady_clock::now();
    meter = openLevelMeter(monitorOf("probe2"));
    ASSERT_TRUE(test::eventually([&] { return reads(*meter, -30); }, 10s));
    std::cerr << "[ measured ] device switch to the other level read: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - switched).count()
              << " ms\n";

    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto blocks = meter->latest().blocks;
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s); // a measurement window, not a wait for anything
    ::getrusage(RUSAGE_SELF, &after);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);
    std::cerr << "[ measured ] level meter, stereo 44.1 kHz: " << 100.0 * cpu / wall << " % of one core, "
              << static_cast<double>(meter->latest().blocks - blocks) / wall << " readings/s\n";

    EXPECT_EQ(pulse.clientsNamed("OrvekStreamer"), 1);
    meter.reset();
    EXPECT_TRUE(test::eventually([&] { return pulse.clientsNamed("OrvekStreamer") == 0; }, 10s));
}

// A device that cannot be opened gives no level, without an error for the caller.
TEST_F(PulseMeter, ADeviceThatCannotBeOpenedHasNoLevel)
{
    auto meter = openLevelMeter({.ID = "no-such-source", .Name = "Nothing"});
    EXPECT_TRUE(test::holdsFor(500ms, [&] { return !meter->latest().available; }));
}

} // namespace
} // namespace orvek::audio
