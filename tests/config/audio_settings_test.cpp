/*
 * Checks one settings file as seen by its two readers and its writer. loadAudioSettings serves the
 * settings window and keeps every field it can read, while engineAudioSettings serves the agent
 * and falls back to its defaults when a field it reads is malformed. saveAudioSettings writes all
 * fields in a fixed layout. Each test points HOME at its own temporary folder, so the file under
 * test is never a user's.
 */
#include "config/audio_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/logger.h"
#include "support/no_passwd.h"
#include "support/temp_dir.h"

namespace orvek::config {
namespace {

using test::ScopedEnv;
using test::TempDir;

// The order of the members matters: home must exist before HOME is set to it, and path is built
// from it. The settings folder itself is not created here.
class AudioSettingsTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    std::string path = home.path() + "/.orvek-streamer/audio-settings.json";

    // A failed ASSERT returns from this helper only; the calling test carries on.
    void write(const std::string& text)
    {
        ASSERT_TRUE(files::makeDirs(home.path() + "/.orvek-streamer"));
        test::writeFile(path, text);
    }
};

TEST_F(AudioSettingsTest, DefaultsWhenMissingAndExactFileText)
{
    EXPECT_EQ(getAudioSettingsPath(), path);
    log::Capture capture;
    EXPECT_EQ(loadAudioSettings(), AudioSettings{});
    // An empty fade means that the file gives none and the engine keeps its own default, whereas
    // the window shows 2.
    EXPECT_FALSE(engineAudioSettings().fade);
    EXPECT_TRUE(capture.lines().empty());

    // Nothing in the test has made the settings folder, so saving must create it. The text below
    // fixes the field order, the two-space indent and the absence of a final newline.
    ASSERT_TRUE(saveAudioSettings(AudioSettings{}));
    EXPECT_EQ(test::readFile(path), "{\n  \"default_device_id\": \"\",\n  \"default_device_name\": \"\",\n"
                                    "  \"fade_duration\": 2,\n  \"auto_start_live\": false,\n"
                                    "  \"loudness_target_lufs\": -18,\n  \"record_shows\": true,\n"
                                    "  \"recording_folder\": \"\"\n}");
    EXPECT_TRUE(capture.contains("[Settings] Saved audio settings to: " + path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AudioSettingsTest, FadeIsWrittenInItsShortestForm)
{
    const std::pair<double, std::string> cases[] = {
        {2.0, "2"}, {2.5, "2.5"}, {0.1, "0.1"}, {-1, "-1"}, {0, "0"}, {12.25, "12.25"}};
    for (const auto& [fade, text] : cases) {
        auto encoded = encodeAudioSettings(AudioSettings{.FadeDuration = fade});
        ASSERT_TRUE(encoded);
        EXPECT_THAT(*encoded, ::testing::HasSubstr("\"fade_duration\": " + text + ",")) << fade;
    }
    // JSON has no way to write NaN, so encoding fails and the save must stop before any file
    // appears.
    auto nan = saveAudioSettings(AudioSettings{.FadeDuration = std::nan("")});
    ASSERT_FALSE(nan);
    EXPECT_THAT(nan.error().message(), ::testing::StartsWith("failed to marshal settings: "));
    EXPECT_FALSE(files::exists(path));
}

TEST_F(AudioSettingsTest, RoundTripKeepsEveryFieldIncludingAutoStart)
{
    // The quotes in the device name check that text is escaped on writing and restored on reading.
    // Fields not named here keep their defaults and are compared as well.
    AudioSettings s{.DefaultDeviceID = ":1", .DefaultDeviceName = "USB \"Mic\"", .FadeDuration = 3.5,
                    .AutoStartLive = true};
    ASSERT_TRUE(saveAudioSettings(s));
    EXPECT_EQ(loadAudioSettings(), s);
    EXPECT_EQ(engineAudioSettings().fade, 3.5);
}

TEST_F(AudioSettingsTest, DecodingRulesOfBothReaders)
{
    struct Case {
        std::string text;
        AudioSettings desktop;  // what the settings window sees
        bool desktopLogs;
        bool agentWarns;                 // the agent takes nothing from the file
        std::optional<double> agentFade; // what the engine is given
    };
    // In the first case the fade is a string: the window still takes both device fields and logs
    // the problem, while the agent warns and takes nothing. Fades of 0 and -2.5 are valid for the
    // window, but the engine is given none. A wrong auto_start_live does not trouble the agent,
    // while a wrong default_device_name does.
    const Case cases[] = {
        {R"({"default_device_name": "Mic", "fade_duration": "3", "default_device_id": "7"})",
         {.DefaultDeviceID = "7", .DefaultDeviceName = "Mic"}, true, true, std::nullopt},
        {"not json", {}, true, true, std::nullopt},
        {R"({"fade_duration": 0, "other": [1]})", {.FadeDuration = 0}, false, false, std::nullopt},
        {R"({"fade_duration": -2.5})", {.FadeDuration = -2.5}, false, false, std::nullopt},
        {R"({"auto_start_live": true, "fade_duration": 4})", {.FadeDuration = 4, .AutoStartLive = true}, false, false,
         4.0},
        // A file without a fade of its own leaves the engine its default, whatever the window shows.
        {R"({"auto_start_live": "yes"})", {}, true, false, std::nullopt},
        {R"({"record_shows": false, "recording_folder": "/srv/shows"})",
         {.RecordShows = false, .RecordingFolder = "/srv/shows"}, false, false, std::nullopt},
        {R"({"default_device_name": 5, "fade_duration": 3})", {.FadeDuration = 3}, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        write(c.text);
        log::Capture capture;
        EXPECT_EQ(loadAudioSettings(), c.desktop) << c.text;
        EXPECT_EQ(capture.contains("Failed to parse audio settings: "), c.desktopLogs) << c.text;
        // Cleared so that the next check sees only what the agent's reader logs.
        capture.clear();
        EXPECT_EQ(engineAudioSettings().fade, c.agentFade) << c.text;
        EXPECT_EQ(capture.contains("Warning: Failed to parse audio settings: "), c.agentWarns) << c.text;
        EXPECT_EQ(test::readFile(path), c.text) << "reading never rewrites the file";
    }
}

// The agent's loudness target: -18 unless the file says otherwise; anything but a negative
// number turns it off.
TEST_F(AudioSettingsTest, LoudnessTargetAsTheAgentReadsIt)
{
    EXPECT_EQ(engineAudioSettings().loudnessTarget, -18.0); // no file
    // Zero stands for off, so 5 is turned into 0. A file that cannot be parsed is different: it
    // gives the default of -18 and does not switch the target off.
    const std::pair<const char*, double> cases[] = {
        {R"({"fade_duration": 2})", -18.0},
        {R"({"loudness_target_lufs": -23})", -23.0},
        {R"({"loudness_target_lufs": 0})", 0.0},
        {R"({"loudness_target_lufs": 5})", 0.0},
        {"not json", -18.0},
    };
    for (const auto& [text, target] : cases) {
        write(text);
        EXPECT_EQ(engineAudioSettings().loudnessTarget, target) << text;
    }
}

TEST_F(AudioSettingsTest, ExistingFileKeepsItsMode)
{
    write("{}");
    // 0600 differs from the 0644 that a new file gets, so the check below can tell a kept mode
    // from a fresh one.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(saveAudioSettings(AudioSettings{}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Both readers and the writer use the one stand-in data folder, never the working folder.
TEST_F(AudioSettingsTest, WithoutHomeEveryReaderUsesTheStandInDataFolder)
{
    // Hides the fixture's HOME for this test. The passwd entry has to be missing too, since it is
    // the other source of a home folder; the assertion on homeDir() confirms that both are out of
    // the way.
    ScopedEnv noHome("HOME", std::nullopt);
    test::NoPasswdEntry noEntry;
    ASSERT_FALSE(files::homeDir());
    EXPECT_EQ(getAudioSettingsPath(), files::dataDir() + "/audio-settings.json");
    // An absolute path cannot depend on the folder in which the program was started.
    EXPECT_THAT(getAudioSettingsPath(), ::testing::StartsWith("/"));
}

} // namespace
} // namespace orvek::config
