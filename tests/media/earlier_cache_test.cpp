/*
 * Checks moving an earlier media cache into a new folder, both within one file system and, where
 * possible, across two, since the second case needs a copy instead of a rename. Each test fills
 * real temporary folders, calls moveEarlierCache and compares its count with what is left on disk.
 * A stopped move must be resumable by calling it again with the same folders.
 */
#include "media/earlier_cache.h"

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvek::media {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Sorted because directory iteration has no defined order, while ElementsAre compares position by
// position.
std::vector<std::string> names(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A temporary folder on another file system than TMPDIR, where one is at hand: moving there is a
// copy, not a rename.
std::string otherFileSystem()
{
    struct stat shm {}, tmp {};
    const char* tmpdir = std::getenv("TMPDIR");
    // Equal device numbers mean a plain rename would work, which the first target already covers.
    // The empty result, also given when /dev/shm is missing or not writable, makes the test run
    // with one target only.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(tmpdir ? tmpdir : "/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev ||
        ::access("/dev/shm", W_OK) != 0)
        return "";
    return "/dev/shm";
}

TEST(EarlierCacheTest, EveryFileMovesOnceAndTheNewFolderWins)
{
    test::TempDir sameFileSystem;
    std::vector<std::string> targets{sameFileSystem.path()};
    std::string other = otherFileSystem();
    if (!other.empty()) {
        other += "/orvek-earlier-XXXXXX";
        // mkdtemp replaces the six X characters in the string's own buffer, so the variable holds
        // the real folder name afterwards.
        ASSERT_TRUE(::mkdtemp(other.data()));
        targets.push_back(other);
    }
    for (const std::string& base : targets) {
        test::TempDir from;
        const std::string to = base + "/station";
        test::writeFile(from.path() + "/a.mp3", "aaa");
        // This name exists on both sides with different content, which shows which copy wins. The
        // partial download below must not reach the new folder at all.
        test::writeFile(from.path() + "/b.mp3", "old b");
        test::writeFile(from.path() + "/c.mp3.tmp", "partial");
        fs::create_directories(to);
        test::writeFile(to + "/b.mp3", "new b");
        // An unusual mode shows whether permissions travel with the file; a copy that creates a
        // new file would not keep 0640 by itself.
        ASSERT_EQ(::chmod((from.path() + "/a.mp3").c_str(), 0640), 0);

        auto moved = moveEarlierCache(from.path(), to, {});
        ASSERT_TRUE(moved) << moved.error().message();
        // Only a.mp3 counts as moved: b.mp3 was already there and the partial file is dropped.
        EXPECT_EQ(*moved, 1) << base;
        EXPECT_THAT(names(to), ElementsAre("a.mp3", "b.mp3")) << base;
        EXPECT_EQ(test::readFile(to + "/a.mp3"), "aaa");
        EXPECT_EQ(test::readFile(to + "/b.mp3"), "new b");
        EXPECT_EQ(fs::status(to + "/a.mp3").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_FALSE(fs::exists(from.path())) << "the emptied earlier folder goes";
    }
    if (!other.empty())
        fs::remove_all(other);
}

TEST(EarlierCacheTest, AStoppedMoveLeavesEveryFileWholeAndGoesOnNextTime)
{
    test::TempDir from, to;
    for (const char* name : {"a.mp3", "b.mp3"})
        test::writeFile(from.path() + "/" + name, name);
    std::stop_source stop;
    // Stopping before the call makes the outcome exact: zero files moved and both still in the old
    // folder, with no dependence on timing.
    stop.request_stop();
    auto none = moveEarlierCache(from.path(), to.path(), stop.get_token());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0);
    EXPECT_THAT(names(from.path()), ElementsAre("a.mp3", "b.mp3"));

    // A default stop token can never be stopped, so this call runs to the end and picks up both
    // files left by the first.
    auto rest = moveEarlierCache(from.path(), to.path(), {});
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, 2);
    EXPECT_EQ(test::readFile(to.path() + "/b.mp3"), "b.mp3");
    // Nothing left to move: a missing earlier folder is no error.
    auto again = moveEarlierCache(from.path(), to.path(), {});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);
}

} // namespace
} // namespace orvek::media
