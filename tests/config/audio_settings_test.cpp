#include "config/audio_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/audio_settings.h"
#include "common/files.h"
#include "common/logger.h"
#include "support/no_passwd.h"
#include "support/temp_dir.h"

namespace orvek::config {
namespace {

using test::ScopedEnv;
using test::TempDir;

class AudioSettingsTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    std::string path = home.path() + "/.orvek-streamer/audio-settings.json";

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
    EXPECT_FALSE(agent::loadAudioSettings());
    EXPECT_TRUE(capture.lines().empty());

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
    auto nan = saveAudioSettings(AudioSettings{.FadeDuration = std::nan("")});
    ASSERT_FALSE(nan);
    EXPECT_THAT(nan.error().message(), ::testing::StartsWith("failed to marshal settings: "));
    EXPECT_FALSE(files::exists(path));
}

TEST_F(AudioSettingsTest, RoundTripKeepsEveryFieldIncludingAutoStart)
{
    AudioSettings s{.DefaultDeviceID = ":1", .DefaultDeviceName = "USB \"Mic\"", .FadeDuration = 3.5,
                    .AutoStartLive = true};
    ASSERT_TRUE(saveAudioSettings(s));
    EXPECT_EQ(loadAudioSettings(), s);
    auto agentView = agent::loadAudioSettings();
    ASSERT_TRUE(agentView);
    EXPECT_EQ(agentView->FadeDuration, 3.5);
    EXPECT_EQ(agentView->DefaultDeviceName, "USB \"Mic\"");
}

TEST_F(AudioSettingsTest, DecodingRulesOfBothReaders)
{
    struct Case {
        std::string text;
        AudioSettings desktop;  // what the settings window sees
        bool desktopLogs;
        std::optional<double> agentFade; // nothing: the agent uses nothing
    };
    const Case cases[] = {
        {R"({"default_device_name": "Mic", "fade_duration": "3", "default_device_id": "7"})",
         {.DefaultDeviceID = "7", .DefaultDeviceName = "Mic"}, true, std::nullopt},
        {"not json", {}, true, std::nullopt},
        {R"({"fade_duration": 0, "other": [1]})", {.FadeDuration = 0}, false, 0.0},
        {R"({"fade_duration": -2.5})", {.FadeDuration = -2.5}, false, -2.5},
        {R"({"auto_start_live": true, "fade_duration": 4})", {.FadeDuration = 4, .AutoStartLive = true}, false, 4.0},
        {R"({"auto_start_live": "yes"})", {}, true, 0.0},
        {R"({"record_shows": false, "recording_folder": "/srv/shows"})",
         {.RecordShows = false, .RecordingFolder = "/srv/shows"}, false, 0.0},
    };
    for (const auto& c : cases) {
        write(c.text);
        log::Capture capture;
        EXPECT_EQ(loadAudioSettings(), c.desktop) << c.text;
        EXPECT_EQ(capture.contains("Failed to parse audio settings: "), c.desktopLogs) << c.text;
        capture.clear();
        auto agentView = agent::loadAudioSettings();
        EXPECT_EQ(agentView.has_value(), c.agentFade.has_value()) << c.text;
        if (agentView && c.agentFade) {
            EXPECT_EQ(agentView->FadeDuration, *c.agentFade);
        }
        EXPECT_EQ(capture.contains("Warning: Failed to parse audio settings: "), !c.agentFade.has_value()) << c.text;
        EXPECT_EQ(test::readFile(path), c.text) << "reading never rewrites the file";
    }
}

// The agent's loudness target: -18 unless the file says otherwise; anything but a negative
// number turns it off.
TEST_F(AudioSettingsTest, LoudnessTargetAsTheAgentReadsIt)
{
    EXPECT_EQ(agent::loudnessTarget(agent::loadAudioSettings()), -18.0); // no file
    const std::pair<const char*, double> cases[] = {
        {R"({"fade_duration": 2})", -18.0},
        {R"({"loudness_target_lufs": -23})", -23.0},
        {R"({"loudness_target_lufs": 0})", 0.0},
        {R"({"loudness_target_lufs": 5})", 0.0},
        {"not json", -18.0},
    };
    for (const auto& [text, target] : cases) {
        write(text);
        EXPECT_EQ(agent::loudnessTarget(agent::loadAudioSettings()), target) << text;
    }
}

TEST_F(AudioSettingsTest, ExistingFileKeepsItsMode)
{
    write("{}");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(saveAudioSettings(AudioSettings{}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AudioSettingsTest, WithoutHomeDesktopUsesWorkingDirectoryAndAgentReadsNothing)
{
    ScopedEnv noHome("HOME", std::nullopt);
    test::NoPasswdEntry noEntry;
    ASSERT_FALSE(files::homeDir());
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(::chdir(home.path().c_str()), 0);
    EXPECT_EQ(getAudioSettingsPath(), ".orvek-audio-settings.json");
    ASSERT_TRUE(saveAudioSettings(AudioSettings{.FadeDuration = 5}));
    EXPECT_EQ(loadAudioSettings().FadeDuration, 5);
    EXPECT_FALSE(agent::loadAudioSettings());
    ASSERT_EQ(::chdir(cwd), 0);
}

} // namespace
} // namespace orvek::config
