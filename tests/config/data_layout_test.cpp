/*
 * Checks the path DataLayout gives for each file and folder under different media and log
 * settings. pathsOf asks one layout for all its paths, using station s1, and expectPaths compares
 * them with the expected set of a table case. HOME is pointed at a temporary directory or taken
 * away before a layout is built, so the expected paths can be written out in full.
 */
#include "config/data_layout.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "config/config.h"
#include "support/no_passwd.h"
#include "support/temp_dir.h"

namespace orvek::config {
namespace {

// pathsOf and the tables fill these fields by position, and all are strings, so a changed order
// would still compile and compare the wrong paths.
struct Paths {
    std::string config, audio, agentLog, engineLog, engine, media, earlierMedia, verified, kept;
};

Paths pathsOf(const DataLayout& l)
{
    return {l.configFile(),         l.audioSettingsFile(),      l.agentLogDir(),
            l.engineLogFile(),      l.engineDir(),              l.stationMedia("s1"),
            l.earlierStationMedia("s1"), l.stationRecord("verified", "s1"), l.stationFolder("offline", "s1")};
}

// Each field has its own non-fatal check, so one run shows every path that is wrong, labelled with
// its case.
void expectPaths(const Paths& got, const Paths& want, const std::string& name)
{
    EXPECT_EQ(got.config, want.config) << name;
    EXPECT_EQ(got.audio, want.audio) << name;
    EXPECT_EQ(got.agentLog, want.agentLog) << name;
    EXPECT_EQ(got.engineLog, want.engineLog) << name;
    EXPECT_EQ(got.engine, want.engine) << name;
    EXPECT_EQ(got.media, want.media) << name;
    EXPECT_EQ(got.earlierMedia, want.earlierMedia) << name;
    EXPECT_EQ(got.verified, want.verified) << name;
    EXPECT_EQ(got.kept, want.kept) << name;
}

// Every path of the data folder, for the configurations an operator can make.
TEST(DataLayoutTest, EveryPathFollowsTheSettingThatNamesIt)
{
    test::TempDir home;
    test::ScopedEnv homeEnv("HOME", home.path());
    const std::string d = home.path() + "/.orvek-streamer";
    struct Case {
        std::string name, mediaCache, logDir;
        Paths want;
    };
    // The earlier media folder is empty unless the cache has really moved. The trailing slash case
    // guards this: compared as plain text, the default folder would look like a different one. The
    // engine folder follows the cache's parent, so /srv/big/cache gives /srv/big/liquidsoap.
    const Case cases[] = {
        {"defaults", d + "/media", d + "/logs",
         {d + "/config.json", d + "/audio-settings.json", d + "/logs", d + "/logs/liquidsoap.log", d + "/liquidsoap",
          d + "/media/s1", "", d + "/verified/s1.json", d + "/offline/s1"}},
        // Empty settings (an old or hand-written file) are the defaults, never the working folder.
        {"empty settings", "", "",
         {d + "/config.json", d + "/audio-settings.json", d + "/logs", d + "/logs/liquidsoap.log", d + "/liquidsoap",
          d + "/media/s1", "", d + "/verified/s1.json", d + "/offline/s1"}},
        // The media cache moves the station's media; the engine folder stays beside it; the
        // earlier folder is where the media was found before.
        {"media on a larger disk", "/srv/big/cache", d + "/logs",
         {d + "/config.json", d + "/audio-settings.json", d + "/logs", d + "/logs/liquidsoap.log",
          "/srv/big/liquidsoap", "/srv/big/cache/s1", d + "/media/s1", d + "/verified/s1.json", d + "/offline/s1"}},
        // The log folder moves the engine's log only; the agent's own opens before the config.
        {"engine log elsewhere", d + "/media", "/var/log/orvek",
         {d + "/config.json", d + "/audio-settings.json", d + "/logs", "/var/log/orvek/liquidsoap.log",
          d + "/liquidsoap", d + "/media/s1", "", d + "/verified/s1.json", d + "/offline/s1"}},
        {"trailing slash is the same folder", d + "/media/", d + "/logs",
         {d + "/config.json", d + "/audio-settings.json", d + "/logs", d + "/logs/liquidsoap.log", d + "/liquidsoap",
          d + "/media/s1", "", d + "/verified/s1.json", d + "/offline/s1"}},
    };
    for (const Case& c : cases) {
        Config cfg = DefaultConfig();
        cfg.MediaCacheDir = c.mediaCache;
        cfg.LogDir = c.logDir;
        expectPaths(pathsOf(DataLayout(cfg)), c.want, c.name);
    }
    // A layout built without a config must agree with one built from the defaults, because code
    // that runs before the config is loaded uses the same files.
    expectPaths(pathsOf(DataLayout()), pathsOf(DataLayout(DefaultConfig())), "no config");
    EXPECT_EQ(GetDefaultConfigPath(), d + "/config.json");
}

TEST(DataLayoutTest, UnknownHomeUsesOneStandInForEveryPath)
{
    test::ScopedEnv noHome("HOME", std::nullopt);
    test::NoPasswdEntry noEntry;
    ASSERT_FALSE(files::homeDir());
    const std::string d = "/tmp/.orvek-streamer";
    expectPaths(pathsOf(DataLayout(DefaultConfig())),
                {d + "/config.json", d + "/audio-settings.json", d + "/logs", d + "/logs/liquidsoap.log",
                 d + "/liquidsoap", d + "/media/s1", "", d + "/verified/s1.json", d + "/offline/s1"},
                "unknown home");
}

TEST(DataLayoutTest, AStationIdThatIsNoPlainNameHasNoEarlierFolderToEmpty)
{
    Config cfg = DefaultConfig();
    // With the cache moved, an ordinary id would have an earlier folder, so the empty result comes
    // from the id alone. Joined to the media folder, ".." would name the data folder itself, and
    // "" or "." the folder of all stations.
    cfg.MediaCacheDir = "/srv/big";
    for (const char* id : {"..", "", "a/b", "."})
        EXPECT_EQ(DataLayout(cfg).earlierStationMedia(id), "") << id;
}

} // namespace
} // namespace orvek::config
