// One sync pass and one playlist rewrite against the local development back end: its real
// routes, token check, envelope, checksums and download addresses.
#include <filesystem>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "media/playlist.h"
#include "media/media_sync.h"
#include "support/devstation.h"
#include "support/temp_dir.h"

namespace orvek::media {
namespace {

// Runs in order against one server: a first sync fills an empty media folder, a second finds
// nothing to do, the playlist is written from the files now on disk, and a wrong token is refused.
TEST(MediaAgainstDevStation, SyncsTheLibraryAndWritesTheDefaultPlaylist)
{
    test::TempDir dir;
    // Paths resolved from HOME land in the temporary folder while this object lives, so it must
    // exist before the sync service is built.
    test::ScopedEnv home("HOME", dir.path() + "/home");
    test::StationOptions station;
    test::DevStation ds(test::writeStation(dir.path() + "/station", station));
    const std::string token = ds.token();
    log::Capture logs;

    SyncService sync(ds.baseUrl(), token, station.stationId);
    int ready = 0;
    sync.SetOnFirstTrackReady([&] { ++ready; });
    ASSERT_TRUE(sync.Start());
    sync.Stop();
    // One call is expected for the whole first pass, however many files the station has. The
    // counter is read only after Stop.
    EXPECT_EQ(ready, 1);
    for (const auto& [name, content] : station.mediaFiles)
        EXPECT_EQ(test::readFile(sync.GetMediaDir() + "/" + name), content) << name;
    auto local = sync.GetLocalTracks();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->size(), station.mediaFiles.size());

    // Clearing the log first means the message found below can only come from the second pass.
    logs.clear();
    ASSERT_TRUE(sync.Sync()); // checksums agree with the back end's: nothing fetched again
    EXPECT_TRUE(logs.contains("✓ All tracks up to date"));

    PlaylistManager playlists(ds.baseUrl(), token, station.stationId, sync.GetMediaDir());
    auto all = playlists.FetchPlaylists();
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_FALSE(all->empty());
    const std::string engineFile = dir.path() + "/playlist.m3u";
    ASSERT_TRUE(playlists.UpdateLiquidsoapPlaylist(engineFile, all->front().ID));
    std::string text = test::readFile(engineFile);
    // The newlines on both sides require the path to fill a whole line and to have a line before
    // it, so a longer path that merely contains it does not match.
    for (const auto& [name, content] : station.mediaFiles)
        EXPECT_NE(text.find("\n" + sync.GetMediaDir() + "/" + name + "\n"), std::string::npos) << text;

    // Address and station are the same as before, so the 401 can only come from the token.
    SyncService stranger(ds.baseUrl(), "not-a-token", station.stationId);
    auto refused = stranger.Sync();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("failed to fetch track list: API returned status 401: "))
        << refused.error().message();
}

} // namespace
} // namespace orvek::media
