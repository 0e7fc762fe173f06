// A show's recording: its playing time read from the MP3 frames, its name, ".part" until
// finished, and a full disk that ends the recording but not the writer.
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <tuple>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/recording.h"
#include "common/files.h"
#include "common/logger.h"
#include "support/logs.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/tone.h"

namespace orvek::audio {
namespace {

using namespace std::chrono_literals;

TEST(Mp3ClockTest, CountsThePlayingTimeInPiecesOfAnySize)
{
    test::TempDir dir;
    const std::string path = dir.file("tone.mp3");
    ASSERT_TRUE(test::makeTone(path, 440, 3));
    const std::string bytes = files::readFile(path).value();
    ASSERT_EQ(bytes.compare(0, 3, "ID3"), 0); // ffmpeg's tag comes first and is not audio

    Mp3Clock whole;
    whole.feed(bytes);
    EXPECT_NEAR(static_cast<double>(whole.length().count()), 3000, 60);
    for (size_t piece : {1, 3, 7, 417, 16384}) {
        SCOPED_TRACE(piece);
        Mp3Clock clock;
        for (size_t at = 0; at < bytes.size(); at += piece)
            clock.feed(std::string_view(bytes).substr(at, piece));
        EXPECT_EQ(clock.frames(), whole.frames());
        EXPECT_EQ(clock.length(), whole.length());
    }
    // Joined in the middle of a frame (a stream sent again): in step again with the next one.
    Mp3Clock late;
    late.feed(std::string_view(bytes).substr(bytes.size() / 2 + 5));
    EXPECT_NEAR(static_cast<double>(late.length().count()), 1500, 80);

    Mp3Clock noise;
    noise.feed("not an mp3 at all, just text that never syncs");
    EXPECT_EQ(noise.length(), 0ms);
}

TEST(RecordingTest, PathsAreOneFolderPerStationAndAFileAMinute)
{
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 3;
    tm.tm_hour = 7;
    tm.tm_min = 5;
    tm.tm_isdst = -1;
    const auto start = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    EXPECT_EQ(recordingPath("/m/OrvekStreamer", "Station 12", start), "/m/OrvekStreamer/Station 12/2026-12-03 07-05.mp3");
    // A name from the back end never leaves the folder.
    EXPECT_EQ(recordingPath("/m", "../../etc", start), "/m/.._.._etc/2026-12-03 07-05.mp3");
    EXPECT_EQ(recordingPath("/m", "..", start), "/m/Station/2026-12-03 07-05.mp3");
    EXPECT_EQ(recordingPath("/m", "a\nb", start), "/m/a_b/2026-12-03 07-05.mp3");
}

TEST(RecordingTest, IsAPartUntilFinishedAndNeverTakesAnotherShowsName)
{
    test::TempDir dir;
    const std::string path = dir.file("Station 1/2026-12-03 07-05.mp3");
    auto first = Recording::create(path);
    ASSERT_TRUE(first) << first.error().message();
    (*first)->write("abc");
    EXPECT_TRUE(files::exists(path + ".part"));
    EXPECT_FALSE(files::exists(path));
    // Another show in the same minute, while the first is still being written.
    auto second = Recording::create(path);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->progress().Path, dir.file("Station 1/2026-12-03 07-05 (2).mp3.part"));

    ASSERT_TRUE((*first)->finish());
    EXPECT_FALSE(files::exists(path + ".part"));
    EXPECT_EQ(files::readFile(path).value_or(""), "abc");
    const auto done = (*first)->progress();
    EXPECT_TRUE(done.Finished);
    EXPECT_EQ(done.Path, path);
    EXPECT_EQ(done.Bytes, 3u);
    (*first)->write("more"); // after the end: nothing
    EXPECT_EQ(files::readFile(path).value_or(""), "abc");
    (*second)->write("x");
    second->reset(); // finished when let go
    EXPECT_TRUE(files::exists(dir.file("Station 1/2026-12-03 07-05 (2).mp3")));
    // A third show takes the next free name, the first two being finished files.
    auto third = Recording::create(path);
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)->progress().Path, dir.file("Station 1/2026-12-03 07-05 (3).mp3.part"));
    // A show that never had audio leaves nothing.
    EXPECT_FALSE((*third)->finish());
    EXPECT_FALSE(files::exists(dir.file("Station 1/2026-12-03 07-05 (3).mp3.part")));
    EXPECT_FALSE(files::exists(dir.file("Station 1/2026-12-03 07-05 (3).mp3")));
}

// Another show finished under the same name while this one was being written (two sessions in
// the same minute, one of them started before the other's part existed): neither replaces the other.
TEST(RecordingTest, AFinishedShowIsNeverReplaced)
{
    test::TempDir dir;
    const std::string path = dir.file("show.mp3");
    auto recording = Recording::create(path);
    ASSERT_TRUE(recording);
    (*recording)->write("mine");
    ASSERT_TRUE(files::writeFileInPlace(path, "theirs", 0644));
    ASSERT_TRUE((*recording)->finish());
    EXPECT_EQ(files::readFile(path).value_or(""), "theirs");
    EXPECT_EQ((*recording)->progress().Path, dir.file("show (2).mp3"));
    EXPECT_EQ(files::readFile(dir.file("show (2).mp3")).value_or(""), "mine");
    EXPECT_FALSE(files::exists(path + ".part"));
}

// A disk that stops answering (a stalled network share): the recording is written by a thread of
// its own, so write() and progress() go on at once; once what waits for the disk passes the bound
// the recording stops with one message; finish() gives up after its wait, leaving the show as its
// part and the stuck write to its thread, which closes the file if the write ever returns.
TEST(RecordingTest, AHungDiskStopsTheRecordingButNeverItsCallers)
{
    test::TempDir dir;
    log::Capture logged;
    std::mutex mu;
    std::condition_variable cv;
    bool hang = false, inWrite = false;
    RecordingOptions options;
    options.queueLimit = 64 * 1024;
    options.finishWait = 300ms;
    options.writeCall = [&](int fd, const void* data, size_t size) {
        std::unique_lock lock(mu);
        if (hang) {
            inWrite = true;
            cv.notify_all();
            cv.wait(lock, [&] { return !hang; });
        }
        return ::write(fd, data, size);
    };
    auto made = Recording::create(dir.file("show.mp3"), options);
    ASSERT_TRUE(made);
    std::shared_ptr<Recording> recording = *made;
    recording->write("abc");
    ASSERT_TRUE(test::eventually([&] { return recording->progress().Bytes == 3; }));
    {
        std::lock_guard lock(mu);
        hang = true;
    }
    // On another thread, so that a call that waits for the disk fails the test instead of hanging it.
    auto callers = std::async(std::launch::async, [&] {
        const std::string chunk(16 * 1024, 'x');
        recording->write(chunk);
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return inWrite; });
        }
        const auto during = recording->progress();
        for (int i = 0; i < 8; ++i)
            recording->write(chunk);
        const auto stopped = recording->progress();
        const auto finished = recording->finish();
        return std::tuple{during, stopped, finished};
    });
    ASSERT_EQ(callers.wait_for(10s), std::future_status::ready) << "a caller waited for the hung disk";
    const auto [during, stopped, finished] = callers.get();
    EXPECT_EQ(during.Bytes, 3u);
    EXPECT_EQ(during.Stopped, "");
    EXPECT_EQ(stopped.Stopped, "the disk does not keep up with the show");
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message(), "the disk did not answer; the show is kept as " + dir.file("show.mp3.part"));
    EXPECT_EQ(test::countLines(logged, "[Recording] ❌ Recording stopped: "), 1u) << logged.text();
    EXPECT_TRUE(files::exists(dir.file("show.mp3.part")));
    EXPECT_FALSE(files::exists(dir.file("show.mp3")));
    EXPECT_EQ(recording->finish().error().message(), finished.error().message()); // the first outcome

    // The disk answers again: the stuck write completes on its own thread, nothing more follows.
    {
        std::lock_guard lock(mu);
        hang = false;
        cv.notify_all();
    }
    EXPECT_TRUE(test::eventually([&] { return recording->progress().Bytes == 3 + 16 * 1024; }));
    recording.reset();
    EXPECT_EQ(files::readFile(dir.file("show.mp3.part")).value_or("").size(), 3u + 16 * 1024);
}

// scripts/test mounts a small filesystem for this when it can (it needs root).
TEST(RecordingTest, AFullDiskEndsTheRecordingWithOneMessage)
{
    const char* small = std::getenv("ORVEK_TEST_SMALL_DISK");
    if (!small || !*small)
        GTEST_SKIP() << "no small filesystem (ORVEK_TEST_SMALL_DISK) to fill";
    test::ScopedEnv onTheSmallDisk("TMPDIR", small);
    test::TempDir here;
    log::Capture logged;
    auto recording = Recording::create(here.file("show.mp3"));
    ASSERT_TRUE(recording) << recording.error().message();
    const std::string chunk(16384, 'x');
    uint64_t offered = 0;
    // Fed at the disk's pace, as a live stream is: the queue never fills.
    for (int i = 0; i < 4096 && (*recording)->progress().Stopped.empty(); ++i, offered += chunk.size()) {
        (*recording)->write(chunk);
        ASSERT_TRUE(test::eventually([&] {
            const auto p = (*recording)->progress();
            return p.Bytes == offered + chunk.size() || !p.Stopped.empty();
        }));
    }
    const auto stopped = (*recording)->progress();
    EXPECT_EQ(stopped.Stopped, "the disk is full");
    EXPECT_LT(stopped.Bytes, offered);
    (*recording)->write(chunk);
    EXPECT_EQ((*recording)->progress().Bytes, stopped.Bytes);
    EXPECT_EQ(logged.text().find("[Recording] ❌ Recording stopped: the disk is full ("), logged.text().rfind("[Recording]"))
        << logged.text();
    recording->reset();
}

} // namespace
} // namespace orvek::audio
