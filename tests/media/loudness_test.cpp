#include "media/loudness.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/logger.h"
#include "media/m3u.h"
#include "media/playlist.h"
#include "media/verified.h"
#include "support/logs.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/tone.h"

namespace orvek::media {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class LoudnessTest : public ::testing::Test {
protected:
    LoudnessTest() : home("HOME", tmp.path()) {}

    std::string mediaDir() const { return tmp.path() + "/media"; }
    std::string track(const std::string& name) const { return mediaDir() + "/" + name; }

    // Verified as a pass leaves them: in the folder and in the verification record.
    void verify(const std::vector<std::pair<std::string, std::string>>& namesAndChecksums)
    {
        auto record = VerificationRecord::load(verificationRecordPath(kStation), kStation);
        std::set<std::string> names;
        for (const auto& [name, checksum] : namesAndChecksums) {
            record.set(name, *identityOf(track(name)), checksum);
            names.insert(name);
        }
        record.keepOnly(names);
        ASSERT_TRUE(record.save());
    }

    ino_t inode(const std::string& path) const
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    static constexpr const char* kStation = "station-1";
    test::TempDir tmp;
    test::ScopedEnv home;
    log::Capture logs;
};

// Our reading of a file against ffmpeg's own ebur128 filter over the same file: loud and quiet
// noise, a tone, and a quiet tone with peaks near full scale.
TEST_F(LoudnessTest, MeasuresAsFfmpegsMeterDoes)
{
    ASSERT_TRUE(files::makeDirs(mediaDir(), 0755));
    // About -8, -14, -23 and -30 LUFS, and a quiet tone (-26) with peaks near full scale.
    const std::vector<std::pair<const char*, const char*>> sources = {
        {"loud", "anoisesrc=color=pink:amplitude=1.0:seed=1,volume=16dB,alimiter=limit=0.97"},
        {"music", "anoisesrc=color=pink:amplitude=1.0:seed=2,volume=1.5dB"},
        {"quiet", "anoisesrc=color=pink:amplitude=0.4:seed=3"},
        {"tone", "sine=frequency=1000,volume=-9dB"},
        {"peaky", "aevalsrc=exprs=0.01*sin(2*PI*500*t)+0.99*lt(mod(t\\,2)\\,0.002)*sin(2*PI*1000*t):s=44100"},
    };
    for (const auto& [name, source] : sources) {
        const std::string path = track(std::string(name) + ".mp3");
        ASSERT_TRUE(test::makeTrack(path, source, 8)) << name;
        auto ours = measureLoudness(path, {});
        auto theirs = test::ffmpegLoudness(path);
        ASSERT_TRUE(ours) << name << ": " << ours.error().message();
        ASSERT_TRUE(theirs) << name;
        EXPECT_NEAR(ours->integratedLUFS, theirs->integrated, 0.5) << name;
        EXPECT_NEAR(ours->truePeakDBTP, theirs->truePeak, 0.5) << name;
        std::cerr << "[ measured ] " << name << ": " << ours->integratedLUFS << " LUFS, " << ours->truePeakDBTP
                  << " dBTP (ffmpeg " << theirs->integrated << ", " << theirs->truePeak << ")\n";
    }
}

TEST(LoudnessGain, ReachesTheTargetUnderThePeakCeiling)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Loudness measured;
        std::optional<double> gain;
    } cases[] = {
        {{-8.0, -0.2}, -10.0},  // loud: down to the target
        {{-30.0, -20.0}, 12.0}, // quiet with room: up to the target
        {{-30.0, -0.5}, -0.5},  // quiet with a peak near full scale: the peak keeps it down
        {{-24.0, -4.0}, 3.0},   // up as far as the ceiling lets it
        {{-inf, -inf}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto gain = gainFor(c.measured, -18.0);
        ASSERT_EQ(gain.has_value(), c.gain.has_value()) << c.measured.integratedLUFS;
        if (gain) {
            EXPECT_DOUBLE_EQ(*gain, *c.gain) << c.measured.integratedLUFS;
        }
    }
}

// Measured once: the record is written, left alone by a steady run (same file, nothing decoded),
// a changed track is measured again and one gone from the station leaves the record. A file
// that cannot be decoded is said once and plays at unity.
TEST_F(LoudnessTest, EachTrackIsMeasuredOnceByChecksum)
{
    ASSERT_TRUE(files::makeDirs(mediaDir(), 0755));
    ASSERT_TRUE(test::makeTrack(track("a.mp3"), "anoisesrc=color=pink:amplitude=0.4:seed=4", 3));
    ASSERT_TRUE(test::makeTrack(track("b.mp3"), "sine=frequency=440,volume=-25dB", 3));
    ASSERT_TRUE(files::writeFileAtomic(track("broken.mp3"), "this is no audio at all", 0644));
    verify({{"a.mp3", "aaaa"}, {"b.mp3", "bbbb"}, {"broken.mp3", "cccc"}});

    std::vector<std::pair<int, int>> progress;
    EXPECT_EQ(measureLibrary(kStation, mediaDir(), {}, {.progress = [&](int d, int t) { progress.emplace_back(d, t); }}),
              3);
    EXPECT_THAT(progress, ::testing::ElementsAre(std::pair(0, 3), std::pair(1, 3), std::pair(2, 3), std::pair(3, 3)));
    const std::string path = loudnessRecordPath(kStation);
    const ino_t written = inode(path);
    ASSERT_NE(written, 0u);
    auto gains = loudnessGains(kStation, -18.0);
    EXPECT_EQ(gains.size(), 2u);
    EXPECT_FALSE(gains.contains("broken.mp3"));
    EXPECT_EQ(test::countLines(logs.text(), "Cannot measure the loudness of broken.mp3:"), 1u) << logs.text();

    EXPECT_EQ(measureLibrary(kStation, mediaDir(), {}), 0);
    EXPECT_EQ(inode(path), written) << "a steady run rewrote the record";
    EXPECT_EQ(test::countLines(logs.text(), "Cannot measure the loudness of broken.mp3:"), 1u);

    // b.mp3 changed (a new checksum); broken.mp3 left the station.
    ASSERT_TRUE(test::makeTrack(track("b.mp3"), "sine=frequency=440,volume=-10dB", 3));
    verify({{"a.mp3", "aaaa"}, {"b.mp3", "bbb2"}});
    EXPECT_EQ(measureLibrary(kStation, mediaDir(), {}), 1);
    const auto record = LoudnessRecord::load(path, kStation);
    EXPECT_TRUE(record.has("aaaa"));
    EXPECT_TRUE(record.has("bbb2"));
    EXPECT_FALSE(record.has("bbbb"));
    EXPECT_FALSE(record.has("cccc"));
    EXPECT_GT(loudnessGains(kStation, -18.0).at("a.mp3"), loudnessGains(kStation, -23.0).at("a.mp3"));
    EXPECT_TRUE(loudnessGains(kStation, 0).empty());
}

// Stop ends the decoder at once, however long the track.
TEST_F(LoudnessTest, StopDuringAMeasurementIsPrompt)
{
    // A decoder that has started and then takes its time.
    const std::string decoder = tmp.path() + "/slow-decoder";
    const std::string started = tmp.path() + "/started";
    ASSERT_TRUE(files::writeFileAtomic(decoder, "#!/bin/sh\ntouch '" + started + "'\nexec sleep 60\n", 0755));
    std::stop_source stop;
    std::optional<Result<Loudness>> result;
    std::thread measuring([&] { result = measureLoudness(tmp.path() + "/x.mp3", stop.get_token(), decoder); });
    ASSERT_TRUE(test::eventually([&] { return files::exists(started); }, 10s));
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    measuring.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().message(), "measurement cancelled");
}

// The decoder yields to everything else, but the thread that asked keeps its priority: what it
// does afterwards (the agent writes the engine's playlist under its lock) and the progress it
// reports must not wait behind a starved thread.
TEST_F(LoudnessTest, OnlyTheDecodingRunsAtLowPriority)
{
    ASSERT_TRUE(files::makeDirs(mediaDir(), 0755));
    ASSERT_TRUE(files::writeFileAtomic(track("x.mp3"), "no audio", 0644));
    verify({{"x.mp3", "xxxx"}});
    const std::string decoder = tmp.path() + "/decoder";
    const std::string seen = tmp.path() + "/decoder-nice";
    ASSERT_TRUE(files::writeFileAtomic(decoder, "#!/bin/sh\nnice > '" + seen + "'\nexit 1\n", 0755));

    auto niceness = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
    int before = 0, after = 0, measured = 0;
    std::vector<int> duringProgress;
    std::thread caller([&] { // not the test's own thread, whatever happens to it
        before = niceness();
        measured = measureLibrary(kStation, mediaDir(), {},
                                  {.ffmpeg = decoder, .progress = [&](int, int) { duringProgress.push_back(niceness()); }});
        after = niceness();
    });
    caller.join();
    EXPECT_EQ(measured, 1);
    EXPECT_EQ(test::readFile(seen), "19\n");
    EXPECT_EQ(after, before);
    EXPECT_THAT(duringProgress, ::testing::Each(before));
    EXPECT_EQ(duringProgress.size(), 2u);
}

TEST(LoudnessM3U, AMeasuredTrackCarriesItsGain)
{
    Playlist playlist{.ID = "p", .Name = "Mix", .RotationMode = "weighted", .Tracks = {}};
    playlist.Tracks = {{.Weight = 2, .Filename = "a.mp3", .Title = "A", .Artist = "X", .Duration = 10},
                       {.Filename = "b.mp3", .Title = "B", .Artist = "Y", .Duration = 20}};
    const TrackGains gains = {{"a.mp3", -3.204}};
    auto none = [](const std::string&) { return false; };
    const std::string with = buildM3U(playlist, "/m", none, {}, &gains).text;
    EXPECT_EQ(with, "#EXTM3U\n#PLAYLIST:Mix\n"
                    "#EXTINF:10,X - A\nannotate:liq_amplify=\"-3.20 dB\":/m/a.mp3\n"
                    "#EXTINF:10,X - A\nannotate:liq_amplify=\"-3.20 dB\":/m/a.mp3\n"
                    "#EXTINF:20,Y - B\n/m/b.mp3\n");
    EXPECT_EQ(buildM3U(playlist, "/m", none).text, buildM3U(playlist, "/m", none, {}, nullptr).text);
    EXPECT_THAT(buildM3U(playlist, "/m", none).text, ::testing::Not(HasSubstr("annotate:")));
}

} // namespace
} // namespace orvek::media
