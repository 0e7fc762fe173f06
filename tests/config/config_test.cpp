/*
 * Runs the configuration code against real files in a temporary home directory. The fixture points
 * HOME there, so the default folders and the file under test stay inside it. Most tests write JSON
 * text or build a Config, pass it through LoadConfig or SaveConfig, and compare the result with
 * literals, the bytes on disk or EncodeConfig. LoadConfig has two routes: a file with profiles is
 * taken as decoded, while one without is migrated, filled with defaults and written back. The
 * remaining tests edit profiles in memory, share a Config between threads, or kill a process in
 * the middle of saving.
 */
#include "config/config.h"

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/json_util.h"
#include "common/logger.h"
#include "support/no_passwd.h"
#include "support/temp_dir.h"

namespace orvek::config {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Member order matters: home is built first because the other two take their paths from it, and it
// is destroyed last.
class ConfigTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    std::string path = home.file("config.json");
};

// Fills every field that Validate requires and leaves HarborPassword empty, so a test can tell a
// password that was generated or carried over from one that was passed in.
ConnectionProfile profile(std::string name)
{
    return ConnectionProfile{.Name = std::move(name), .APIEndpoint = "https://x", .StationID = "s1",
                             .APIKey = "k", .APISecret = "secret"};
}

// Keeps only the permission bits, so a regular file's 0100600 compares as 0600. If stat fails, the
// test is marked failed but goes on with the zeroed struct, and the result is 0.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndWritesNothing)
{
    auto cfg = LoadConfig(path);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(*cfg, DefaultConfig());
    // Comparing with DefaultConfig would pass whatever the defaults were, so the literals below
    // pin the actual values. The size check has to stop the test, because the next line indexes
    // the list.
    ASSERT_EQ(cfg->Profiles.size(), 1u);
    EXPECT_EQ(cfg->Profiles[0], (ConnectionProfile{.Name = "Default", .APIEndpoint = "https://api.orvekstreamer.com"}));
    EXPECT_EQ(cfg->ActiveProfile, "Default");
    EXPECT_EQ(cfg->MediaCacheDir, home.path() + "/.orvek-streamer/media");
    EXPECT_EQ(cfg->LogDir, home.path() + "/.orvek-streamer/logs");
    EXPECT_EQ(cfg->LiquidsoapBinary, "liquidsoap");
    EXPECT_EQ(cfg->LiquidsoapPort, 8001);
    EXPECT_EQ(cfg->HeartbeatInterval, 30);
    EXPECT_FALSE(files::exists(path));
}

TEST_F(ConfigTest, WithoutHomeDefaultsAreInTheStandInDataFolder)
{
    // HOME and the passwd entry are both taken away, since either can supply a home directory. The
    // assertion on homeDir proves the precondition before the fallback paths are checked.
    ScopedEnv noHome("HOME", std::nullopt);
    test::NoPasswdEntry noEntry;
    ASSERT_FALSE(files::homeDir());
    Config c = DefaultConfig();
    EXPECT_EQ(c.MediaCacheDir, "/tmp/.orvek-streamer/media");
    EXPECT_EQ(GetDefaultConfigPath(), "/tmp/.orvek-streamer/config.json");
}

TEST_F(ConfigTest, SavedFileHasExactLayoutAndRoundTrips)
{
    Config c = DefaultConfig();
    c.Profiles[0] = profile("Default");
    ASSERT_TRUE(c.AddProfile(profile("Studio")));
    // Only the second profile gets a password, so the expected text shows both forms: the key is
    // left out when the password is empty and written last when it is set.
    c.Profiles[1].HarborPassword = "live-pw";
    // Fixed folders keep the temporary home's changing path out of the expected text.
    c.MediaCacheDir = "/m";
    c.LogDir = "/l";
    ASSERT_TRUE(SaveConfig(c, path));
    // The comparison is byte for byte: key order, two-space indentation, the threshold written as
    // -50.0 and no newline after the last brace. A new setting in the saved file has to be added
    // here too.
    EXPECT_EQ(test::readFile(path), R"({
  "active_profile": "Default",
  "profiles": [
    {
      "name": "Default",
      "api_endpoint": "https://x",
      "station_id": "s1",
      "api_key": "k",
      "api_secret": "secret"
    },
    {
      "name": "Studio",
      "api_endpoint": "https://x",
      "station_id": "s1",
      "api_key": "k",
      "api_secret": "secret",
      "harbor_password": "live-pw"
    }
  ],
  "media_cache_dir": "/m",
  "log_dir": "/l",
  "liquidsoap_binary": "liquidsoap",
  "liquidsoap_port": 8001,
  "heartbeat_interval": 30,
  "log_retention_days": 14,
  "dead_air_seconds": 15,
  "dead_air_threshold_db": -50.0,
  "status_port": 9187,
  "accept_remote_live": false,
  "download_parallel": 4,
  "download_limit_kbps": 0
})");
    EXPECT_EQ(modeOf(path), 0600u);
    auto back = LoadConfig(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
}

// The file holds the API secrets: owner-only after every save, whatever an older file's mode.
TEST_F(ConfigTest, SaveMakesTheFileOwnerOnlyAndCreatesFolders)
{
    // Neither a nor a/b exists yet, so the save has to create both levels.
    std::string nested = home.file("a/b/config.json");
    ASSERT_TRUE(SaveConfig(DefaultConfig(), nested));
    EXPECT_EQ(modeOf(nested), 0600u);
    // Modes both wider and narrower than 0600 are tried. With 0400 the owner may not write to the
    // old file, yet the save must still succeed and leave 0600 behind.
    for (mode_t older : {0644u, 0640u, 0666u, 0604u, 0400u, 0600u}) {
        ASSERT_EQ(::chmod(nested.c_str(), older), 0);
        ASSERT_TRUE(SaveConfig(DefaultConfig(), nested));
        EXPECT_EQ(modeOf(nested), 0600u) << std::oct << older;
    }
}

// Keys this version does not know (a newer version's, a note written by hand) survive a load
// and a save, at the top and in a profile, whatever the save changed; so does an older layout's.
TEST_F(ConfigTest, UnknownKeysAreKeptThroughLoadAndSave)
{
    // Fragments are compared instead of the whole file because the generated passwords differ from
    // run to run.
    struct Case {
        std::string name;
        std::string file;
        std::vector<std::string> kept; // fragments of the saved file
    };
    // The second case has no profiles key, so LoadConfig migrates it; its unknown key must survive
    // that conversion as well as the later save.
    const Case cases[] = {
        {"new layout",
         R"({"active_profile": "Main", "future_flag": true, "note": {"by": "ops", "n": [1, 2]},
             "profiles": [{"name": "Main", "api_endpoint": "https://x", "station_id": "s1", "api_key": "k",
                           "api_secret": "secret", "region": "eu-west"}],
             "heartbeat_interval": 30})",
         {R"("future_flag": true)", R"("by": "ops")", R"("region": "eu-west")"}},
        {"old layout",
         R"({"api_endpoint": "https://x", "station_id": "s1", "api_key": "k", "api_secret": "secret",
             "future_flag": 7})",
         {R"("future_flag": 7)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(path, c.file);
        auto loaded = LoadConfig(path);
        ASSERT_TRUE(loaded) << loaded.error().message();
        // What a start does with it: every profile gets its live input password, and it is saved.
        Config cfg = *loaded;
        ASSERT_TRUE(EnsureHarborPasswords(cfg));
        ConnectionProfile edited = profile(cfg.Profiles[0].Name); // the settings form knows no extra keys
        edited.StationID = "s2";
        // UpdateProfile takes the known settings from edited but must carry over the stored
        // profile's unknown keys and password, which edited lacks. Otherwise region and
        // harbor_password would be missing from the saved text below.
        ASSERT_TRUE(cfg.UpdateProfile(edited.Name, edited));
        ASSERT_TRUE(SaveConfig(cfg, path));
        const std::string saved = test::readFile(path);
        for (const auto& fragment : c.kept)
            EXPECT_THAT(saved, ::testing::HasSubstr(fragment)) << saved;
        EXPECT_THAT(saved, ::testing::HasSubstr(R"("station_id": "s2")"));
        // The value is random, so only the key and its opening quote are matched. An empty
        // password writes no key at all, so a match means the password survived the edit.
        EXPECT_THAT(saved, ::testing::HasSubstr(R"("harbor_password": ")"));
        // Known keys come first, in their order; the unknown ones after them.
        EXPECT_LT(saved.find("\"download_limit_kbps\""), saved.find("\"future_flag\""));
        auto again = LoadConfig(path);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, cfg);
        // Encoding the reloaded config gives the same text, so repeated loads and saves do not
        // reorder keys or let the file grow.
        EXPECT_EQ(EncodeConfig(*again), saved);
    }
}

TEST_F(ConfigTest, UnreadableOrMalformedFilesFailWithTheirStepAndStayUntouched)
{
    struct Case {
        std::string content;
        std::string prefix;
    };
    // Each prefix names the step that failed. A syntax error, a wrong type or a top-level array
    // fails the first parse. An empty profiles list sends the file down the old-layout route,
    // where the numeric api_key fails with the other prefix.
    const Case cases[] = {
        {"{not json", "failed to parse config file: "},
        {R"({"active_profile": 5, "profiles": [{"name": "A"}]})", "failed to parse config file: "},
        {R"({"profiles": [{"name": 1}]})", "failed to parse config file: "},
        {R"({"profiles": {"name": "A"}})", "failed to parse config file: "},
        {R"({"profiles": [], "api_key": 7})", "failed to parse old config format: "},
        {R"([1, 2])", "failed to parse config file: "},
    };
    for (const auto& c : cases) {
        test::writeFile(path, c.content);
        auto cfg = LoadConfig(path);
        ASSERT_FALSE(cfg) << c.content;
        EXPECT_THAT(cfg.error().message(), ::testing::StartsWith(c.prefix)) << c.content;
        // A failed load must neither migrate the file nor replace it with defaults, so its owner
        // can still repair it by hand.
        EXPECT_EQ(test::readFile(path), c.content);
    }
    // A directory cannot be read as a file even by root, whereas a file with its mode bits removed
    // could be.
    std::string dir = home.file("dir.json");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    auto cfg = LoadConfig(dir);
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().message(), ::testing::StartsWith("failed to read config file: "));
}

// Settings left out keep no defaults, except the folders: left out or empty, they are the data
// directory's, never relative to the working directory.
TEST_F(ConfigTest, NewLayoutLoadsAsDecodedWithTheDefaultFolders)
{
    // The two variants leave the folder keys out and set them to empty strings; the text is
    // spliced in after the last value, hence its leading comma.
    for (const char* folders : {"", R"(, "media_cache_dir": "", "log_dir": "")"}) {
        SCOPED_TRACE(folders);
        // Doubled braces are literal braces to fmt; the single pair near the end takes the folders
        // text.
        test::writeFile(path, fmt::format(R"({{"active_profile": "A", "profiles": [{{"name": "A", "station_id": "s", "extra": 1}}],
                                             "unknown_key": true{}}})",
                                          folders));
        log::Capture capture;
        auto cfg = LoadConfig(path);
        ASSERT_TRUE(cfg);
        // Zero, not 8001: a file with profiles gets no defaults for its missing numbers, unlike
        // the migrated files in the next test.
        EXPECT_EQ(cfg->LiquidsoapPort, 0);
        EXPECT_EQ(cfg->HeartbeatInterval, 0);
        EXPECT_EQ(cfg->LiquidsoapBinary, "");
        EXPECT_EQ(cfg->Profiles[0].StationID, "s");
        EXPECT_EQ(cfg->MediaCacheDir, home.path() + "/.orvek-streamer/media");
        EXPECT_EQ(cfg->LogDir, home.path() + "/.orvek-streamer/logs");
        EXPECT_FALSE(capture.contains("Migrating"));
    }
}

TEST_F(ConfigTest, OldLayoutIsMigratedAndRewritten)
{
    // An empty list, null and a missing key all count as having no profiles, and each starts the
    // migration.
    const char* oldFiles[] = {
        R"({"profiles": [], "api_endpoint": "https://old", "station_id": "st", "api_key": "k", "api_secret": "s"})",
        R"({"api_endpoint": "https://old", "station_id": "st", "api_key": "k", "api_secret": "s", "profiles": null})",
        R"({"api_endpoint": "https://old", "station_id": "st", "api_key": "k", "api_secret": "s"})",
    };
    for (const char* text : oldFiles) {
        test::writeFile(path, text);
        log::Capture capture;
        auto cfg = LoadConfig(path);
        ASSERT_TRUE(cfg) << text;
        ASSERT_EQ(cfg->Profiles.size(), 1u);
        EXPECT_EQ(cfg->Profiles[0], (ConnectionProfile{"Default", "https://old", "st", "k", "s"}));
        EXPECT_EQ(cfg->ActiveProfile, "Default");
        // The old files name none of these settings, so migration starts from the defaults instead
        // of leaving zeros.
        EXPECT_EQ(cfg->LiquidsoapPort, 8001);
        EXPECT_EQ(cfg->HeartbeatInterval, 30);
        EXPECT_EQ(cfg->LiquidsoapBinary, "liquidsoap");
        EXPECT_EQ(cfg->MediaCacheDir, DefaultConfig().MediaCacheDir);
        EXPECT_EQ(cfg->LogDir, DefaultConfig().LogDir);
        // Comparing the full list of lines also proves that nothing else was logged, such as a
        // warning about the save.
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                       "Migrating config from old format to profile-based format...",
                                       "✓ Config migrated and saved"}));
        // The file on disk already has the new layout, so the next load finds a profile and does
        // not migrate again.
        EXPECT_EQ(test::readFile(path), EncodeConfig(*cfg));
    }
}

TEST_F(ConfigTest, MigrationKeepsOldSettingsAndSurvivesAFailedSave)
{
    test::writeFile(path, R"({"station_id": "st", "liquidsoap_port": 9001, "heartbeat_interval": 5,
                              "liquidsoap_binary": "/opt/ls", "media_cache_dir": "/m"})");
    // Write permission is taken from the folder, not the file, so the old file can still be read
    // while writing its replacement fails.
    ASSERT_EQ(::chmod(home.path().c_str(), 0555), 0);
    bool canWrite = ::access(home.path().c_str(), W_OK) == 0; // root ignores modes
    log::Capture capture;
    // The mode is put back straight after the load and before any assertion, because a failed
    // ASSERT returns at once and would leave a folder that cannot be cleaned up.
    auto cfg = LoadConfig(path);
    ::chmod(home.path().c_str(), 0755);
    // A migration that cannot be saved still yields a usable config; the failure is only logged.
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->LiquidsoapPort, 9001);
    EXPECT_EQ(cfg->HeartbeatInterval, 5);
    EXPECT_EQ(cfg->LiquidsoapBinary, "/opt/ls");
    EXPECT_EQ(cfg->MediaCacheDir, "/m");
    if (!canWrite) {
        EXPECT_TRUE(capture.contains("Warning: Failed to save migrated config: failed to write config file: "));
    }
}

TEST_F(ConfigTest, ValidateReportsTheFirstProblemInOrder)
{
    struct Case {
        std::function<void(Config&)> change;
        std::string error;
    };
    // Two cases clear two fields at once to fix the order: endpoint before station ID, and key
    // before secret. Clearing the list also makes the active name dangle, yet the missing profile
    // is reported first. The last case breaks a profile that is not active, which Validate
    // accepts.
    const Case cases[] = {
        {[](Config& c) { c.Profiles.clear(); }, "at least one profile is required"},
        {[](Config& c) { c.ActiveProfile = "Nope"; }, "active profile not found: Nope"},
        {[](Config& c) { c.Profiles[0].APIEndpoint.clear(); c.Profiles[0].StationID.clear(); }, "API endpoint is required"},
        {[](Config& c) { c.Profiles[0].StationID.clear(); }, "station ID is required"},
        {[](Config& c) { c.Profiles[0].APIKey.clear(); c.Profiles[0].APISecret.clear(); }, "API key is required"},
        {[](Config& c) { c.Profiles[0].APISecret.clear(); }, "API secret is required"},
        {[](Config& c) { c.Profiles.push_back(profile("Other")); c.Profiles[1].APIKey.clear(); }, ""},
    };
    for (const auto& c : cases) {
        Config cfg = DefaultConfig();
        // The default profile has an endpoint but no station ID or credentials, so it would fail
        // by itself and hide the change under test.
        cfg.Profiles[0] = profile("Default");
        c.change(cfg);
        auto r = cfg.Validate();
        // Success is mapped to an empty string, which is how the table marks a config that must
        // pass.
        EXPECT_EQ(r ? std::string() : r.error().message(), c.error);
    }
}

TEST_F(ConfigTest, ProfileOperations)
{
    Config c = DefaultConfig();
    ASSERT_TRUE(c.AddProfile(profile("Studio")));
    EXPECT_EQ(c.AddProfile(profile("Studio")).error().message(), "profile already exists: Studio");
    EXPECT_EQ(c.SetActiveProfile("Nope").error().message(), "profile not found: Nope");
    EXPECT_EQ(c.ActiveProfile, "Default");

    // Duplicates count up past existing copies; a copy of a copy nests.
    ASSERT_TRUE(c.DuplicateProfile("Studio"));
    // The first call made "Studio (Copy)"; this one finds that name taken and makes "Studio (Copy
    // 2)", and the next makes "Studio (Copy 3)".
    ASSERT_TRUE(c.DuplicateProfile("Studio"));
    ASSERT_TRUE(c.DuplicateProfile("Studio"));
    ASSERT_TRUE(c.DuplicateProfile("Studio (Copy)"));
    std::vector<std::string> names;
    for (const auto& p : c.Profiles)
        names.push_back(p.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"Default", "Studio", "Studio (Copy)", "Studio (Copy 2)",
                                                "Studio (Copy 3)", "Studio (Copy) (Copy)"}));
    EXPECT_EQ(c.Profiles[3].APISecret, "secret");
    EXPECT_EQ(c.ActiveProfile, "Default");
    EXPECT_EQ(c.DuplicateProfile("Nope").error().message(), "profile not found: Nope");

    // Renaming the active profile moves the active name; renaming onto an existing name is
    // accepted and name lookups then find the first.
    ASSERT_TRUE(c.UpdateProfile("Default", profile("Main")));
    EXPECT_EQ(c.ActiveProfile, "Main");
    // The names are now Main, Studio, Studio (Copy), Studio and two more copies. Deleting "Studio"
    // removes the one at index 1, so the renamed profile moves from index 3 to 2.
    ASSERT_TRUE(c.UpdateProfile("Studio (Copy 2)", profile("Studio")));
    ASSERT_TRUE(c.DeleteProfile("Studio"));
    EXPECT_EQ(c.Profiles[1].Name, "Studio (Copy)");
    EXPECT_EQ(c.Profiles[2].Name, "Studio");
    EXPECT_EQ(c.UpdateProfile("Nope", profile("X")).error().message(), "profile not found: Nope");

    EXPECT_EQ(c.DeleteProfile("Main").error().message(), "cannot delete active profile");
    EXPECT_EQ(c.DeleteProfile("Nope").error().message(), "profile not found: Nope");
}

// The live input's password: each profile's own, random, kept through the form's edits, never
// the API secret.
TEST_F(ConfigTest, EveryProfileHasALiveInputPasswordOfItsOwn)
{
    Config c = DefaultConfig();
    c.Profiles[0] = profile("Default"); // as an older file or the setup leaves it: none
    ASSERT_TRUE(c.AddProfile(profile("Studio")));
    ASSERT_TRUE(c.DuplicateProfile("Studio"));
    EXPECT_TRUE(c.Profiles[0].HarborPassword.empty());
    // The result tells whether any password was filled in: true here because the first profile had
    // none, false on the second call because nothing is left to do.
    EXPECT_TRUE(EnsureHarborPasswords(c));
    EXPECT_FALSE(EnsureHarborPasswords(c));
    std::set<std::string> seen;
    for (const auto& p : c.Profiles) {
        // 192 bits in 32 characters is 6 bits per character.
        EXPECT_EQ(p.HarborPassword.size(), 32u) << p.Name; // 192 bits
        EXPECT_NE(p.HarborPassword, p.APISecret);
        seen.insert(p.HarborPassword);
    }
    // The set drops equal values, so matching sizes mean no two profiles share a password, not
    // even Studio and its duplicate.
    EXPECT_EQ(seen.size(), c.Profiles.size());

    const std::string kept = c.Profiles[1].HarborPassword;
    // This profile carries an empty password, and UpdateProfile must read that as "keep the stored
    // one", not as a request to clear it.
    ConnectionProfile edited = profile("Studio");
    edited.StationID = "s2";
    ASSERT_TRUE(c.UpdateProfile("Studio", edited));
    EXPECT_EQ(c.Profiles[1].HarborPassword, kept);
    ASSERT_TRUE(SaveConfig(c, path));
    EXPECT_EQ(LoadConfig(path)->Profiles[1].HarborPassword, kept);
}

TEST_F(ConfigTest, DeleteChecksActiveBeforeLast)
{
    Config c = DefaultConfig();
    EXPECT_EQ(c.DeleteProfile("Default").error().message(), "cannot delete active profile");
    // With a single profile, an unknown name is reported as the last profile, because the count is
    // checked before the lookup. ProfileOperations gets "profile not found" for the same name
    // since it has several.
    EXPECT_EQ(c.DeleteProfile("Nope").error().message(), "cannot delete last profile");
    EXPECT_EQ(c.GetActiveProfile()->Name, "Default");
    // ActiveProfile is a plain field, so it can name a profile that does not exist. The lookup
    // then gives null instead of falling back to the first profile, and callers have to check for
    // it.
    c.ActiveProfile = "Gone";
    EXPECT_EQ(c.GetActiveProfile(), nullptr);
}

TEST_F(ConfigTest, EnsureDirectoriesCreatesBothAndNamesTheFailingOne)
{
    Config c = DefaultConfig();
    c.MediaCacheDir = home.file("x/media");
    c.LogDir = home.file("y/logs");
    ASSERT_TRUE(c.EnsureDirectories());
    EXPECT_TRUE(files::exists(c.MediaCacheDir));
    EXPECT_TRUE(files::exists(c.LogDir));

    // A regular file stands where a parent folder is needed, so creation fails even for root. The
    // media folder already exists and must pass again for the error to name the log folder.
    test::writeFile(home.file("file"), "");
    c.LogDir = home.file("file/logs");
    auto r = c.EnsureDirectories();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to create directory " + c.LogDir + ": "));
}

TEST_F(ConfigTest, SharedConfigGuardsEveryAccess)
{
    SharedConfig shared;
    std::vector<std::thread> threads;
    // Four threads add 200 profiles each, and with the default one that makes 801. Names combine
    // thread and step, so none is refused as a duplicate and a lower total means a lost update. t
    // is captured by value because the loop goes on changing it.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                shared.modify([&](Config& c) { (void)c.AddProfile(profile(fmt::format("p{}-{}", t, i))); });
                // Reading the last name while another thread grows the list would touch freed
                // memory if read and modify did not exclude each other.
                shared.read([](const Config& c) { return c.Profiles.back().Name.size(); });
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(shared.snapshot().Profiles.size(), 801u);
}

// A save killed at any moment leaves the old or the new file, never a broken one.
TEST_F(ConfigTest, InterruptedSaveLeavesOldOrNewFile)
{
    Config a = DefaultConfig();
    Config b = DefaultConfig();
    // The second config is made far larger than the first, so a truncated or mixed file matches
    // neither text.
    for (int i = 0; i < 300; ++i)
        (void)b.AddProfile(profile(fmt::format("profile-{}", i)));
    ASSERT_TRUE(SaveConfig(a, path));
    const std::string textA = EncodeConfig(a), textB = EncodeConfig(b);

    // The delay runs from 2000 to just under 17000 microseconds and changes each round (2000,
    // 2997, 3994 and so on), so the kill lands at different points of a save.
    for (int round = 0; round < 40; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child loops until it is killed and so never returns into the test framework. It
            // alternates the two configs, starting with the large one.
            for (int i = 0;; ++i)
                (void)SaveConfig(i % 2 ? a : b, path);
        }
        ::usleep(static_cast<useconds_t>(2000 + (round * 997) % 15000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child has been reaped by now, so nothing is still writing while the file is read.
        std::string now = test::readFile(path);
        ASSERT_TRUE(now == textA || now == textB) << "round " << round << ": " << now.size() << " bytes";
        ASSERT_TRUE(LoadConfig(path));
    }
}

} // namespace
} // namespace orvek::config
