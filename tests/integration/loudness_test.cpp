// Every track at the same loudness, heard from the mount: tones of five loudnesses, each on a
// frequency of its own, so that the recording can be cut per track with a band-pass filter.
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>

#include <gmock/gmock.h>

#include "agent_cli_fixture.h"
#include "common/child_process.h"

namespace orvek {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = -18.0;
constexpr int kTrackSeconds = 6;
// Ten tracks' time holds at least one whole round of the shuffled five.
constexpr int kListenSeconds = 10 * kTrackSeconds;

struct TestTrack {
    const char* name;
    int frequency;
    std::string source;
};

class LoudnessOnAir : public AgentCli {
protected:
    void SetUp() override
    {
        if (::geteuid() == 0)
            GTEST_SKIP() << "liquidsoap refuses to run as root: run as an unprivileged user (scripts/test does)";
        // About -8, -14, -23 and -30 LUFS, and a quiet one (-26) with peaks near full scale.
        tracks = {
            {"Loud.mp3", 400, "sine=frequency=400,volume=13.5dB"},
            {"Bright.mp3", 700, "sine=frequency=700,volume=7.5dB"},
            {"Soft.mp3", 1100, "sine=frequency=1100,volume=-1.5dB"},
            {"Faint.mp3", 1700, "sine=frequency=1700,volume=-8.5dB"},
            {"Peaky.mp3", 2600,
             "aevalsrc=exprs=0.01*sin(2*PI*2600*t)+0.99*lt(mod(t\\,2)\\,0.002)*sin(2*PI*2600*t):s=44100"},
        };
        AgentCli::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        station.mediaFiles.clear();
        for (const auto& t : tracks) {
            const std::string path = dir.path() + "/" + t.name;
            ASSERT_TRUE(test::makeTrack(path, t.source, kTrackSeconds)) << t.name;
            station.mediaFiles.push_back({t.name, files::readFile(path).value_or("")});
        }
        ds.reset();
        ds.emplace(test::writeStation(dir.path() + "/tones", station));
        nlohmann::json cfg = nlohmann::json::parse(test::readFile(dir.path() + "/config.json"));
        cfg["profiles"][0]["api_endpoint"] = ds->baseUrl();
        test::writeFile(dir.path() + "/config.json", cfg.dump());
    }

    void setTarget(double target)
    {
        ASSERT_TRUE(files::makeDirs(data, 0755));
        test::writeFile(data + "/audio-settings.json",
                        nlohmann::json{{"fade_duration", 1}, {"loudness_target_lufs", target}}.dump());
    }

    // The band of one track: two band-pass stages keep the other tones out.
    static std::string band(int frequency)
    {
        return fmt::format("bandpass=f={0}:t=q:w=8,bandpass=f={0}:t=q:w=8,", frequency);
    }

    // What the mount carries for kListenSeconds, per track (LUFS), and the whole recording's peak.
    std::map<std::string, double> listenPerTrack(double& truePeak)
    {
        const std::string path = dir.path() + "/heard.mp3";
        auto run = runCombinedOutput({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                      fmt::format("http://127.0.0.1:{}{}", icecast.port(), station.icecastMount),
                                      "-t", std::to_string(kListenSeconds), "-c", "copy", path},
                                     std::chrono::seconds(kListenSeconds + 30));
        EXPECT_TRUE(run && run->status.success()) << (run ? run->output : run.error().message());
        std::map<std::string, double> out;
        const auto whole = test::ffmpegLoudness(path);
        EXPECT_TRUE(whole);
        truePeak = whole ? whole->truePeak : 0;
        for (const auto& t : tracks) {
            // The band-pass's own effect on the track, taken off again.
            const auto heard = test::ffmpegLoudness(path, band(t.frequency));
            const auto filtered = test::ffmpegLoudness(dir.path() + "/" + t.name, band(t.frequency));
            const auto plain = test::ffmpegLoudness(dir.path() + "/" + t.name);
            EXPECT_TRUE(heard && filtered && plain) << t.name;
            if (heard && filtered && plain)
                out[t.name] = heard->integrated - (filtered->integrated - plain->integrated);
        }
        return out;
    }

    static double spread(const std::map<std::string, double>& loudness)
    {
        double lo = 1e9, hi = -1e9;
        for (const auto& [name, l] : loudness)
            if (name != "Peaky.mp3") {
                lo = std::min(lo, l);
                hi = std::max(hi, l);
            }
        return hi - lo;
    }

    std::string engineFile(const std::string& name) const
    {
        return files::readFile(data + "/liquidsoap/" + name).value_or("");
    }

    std::vector<TestTrack> tracks;
};

TEST_F(LoudnessOnAir, EveryTrackPlaysAtTheTarget)
{
    // The loss of one more MP3 encode, as the engine's encoder (LAME, 128 kb/s) makes it.
    const std::string reference = dir.path() + "/Bright.mp3", again = dir.path() + "/again.mp3";
    auto encoded = runCombinedOutput({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", reference, "-c:a",
                                      "libmp3lame", "-b:a", "128k", again},
                                     60s);
    ASSERT_TRUE(encoded && encoded->status.success());
    const double loss = test::ffmpegLoudness(reference)->integrated - test::ffmpegLoudness(again)->integrated;
    std::cerr << "[ measured ] one more MP3 encode: " << loss << " LU\n";

    // Off: nothing measured, the engine's files as ever, and the tracks as loud as they were made.
    setTarget(0);
    {
        auto agent = startOnAir();
        ASSERT_TRUE(agent) << agent.error().message();
        double peak = 0;
        const auto heard = listenPerTrack(peak);
        EXPECT_THAT(engineFile("playlist.m3u"), Not(HasSubstr("annotate:")));
        EXPECT_THAT(engineFile("station.liq"), Not(HasSubstr("amplify")));
        std::cerr << "[ measured ] on air without loudness, spread " << spread(heard) << " LU:";
        for (const auto& [name, l] : heard)
            std::cerr << " " << name << " " << l;
        std::cerr << "\n";
        EXPECT_GT(spread(heard), 15.0);
        stopAgent(*agent);
        EXPECT_EQ(logCount("Measuring the loudness"), 0u);
    }

    // On: measured after the first track is on air, then every track at the target, the
    // quiet one with high peaks held under the ceiling.
    setTarget(kTarget);
    const auto started = Clock::now();
    auto agent = startOnAir();
    ASSERT_TRUE(agent) << agent.error().message();
    std::cerr << "[ measured ] time to air with a library not yet measured: "
              << std::chrono::duration<double>(Clock::now() - started).count() << " s\n";
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ Loudness measured for 5 tracks") == 1; }, 60s)) << dump();
    ASSERT_TRUE(test::eventually([&] { return test::countLines(engineFile("playlist.m3u"), "annotate:liq_amplify=") == 5; },
                                 20s))
        << engineFile("playlist.m3u");
    EXPECT_THAT(engineFile("station.liq"), HasSubstr("amplify(override=\"liq_amplify\""));
    const std::string log = this->log();
    EXPECT_LT(log.find("✓ On air"), log.find("Measuring the loudness")) << "measuring held the first track back";

    // The engine prepares each track as the one before it begins: the second track it prepares
    // from the new list means the first of that list is playing.
    const size_t prepared = test::countLines(engineLog(), "[playlist.m3u:3] Prepared");
    ASSERT_TRUE(test::eventually([&] { return test::countLines(engineLog(), "[playlist.m3u:3] Prepared") >= prepared + 2; },
                                 30s))
        << engineLog();
    double peak = 0;
    const auto heard = listenPerTrack(peak);
    std::cerr << "[ measured ] on air with loudness at " << kTarget << " LUFS, spread " << spread(heard) << " LU:";
    for (const auto& [name, l] : heard)
        std::cerr << " " << name << " " << l;
    std::cerr << "; peak " << peak << " dBTP\n";
    for (const auto& [name, l] : heard) {
        if (name != "Peaky.mp3") {
            EXPECT_NEAR(l, kTarget - loss, 1.0) << name;
        }
    }
    EXPECT_LT(heard.at("Peaky.mp3"), kTarget - 3) << "the peak did not hold the quiet track down";
    EXPECT_LE(peak, -1.0 + 0.5) << "over the ceiling (allowing the encoder's overshoot)";
    stopAgent(*agent);
}

} // namespace
} // namespace orvek
