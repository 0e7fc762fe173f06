// Downloads over a shaped line (the development back end's link): side by side, resumed after a
// cut with a range request, started again when the server cannot resume, within a shared cap,
// and cut short promptly by Stop.
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/logger.h"
#include "media/media_sync.h"
#include "media/transfer.h"
#include "support/devstation.h"
#include "support/poll.h"
#include "fake_station.h"
#include "support/temp_dir.h"

namespace orvek::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(rng());
    return out;
}

std::vector<std::string> folder(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class TransferTest : public ::testing::Test {
protected:
    void start(size_t files, size_t bytes)
    {
        for (size_t i = 0; i < files; ++i)
            station.mediaFiles.push_back({"track" + std::to_string(i) + ".mp3", randomBytes(bytes, static_cast<unsigned>(i + 1))});
        ds.emplace(test::writeStation(dir.path() + "/station", station));
        token = ds->token();
    }
    std::string serverFile(const std::string& name) const { return dir.path() + "/station/media/" + name; }
    std::string url(const std::string& name) const { return ds->baseUrl() + "/files/" + name; }
    std::string local(const std::string& name) const { return dir.path() + "/got/" + name; }

    test::TempDir dir;
    test::ScopedEnv home{"HOME", dir.path() + "/home"};
    test::StationOptions station{.mediaFiles = {}};
    std::optional<test::DevStation> ds;
    std::string token;
    log::Capture logs;
};

// Four at once (as the server saw them), the engine's cue after the first, and the same folder
// as one at a time gives.
TEST_F(TransferTest, SideBySideFetchesWhatOneAtATimeDoes)
{
    start(6, 1 << 20);
    ds->link({{"rate_kbps", 8000}}); // 1 MB/s a transfer: they overlap
    auto pass = [&](int parallel) {
        test::ScopedEnv ownHome("HOME", dir.path() + "/home" + std::to_string(parallel));
        SyncService::Options options;
        options.downloadParallel = parallel;
        SyncService sync(ds->baseUrl(), token, station.stationId, options);
        fs::create_directories(sync.GetMediaDir());
        int ready = 0;
        sync.SetOnFirstTrackReady([&] { ++ready; });
        EXPECT_TRUE(sync.Sync());
        EXPECT_EQ(ready, 1);
        std::map<std::string, std::string> got;
        for (const auto& name : folder(sync.GetMediaDir()))
            got[name] = test::readFile(sync.GetMediaDir() + "/" + name);
        logs.clear();
        EXPECT_TRUE(sync.Sync());
        EXPECT_TRUE(logs.contains("✓ All tracks up to date")); // the record vouches for every file
        return got;
    };
    const auto sideBySide = pass(4);
    EXPECT_EQ(ds->linkStats()["transfers_max"], 4);
    ds->link({{"rate_kbps", 8000}});
    const auto oneByOne = pass(1);
    EXPECT_EQ(ds->linkStats()["transfers_max"], 1);
    EXPECT_EQ(sideBySide, oneByOne);
    ASSERT_EQ(sideBySide.size(), station.mediaFiles.size());
    for (const auto& [name, content] : station.mediaFiles)
        EXPECT_EQ(sideBySide.at(name), content) << name;
}

// A transfer cut after half of the file, then taken up again: with a range request when the
// server still has the same file; from the first byte when it ignores ranges or the file
// changed; and never kept when the whole does not match its checksum. What is kept beside the
// partial file holds no address.
TEST_F(TransferTest, ACutTransferGoesOnFromWhereItStopped)
{
    constexpr size_t kSize = 3 << 20;
    start(1, kSize);
    const auto& [name, content] = station.mediaFiles[0];
    const std::string sum = test::sha256Hex(content);
    struct Case {
        std::string name;
        std::function<void()> between; // after the cut
        nlohmann::json link;           // for the second attempt
        int status;                    // the server's answer to it
        bool verified;
    };
    const Case cases[] = {
        {"resumed", [] {}, nlohmann::json::object(), 206, true},
        {"a server without ranges", [] {}, {{"ignore_range", true}}, 200, true},
        {"the file changed (its validator)",
         [&] { fs::last_write_time(serverFile(name), fs::last_write_time(serverFile(name)) + 5s); },
         nlohmann::json::object(), 200, true},
        // The same validator over other bytes: only the checksum of the whole can tell.
        {"other bytes behind the same validator",
         [&] {
             const auto when = fs::last_write_time(serverFile(name));
             std::string other = content;
             other[kSize - 10] ^= 0x55;
             test::writeFile(serverFile(name), other);
             fs::last_write_time(serverFile(name), when);
         },
         nlohmann::json::object(), 206, false},
    };
    TransferOptions once;
    once.retryAfter = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(serverFile(name), content);
        fs::create_directories(dir.path() + "/got");
        ds->link({{"cut_after_bytes", kSize / 2}});
        // A signed address, as storage hands them out: it is not kept beside the partial file.
        auto cut = fetchFile(url(name) + "?X-Amz-Signature=s1gn3d", local(name), sum, {}, once);
        ASSERT_FALSE(cut);
        EXPECT_EQ(files::readFile(partialPath(local(name))).value_or("").size(), kSize / 2);
        const std::string state = files::readFile(resumeStatePath(local(name))).value_or("");
        EXPECT_NE(state.find(sum), std::string::npos) << state;
        EXPECT_EQ(state.find("s1gn3d"), std::string::npos) << state;
        EXPECT_EQ(state.find("/files/"), std::string::npos) << state;
        EXPECT_FALSE(files::exists(local(name)));
        c.between();
        ds->link(c.link);
        auto again = fetchFile(url(name), local(name), sum, {}, once);
        const auto stats = ds->linkStats();
        ASSERT_EQ(stats["requests"].size(), 1u) << stats.dump();
        EXPECT_EQ(stats["requests"][0]["range"], fmt::format("bytes={}-", kSize / 2));
        EXPECT_EQ(stats["requests"][0]["status"], c.status);
        EXPECT_EQ(stats["bytes_sent"], c.status == 206 ? kSize - kSize / 2 : kSize);
        EXPECT_EQ(static_cast<bool>(again), c.verified) << (again ? "" : again.error().message());
        if (c.verified)
            EXPECT_EQ(files::readFile(local(name)).value_or(""), content);
        else
            EXPECT_EQ(again.error().message(), "checksum verification failed");
        EXPECT_FALSE(files::exists(partialPath(local(name))));
        EXPECT_FALSE(files::exists(resumeStatePath(local(name))));
        fs::remove_all(dir.path() + "/got");
    }
}

// Within a pass, a cut is taken up again after the retry waits; a partial file of a track no
// longer listed goes with the orphans.
TEST_F(TransferTest, APassRetriesACutAndCleansUpPartsOfUnlistedTracks)
{
    start(1, 2 << 20);
    ds->link({{"cut_every_bytes", 1 << 20}});
    SyncService::Options options;
    options.retryAfter = {10ms, 10ms};
    SyncService sync(ds->baseUrl(), token, station.stationId, options);
    fs::create_directories(sync.GetMediaDir());
    test::writeFile(sync.GetMediaDir() + "/gone.mp3.tmp", "half of a track no longer listed");
    test::writeFile(sync.GetMediaDir() + "/gone.mp3.resume.tmp", "{}");
    ASSERT_TRUE(sync.Sync());
    const auto stats = ds->linkStats();
    ASSERT_EQ(stats["requests"].size(), 2u) << stats.dump();
    EXPECT_EQ(stats["requests"][1]["status"], 206);
    EXPECT_EQ(stats["bytes_sent"], 2 << 20); // nothing fetched twice
    EXPECT_EQ(folder(sync.GetMediaDir()), std::vector<std::string>{"track0.mp3"});
    EXPECT_EQ(test::readFile(sync.GetMediaDir() + "/track0.mp3"), station.mediaFiles[0].second);
}

// Every transfer together within the cap (upper bound; how close it comes is the benchmark's).
TEST_F(TransferTest, TheCapHoldsForEveryTransferTogether)
{
    start(4, 5 << 20);
    SyncService::Options options;
    options.downloadParallel = 4;
    options.downloadLimitKbps = 16000; // 2 MB/s
    SyncService sync(ds->baseUrl(), token, station.stationId, options);
    fs::create_directories(sync.GetMediaDir());
    const auto began = Clock::now();
    ASSERT_TRUE(sync.Sync());
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const double rate = 4.0 * (5 << 20) / seconds;
    EXPECT_EQ(ds->linkStats()["transfers_max"], 4);
    EXPECT_LE(rate, 2e6 * 1.1);
    std::cerr << "[ measured ] 20 MiB in " << seconds << " s at a 2 MB/s cap: " << rate / 2e6 << " of the cap\n";
}

// Stop during four transfers: prompt, and nothing under a track's name that is not verified.
TEST_F(TransferTest, StopDuringFourTransfersIsPrompt)
{
    start(4, 2 << 20);
    ds->link({{"rate_kbps", 800}}); // 100 kB/s each: they are all under way for seconds
    auto sync = std::make_unique<SyncService>(ds->baseUrl(), token, station.stationId);
    const std::string media = sync->GetMediaDir();
    fs::create_directories(media);
    std::thread pass([raw = sync.get()] { (void)raw->Sync(); });
    ASSERT_TRUE(test::eventually([&] { return ds->linkStats()["transfers_now"] == 4; }, 20s));
    const auto stopping = Clock::now();
    sync->Close();
    const double took = std::chrono::duration<double>(Clock::now() - stopping).count();
    pass.join();
    sync.reset();
    EXPECT_LT(took, 10.0); // a hang guard; the figure is printed
    std::cerr << "[ measured ] Close during four transfers: " << took * 1000 << " ms\n";
    for (const auto& name : folder(media))
        EXPECT_TRUE(name.ends_with(".tmp")) << name;
}

} // namespace
} // namespace orvek::media
