/*
 * Checks how playlists fetched from a station back end become M3U text and files. The M3U tests
 * call buildM3U directly with a lambda that decides which paths are missing, so they touch neither
 * disk nor network. The PlaylistTest cases run a PlaylistManager against a FakeStation and a
 * temporary folder: a test sets the station's reply, puts media files on disk, calls the manager,
 * then reads back the file, the returned error and the captured log lines. Replies stay in force
 * until replaced, so a test that sets an error status must set 200 again before it expects
 * success.
 */
#include "media/playlist.h"

#include <filesystem>
#include <thread>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logger.h"
#include "fake_station.h"
#include "media/m3u.h"
#include "support/temp_dir.h"

namespace orvek::media {
namespace {

using nlohmann::json;
using test::FakeStation;
using test::kStation;
using test::kToken;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Splits on newlines and keeps blank lines in the middle, but a final newline adds no empty last
// element: "a\n\nb\n" gives "a", "", "b". When no newline is left, nl - start is a huge count that
// substr clamps to the end of the text.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

// Builds one track object as the back end would send it. The ids derive from the file name, so two
// entries for the same file also share their ids. The duration is fixed at 180, which exact-text
// checks rely on.
json entry(const std::string& filename, int weight = 0, int position = 0)
{
    return {{"id", "pt-" + filename}, {"track_id", "t-" + filename}, {"filename", filename},
            {"weight", weight},       {"position", position},        {"title", "T " + filename},
            {"artist", "A"},          {"duration_seconds", 180},     {"storage_url", "https://cdn/x"}};
}

// The path lines of an M3U text, in order.
std::vector<std::string> paths(const std::string& text)
{
    // Keeps just the last path component, so "/m/a.mp3" and "/elsewhere/a.mp3" look the same here.
    // A test that cares about the folder has to compare the full line as well.
    std::vector<std::string> out;
    for (const auto& line : linesOf(text))
        if (!line.empty() && line[0] != '#')
            out.push_back(fs::path(line).filename().string());
    return out;
}

TEST(M3U, EntryDefaultsAndExactText)
{
    Playlist p{.ID = "p1", .Name = "Morning", .RotationMode = "sequential"};
    p.Tracks = {
        PlaylistTrack{.Filename = "bare.mp3"},
        PlaylistTrack{.Filename = "full.mp3", .Title = "Song", .Artist = "Band", .Duration = 215},
        PlaylistTrack{.Filename = "gone.mp3", .Title = "Gone"},
        PlaylistTrack{.Filename = "neg.mp3", .Title = "T", .Artist = "A", .Duration = -5},
    };
    // Records what the visitor is told about the tracks, including those that produce no text.
    std::vector<std::pair<std::string, EntryState>> seen;
    auto m3u = buildM3U(
        p, "/media/st", [](const std::string& path) { return path.ends_with("gone.mp3"); },
        [&](const PlaylistTrack& t, const std::string&, EntryState s) { seen.emplace_back(t.Filename, s); });
    // The four tracks cover the fallbacks: an empty title becomes the file name, an empty artist
    // becomes "Unknown Artist", and a duration of 0 becomes -1. A negative duration passes through
    // unchanged, and the missing track leaves neither an #EXTINF line nor a path.
    EXPECT_EQ(m3u.text, "#EXTM3U\n"
                        "#PLAYLIST:Morning\n"
                        "#EXTINF:-1,Unknown Artist - bare.mp3\n"
                        "/media/st/bare.mp3\n"
                        "#EXTINF:215,Band - Song\n"
                        "/media/st/full.mp3\n"
                        "#EXTINF:-5,A - T\n"
                        "/media/st/neg.mp3\n");
    EXPECT_EQ(m3u.entries, 3);
    // The visitor hears of all four tracks although three were written, so callers can count or
    // log the missing one.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2], std::make_pair(std::string("gone.mp3"), EntryState::Missing));
}

TEST(M3U, WeightsRepeatOnlyInWeightedMode)
{
    struct Case {
        const char* mode;
        std::vector<int> reps;
    };
    // Repeats expected for the weights 0, 3, 25 and -4. Weighted mode raises 0 and -4 to 1 and
    // caps 25 at 10, giving 1 + 3 + 10 + 1 = 15 entries. The mode is matched with case, so
    // "Weighted" acts like any other mode and writes each track once.
    const Case cases[] = {
        {"weighted", {1, 3, 10, 1}},
        {"Weighted", {1, 1, 1, 1}},
        {"shuffle", {1, 1, 1, 1}},
        {"", {1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        Playlist p{.ID = "p", .Name = "W", .RotationMode = c.mode};
        p.Tracks = {PlaylistTrack{.Weight = 0, .Filename = "zero.mp3"}, PlaylistTrack{.Weight = 3, .Filename = "three.mp3"},
                    PlaylistTrack{.Weight = 25, .Filename = "many.mp3"}, PlaylistTrack{.Weight = -4, .Filename = "neg.mp3"}};
        auto m3u = buildM3U(p, "/m", [](const std::string&) { return false; });
        // The expected list places the copies of a track next to each other, so this also fixes
        // that repeats are adjacent and not spread through the playlist.
        std::vector<std::string> want;
        const char* names[] = {"zero.mp3", "three.mp3", "many.mp3", "neg.mp3"};
        for (size_t i = 0; i < 4; ++i)
            want.insert(want.end(), static_cast<size_t>(c.reps[i]), names[i]);
        EXPECT_EQ(paths(m3u.text), want) << c.mode;
        // The entry count includes repeats: 15 in weighted mode and 4 in the others, for the same
        // four tracks.
        EXPECT_EQ(m3u.entries, static_cast<int>(want.size())) << c.mode;
    }
    EXPECT_EQ(clampWeight(10), 10);
    EXPECT_EQ(clampWeight(11), 10);
    EXPECT_EQ(clampWeight(1), 1);
}

TEST(M3U, BackEndTextCannotAddLines)
{
    Playlist p{.ID = "p", .Name = "Evil\n/etc/passwd", .RotationMode = "weighted"};
    // Line breaks in a title or artist are turned into spaces, since that text is only for
    // display. A file name with a separator or line break drops the whole track instead, because
    // an altered name would point at a different file.
    p.Tracks = {PlaylistTrack{.Weight = 2, .Filename = "ok.mp3", .Title = "a\nb", .Artist = "c\rd"},
                PlaylistTrack{.Filename = "../../etc/passwd"}, PlaylistTrack{.Filename = "/etc/passwd"},
                PlaylistTrack{.Filename = "x\n/etc/passwd"}};
    int unsafe = 0;
    auto m3u = buildM3U(p, "/m", [](const std::string&) { return false; },
                        [&](const PlaylistTrack&, const std::string& path, EntryState s) {
                            if (s == EntryState::Unsafe) {
                                ++unsafe;
                                // An unsafe track is reported without a path, so visitor code must
                                // take the name from the track itself.
                                EXPECT_TRUE(path.empty());
                            }
                        });
    // Weight 2 repeats the #EXTINF line together with its path, which keeps each path under its
    // own description.
    EXPECT_EQ(m3u.text, "#EXTM3U\n#PLAYLIST:Evil /etc/passwd\n"
                        "#EXTINF:-1,c d - a b\n/m/ok.mp3\n#EXTINF:-1,c d - a b\n/m/ok.mp3\n");
    EXPECT_EQ(unsafe, 3);
}

// Gives each test its own folder, station and log capture. Members are built in declaration order,
// and both home and mediaDir are built from tmp, so tmp has to stay first. HOME points into tmp
// before any manager exists, which keeps the playlist folder out of the real home directory.
class PlaylistTest : public ::testing::Test {
protected:
    PlaylistTest() : home("HOME", tmp.path())
    {
        fs::create_directories(mediaDir);
        engineFile = tmp.file("playlist.m3u");
    }

    // Returns a new manager on each call, so nothing carries over between two calls except what is
    // on disk or in the station.
    PlaylistManager manager() const { return PlaylistManager(station.url(), kToken, kStation, mediaDir); }
    // Creates small files whose content is their own name. The manager needs them to exist, not to
    // be playable audio.
    void onDisk(std::initializer_list<const char*> names)
    {
        for (const char* n : names)
            test::writeFile(mediaDir + "/" + n, n);
    }

    test::TempDir tmp;
    test::ScopedEnv home;
    std::string mediaDir = tmp.path() + "/media/" + kStation;
    std::string engineFile;
    FakeStation station;
    log::Capture logs;
};

TEST_F(PlaylistTest, ConstructorMakesPlaylistFolder)
{
    auto m = manager();
    std::string want = tmp.path() + "/.orvek-streamer/playlists/" + kStation;
    EXPECT_EQ(m.GetPlaylistDir(), want);
    EXPECT_TRUE(fs::is_directory(want));
}

TEST_F(PlaylistTest, UpdateWritesTracksOnDiskInReplyOrder)
{
    onDisk({"a.mp3", "b.mp3", "c.mp3"});
    // The position values disagree with the array order on purpose: b.mp3 has position 0 but comes
    // last. Sorting by position would move it to the front and fail the check below.
    station.setPlaylist("p9", {{"id", "p9"},
                               {"name", "Drive"},
                               {"rotation_mode", "weighted"},
                               {"tracks", json::array({entry("c.mp3", 2, 1), entry("missing.mp3", 1, 2),
                                                       entry("a.mp3", 1, 3), entry("b.mp3", 0, 0)})}});
    ::umask(022);
    ASSERT_TRUE(manager().UpdateLiquidsoapPlaylist(engineFile, "p9"));
    std::string text = test::readFile(engineFile);
    // c.mp3 has weight 2 and appears twice, missing.mp3 is left out, and b.mp3 with weight 0 still
    // appears once. The log line counts these four entries with the repeat, not the three files.
    EXPECT_EQ(paths(text), (std::vector<std::string>{"c.mp3", "c.mp3", "a.mp3", "b.mp3"}));
    // Index 3 is the first path, after #EXTM3U, #PLAYLIST and the first #EXTINF. It checks the
    // full folder, which paths() strips.
    EXPECT_EQ(linesOf(text)[3], mediaDir + "/c.mp3");
    EXPECT_EQ(station.count(std::string("playlist:p9?") + kStation), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(engineFile.c_str(), &st), 0);
    // The umask set above makes this comparison independent of the shell that started the tests.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // One line for the write, the track left out counted.
    EXPECT_THAT(logs.lines(), ::testing::ElementsAre("✓ Updated Liquidsoap playlist: Drive (4 tracks; 1 not in the media "
                                                     "folder yet)"));
}

TEST_F(PlaylistTest, EngineFileIsRewrittenInPlace)
{
    onDisk({"a.mp3"});
    // If the rewrite did not truncate, the tail of these 5000 characters would remain after the
    // new text and the exact comparison below would fail.
    test::writeFile(engineFile, std::string(5000, '#')); // longer than the new text
    struct stat before {};
    ASSERT_EQ(::stat(engineFile.c_str(), &before), 0);
    station.setPlaylist("p1", {{"id", "p1"}, {"name", "One"}, {"tracks", json::array({entry("a.mp3")})}});
    ASSERT_TRUE(manager().UpdateLiquidsoapPlaylist(engineFile, "p1"));
    struct stat after {};
    ASSERT_EQ(::stat(engineFile.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino); // the engine's watch follows this inode
    EXPECT_EQ(test::readFile(engineFile),
              "#EXTM3U\n#PLAYLIST:One\n#EXTINF:180,A - T a.mp3\n" + mediaDir + "/a.mp3\n");
    // Makes sure the folder has entries, since the loop below would pass without checking anything
    // on an empty one.
    EXPECT_THAT(fs::directory_iterator(tmp.path()) == fs::directory_iterator(), false);
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_FALSE(e.path().string().find(".tmp") != std::string::npos) << e.path();
}

TEST_F(PlaylistTest, NothingOnDiskLeavesOnlyTheHeader)
{
    test::writeFile(engineFile, "old content\n");
    station.setPlaylist("p1", {{"id", "p1"}, {"name", "Empty Yet"},
                               {"tracks", json::array({entry("x.mp3", 5), entry("y.mp3")})}});
    auto r = manager().UpdateLiquidsoapPlaylist(engineFile, "p1");
    // The call reports failure even though it has rewritten the file, so an error from it does not
    // mean that the old content is still there. Compare the next test, where the failure comes
    // before writing.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no tracks written to playlist (tracks may not be synced yet)");
    EXPECT_EQ(test::readFile(engineFile), "#EXTM3U\n#PLAYLIST:Empty Yet\n");
}

TEST_F(PlaylistTest, FailuresBeforeWritingLeaveTheFileAlone)
{
    test::writeFile(engineFile, "previous\n");
    station.setPlaylistStatus(500, "db down");
    auto r = manager().UpdateLiquidsoapPlaylist(engineFile, "p1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to fetch playlist: API returned status 500: db down");
    EXPECT_EQ(test::readFile(engineFile), "previous\n");

    // Clears the error status so that the next failure comes from decoding the reply and not from
    // the HTTP status.
    station.setPlaylistStatus(200, "");
    station.setPlaylist("p1", {{"id", "p1"}, {"tracks", "nope"}});
    r = manager().UpdateLiquidsoapPlaylist(engineFile, "p1");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("failed to fetch playlist: field \"data\": field \"tracks\": expected an array, got a string"));
    EXPECT_EQ(test::readFile(engineFile), "previous\n");

    // With a usable track on disk and a valid reply, opening the target is the one step left to
    // fail. The update does not create missing parent folders.
    onDisk({"a.mp3"});
    station.setPlaylist("p1", {{"id", "p1"}, {"tracks", json::array({entry("a.mp3")})}});
    r = manager().UpdateLiquidsoapPlaylist(tmp.path() + "/no/such/dir/playlist.m3u", "p1");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("failed to create playlist file: open "));
}

// Names and error bodies from the back end cannot start log lines of their own or show the token.
TEST_F(PlaylistTest, BackEndTextStaysOnItsLine)
{
    // Starts with a real newline followed by text shaped like a log prefix, so printing it raw
    // would produce a convincing extra line.
    const std::string forged = "\n2025/03/07 09:15:02 sync.cpp:1: ✓ forged";
    station.setPlaylistStatus(500, "db down" + forged + " " + kToken);
    auto r = manager().UpdateLiquidsoapPlaylist(engineFile, "p1");
    ASSERT_FALSE(r);
    // In messages the newline is shown as a visible backslash and n, and the token is replaced.
    // This differs from the M3U text, where line breaks become spaces.
    EXPECT_EQ(r.error().message(),
              "failed to fetch playlist: API returned status 500: db down\\n2025/03/07 09:15:02 sync.cpp:1: ✓ forged "
              "[REDACTED]");

    onDisk({"a.mp3"});
    station.setPlaylistStatus(200, "");
    // The list entry carries no name. The name in the log therefore has to come from the second
    // fetch, which returns the playlist with its tracks.
    station.setPlaylists(json::array({{{"id", "p1"}}}));
    station.setPlaylist("p1", {{"id", "p1"}, {"name", "Drive" + forged}, {"rotation_mode", "weighted\r"},
                               {"tracks", json::array({entry("a.mp3")})}});
    // The two calls log through different messages, so both are needed to cover the escaping of
    // the name and of the mode.
    ASSERT_TRUE(manager().UpdateLiquidsoapPlaylist(engineFile, "p1"));
    ASSERT_TRUE(manager().GetDefaultPlaylist());
    const std::string shown = "Drive\\n2025/03/07 09:15:02 sync.cpp:1: ✓ forged";
    EXPECT_TRUE(logs.contains("✓ Updated Liquidsoap playlist: " + shown + " (1 tracks)"));
    EXPECT_TRUE(logs.contains("Generated M3U playlist: " + shown + " (1 tracks, mode=weighted\\r)"));
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
}

TEST_F(PlaylistTest, DefaultPlaylistIsTheFirstOne)
{
    auto none = manager().GetDefaultPlaylist();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no playlists found");

    onDisk({"a.mp3"});
    // Both playlists are listed, but details are set up for the first alone, as the default is
    // picked by list order.
    station.setPlaylists(json::array({{{"id", "first"}, {"name", "First"}}, {{"id", "second"}, {"name", "Second"}}}));
    station.setPlaylist("first", {{"id", "first"}, {"name", "First"}, {"rotation_mode", "sequential"},
                                  {"tracks", json::array({entry("a.mp3"), entry("b.mp3")})}});
    auto m = manager();
    auto path = m.GetDefaultPlaylist();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, m.GetPlaylistDir() + "/first.m3u");
    // The file has one entry while the log line below says 2 tracks: this message counts the
    // tracks in the playlist, unlike the one for the engine file, which counts written entries.
    EXPECT_EQ(paths(test::readFile(*path)), std::vector<std::string>{"a.mp3"});
    EXPECT_TRUE(logs.contains("Warning: Track file not found locally: b.mp3"));
    EXPECT_TRUE(logs.contains("Generated M3U playlist: First (2 tracks, mode=sequential)"));
    EXPECT_EQ(station.count("playlist:second?st1"), 0u);

    auto lists = m.FetchPlaylists();
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->size(), 2u);
    EXPECT_EQ((*lists)[1].Name, "Second");
}

// With a keeping folder, what was fetched last is there for a start without the back end: a
// failed fetch keeps the earlier copy, an ID that is no plain name is never kept, and a copy
// that cannot be decoded is refused with one warning.
TEST_F(PlaylistTest, FetchedPlaylistsAreKept)
{
    const std::string keptDir = tmp.path() + "/kept";
    // The fixture's manager() sets no keeping folder, so this test builds its own.
    PlaylistManager m(station.url(), kToken, kStation, mediaDir, {.keptDir = keptDir});
    EXPECT_EQ(m.KeptPlaylists().error().message(), "no copy kept");

    station.setPlaylists(json::array({{{"id", "first"}, {"name", "First"}}}));
    station.setPlaylist("first", {{"id", "first"}, {"name", "First"}, {"tracks", json::array({entry("a.mp3")})}});
    ASSERT_TRUE(m.FetchPlaylists());
    auto fetched = m.FetchPlaylistWithTracks("first");
    ASSERT_TRUE(fetched);
    // The status applies to the list and to single playlists alike, so both fetches below fail
    // after a good copy of each was kept.
    station.setPlaylistStatus(500, "db down");
    ASSERT_FALSE(m.FetchPlaylistWithTracks("first"));
    ASSERT_FALSE(m.FetchPlaylists());

    auto list = m.KeptPlaylists();
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().ID, "first");
    auto kept = m.KeptPlaylistWithTracks("first");
    ASSERT_TRUE(kept) << kept.error().message();
    // Compares the whole playlist, tracks included, so a field lost when saving or reading the
    // copy would show up here.
    EXPECT_EQ(*kept, *fetched);

    station.setPlaylistStatus(200, "");
    for (const char* id : {"../first", "a/b"}) {
        // The station does serve these ids, so a missing copy is due to the id and not to a failed
        // fetch. The fetch result is ignored because only the keeping matters.
        station.setPlaylist(id, {{"id", id}, {"tracks", json::array()}});
        (void)m.FetchPlaylistWithTracks(id);
        EXPECT_FALSE(m.KeptPlaylistWithTracks(id)) << id;
    }
    // Searches from the root of the temporary folder, because a copy written through "../first" or
    // "a/b" would land outside the keeping folder itself.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
        if (e.is_regular_file() && e.path().extension() == ".json") {
            EXPECT_EQ(e.path().parent_path(), keptDir) << e.path();
        }
    }

    // Overwrites the good copy with valid JSON of the wrong shape, a number where the tracks array
    // belongs, so decoding fails rather than parsing.
    test::writeFile(keptDir + "/playlist-first.json", R"({"data": {"tracks": 5}})");
    // Earlier steps have logged too. Clearing here lets the count below cover the refused copy
    // alone.
    logs.clear();
    auto corrupt = m.KeptPlaylistWithTracks("first");
    ASSERT_FALSE(corrupt);
    EXPECT_THAT(corrupt.error().message(), HasSubstr("is unusable: "));
    EXPECT_EQ(logs.lines().size(), 1u) << logs.text();
    EXPECT_THAT(logs.text(), HasSubstr("Warning: Ignoring the kept playlist copy " + keptDir + "/playlist-first.json"));
}

TEST_F(PlaylistTest, GenerateM3URefusesPlaylistIdsThatLeaveTheFolder)
{
    auto m = manager();
    // The id becomes the file name, as in "first.m3u", so a separator would move the file
    // elsewhere and an empty id would leave no name.
    for (const char* id : {"../../outside", "a/b", ""}) {
        auto r = m.GenerateM3U(Playlist{.ID = id, .Name = "x"});
        ASSERT_FALSE(r) << id;
        EXPECT_THAT(r.error().message(), HasSubstr("failed to create M3U file: invalid playlist ID"));
    }
    auto empty = m.GenerateM3U(Playlist{.ID = "e", .Name = "Nothing"}); // no entries is fine here
    ASSERT_TRUE(empty);
    EXPECT_EQ(test::readFile(*empty), "#EXTM3U\n#PLAYLIST:Nothing\n");
}

TEST_F(PlaylistTest, UnsafeFilenamesAreSkippedEvenWhenTheTargetExists)
{
    onDisk({"a.mp3"});
    // Sits one level above the station folder, exactly where "../secret.mp3" leads, so the track
    // cannot be skipped merely for being absent.
    test::writeFile(tmp.path() + "/media/secret.mp3", "outside the station folder");
    station.setPlaylist("p1", {{"id", "p1"}, {"name", "N"},
                               {"tracks", json::array({entry("../secret.mp3"), entry(mediaDir + "/a.mp3"),
                                                       entry("a.mp3")})}});
    ASSERT_TRUE(manager().UpdateLiquidsoapPlaylist(engineFile, "p1"));
    // The absolute path names a file that exists inside the station folder and is still refused.
    // Had it been accepted, "a.mp3" would appear twice here.
    EXPECT_EQ(paths(test::readFile(engineFile)), std::vector<std::string>{"a.mp3"});
    EXPECT_TRUE(logs.contains("[Playlist] ✗ Skipped: unsafe file name \"../secret.mp3\""));
}

TEST_F(PlaylistTest, ConcurrentRewritesNeverInterleave)
{
    onDisk({"a.mp3", "b.mp3"});
    json many = json::array();
    // Two hundred entries for one file make the long text far larger than the short one, so
    // leftovers or mixed writes are easy to detect. Duplicate tracks are kept as separate entries.
    for (int i = 0; i < 200; ++i)
        many.push_back(entry("a.mp3"));
    station.setPlaylist("long", {{"id", "long"}, {"name", "Long"}, {"tracks", many}});
    station.setPlaylist("short", {{"id", "short"}, {"name", "Short"}, {"tracks", json::array({entry("b.mp3")})}});
    auto m = manager();
    std::vector<std::thread> threads;
    // Four threads share one manager and make 60 rewrites in total. For any given i, two threads
    // write the long playlist and two the short one. t is captured by value because the loop
    // changes it while threads run.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i)
                EXPECT_TRUE(m.UpdateLiquidsoapPlaylist(engineFile, (t + i) % 2 ? "long" : "short"));
        });
    for (auto& th : threads)
        th.join();
    // Read after all threads have joined, so this checks the final content, whichever write came
    // last.
    std::string text = test::readFile(engineFile);
    auto p = paths(text);
    // Header and entries must belong to the same playlist. A short header followed by long
    // entries, or a long one with fewer than 200, matches neither case.
    bool isShort = text.starts_with("#EXTM3U\n#PLAYLIST:Short\n") && p == std::vector<std::string>{"b.mp3"};
    bool isLong = text.starts_with("#EXTM3U\n#PLAYLIST:Long\n") && p.size() == 200;
    EXPECT_TRUE(isShort || isLong) << text.substr(0, 200);
}

} // namespace
} // namespace orvek::media
