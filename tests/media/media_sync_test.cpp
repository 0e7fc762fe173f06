#include "media/media_sync.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "fake_station.h"
#include "media/verified.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace orvek::media {
namespace {

using namespace std::chrono_literals;
using test::FakeStation;
using test::FileMode;
using test::kStation;
using test::kToken;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Everything a directory holds, sorted, with "/" after folders.
std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
}

class SyncTest : public ::testing::Test {
protected:
    SyncTest() : home("HOME", tmp.path()) {}

    // Transfers cut short are not tried again within a pass unless a test sets retries.
    std::unique_ptr<SyncService> makeService(SyncService::Options options = {})
    {
        options.retryAfter = retries;
        return std::make_unique<SyncService>(station.url(), kToken, kStation, options);
    }
    std::vector<std::chrono::milliseconds> retries;
    std::string mediaDir() const { return tmp.path() + "/.orvek-streamer/media/" + kStation; }
    std::string media(const std::string& name) const { return mediaDir() + "/" + name; }
    void seed(const std::string& name, const std::string& content)
    {
        fs::create_directories(mediaDir());
        test::writeFile(media(name), content);
    }

    // A "✗ Failed" line that mentions fragment.
    bool failedWith(const std::string& fragment) const
    {
        for (const auto& line : logs.lines())
            if (line.starts_with("    ✗ Failed: ") && line.find(fragment) != std::string::npos)
                return true;
        return false;
    }

    test::TempDir tmp;
    test::ScopedEnv home;
    FakeStation station;
    log::Capture logs;
};

TEST_F(SyncTest, MediaDirLivesUnderHomeAndStartCreatesIt)
{
    auto svc = makeService();
    EXPECT_EQ(svc->GetMediaDir(), mediaDir());
    EXPECT_FALSE(fs::exists(mediaDir())); // made by Start, not by the constructor
    ASSERT_TRUE(svc->Start());
    EXPECT_TRUE(fs::is_directory(mediaDir()));
    EXPECT_EQ(fs::status(mediaDir()).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    EXPECT_TRUE(logs.contains("Media directory: " + mediaDir()));
    EXPECT_TRUE(logs.contains("No tracks found on server"));
    EXPECT_TRUE(logs.contains("✓ Media sync service started"));

    auto again = svc->Start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "sync service already running");

    svc->Stop();
    EXPECT_TRUE(logs.contains("✓ Media sync service stopped"));
    logs.clear();
    svc->Stop(); // a stopped service: nothing happens
    EXPECT_FALSE(logs.contains("stopped"));
}

// The media cache moved by the settings: what the earlier folder holds comes along and is
// verified where it now is, never downloaded again.
TEST_F(SyncTest, AnEarlierCacheIsMovedNotDownloadedAgain)
{
    station.addTrack("t1", "one.mp3", "first track");
    station.addTrack("t2", "two.mp3", "second track");
    auto first = makeService();
    ASSERT_TRUE(first->Start());
    first->Stop();
    ASSERT_THAT(listing(mediaDir()), ElementsAre("one.mp3", "two.mp3"));

    const std::string moved = tmp.path() + "/larger-disk/" + kStation;
    auto svc = makeService({.mediaDir = moved, .earlierMediaDir = mediaDir()});
    EXPECT_EQ(svc->GetMediaDir(), moved);
    ASSERT_TRUE(svc->Start());
    EXPECT_THAT(listing(moved), ElementsAre("one.mp3", "two.mp3"));
    EXPECT_EQ(test::readFile(moved + "/two.mp3"), "second track");
    EXPECT_FALSE(fs::exists(mediaDir()));
    EXPECT_EQ(station.count("api:t1"), 1u);
    EXPECT_EQ(station.count("api:t2"), 1u);
    EXPECT_TRUE(logs.contains("✓ Moved 2 media files to " + moved));
    EXPECT_TRUE(logs.contains("✓ All tracks up to date"));
    svc->Stop();
}

TEST_F(SyncTest, FailedFirstPassDoesNotFailStart)
{
    station.setListStatus(503, "maintenance");
    auto svc = makeService();
    ASSERT_TRUE(svc->Start());
    EXPECT_TRUE(
        logs.contains("Warning: Initial sync failed: failed to fetch track list: API returned status 503: maintenance"));
}

TEST_F(SyncTest, DownloadsMissingTracksAndSkipsCurrentOnes)
{
    station.addTrack("t1", "one.mp3", "first track");
    station.addTrack("t2", "two.mp3", std::string(300000, 'x'));
    seed("two.mp3.tmp", std::string(400000, 'j')); // a longer leftover: truncated and reused
    auto svc = makeService();
    ::umask(022);
    ASSERT_TRUE(svc->Sync());
    EXPECT_EQ(test::readFile(media("one.mp3")), "first track");
    EXPECT_TRUE(test::readFile(media("two.mp3")) == std::string(300000, 'x'));
    EXPECT_THAT(listing(mediaDir()), ElementsAre("one.mp3", "two.mp3"));
    struct stat st {};
    ASSERT_EQ(::stat(media("one.mp3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(logs.contains("Found 2 tracks on server"));
    EXPECT_TRUE(logs.contains("Downloading 2 tracks..."));
    EXPECT_TRUE(logs.contains("  [2/2] two.mp3"));
    EXPECT_TRUE(logs.contains("✓ Downloaded 2 tracks"));

    // Second pass: both current, nothing fetched, no callback.
    int calls = 0;
    svc->SetOnProgress([&](int, int) { ++calls; });
    svc->SetOnFirstTrackReady([&] { ++calls; });
    logs.clear();
    ASSERT_TRUE(svc->Sync());
    EXPECT_EQ(station.count("api:t1"), 1u);
    EXPECT_EQ(station.count("api:t2"), 1u);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(logs.contains("✓ All tracks up to date"));

    // One byte changed on disk: fetched again and replaced.
    test::writeFile(media("one.mp3"), "first trackX");
    ASSERT_TRUE(svc->Sync());
    EXPECT_EQ(station.count("api:t1"), 2u);
    EXPECT_EQ(station.count("api:t2"), 1u);
    EXPECT_EQ(test::readFile(media("one.mp3")), "first track");
}

TEST_F(SyncTest, EmptyListDeletesNothing)
{
    seed("keep.mp3", "keep");
    for (auto data : {nlohmann::json::array(), nlohmann::json(nullptr)}) {
        station.setTrackData(data);
        auto svc = makeService();
        ASSERT_TRUE(svc->Sync());
        EXPECT_THAT(listing(mediaDir()), ElementsAre("keep.mp3"));
        EXPECT_TRUE(logs.contains("No tracks found on server"));
    }
}

TEST_F(SyncTest, CleanupRemovesOnlyUnnamedFiles)
{
    station.addTrack("t1", "one.mp3", "one");
    seed("one.mp3", "one");
    seed("old.txt", "orphan");
    seed("one.mp3.tmp", "half a download");
    seed("one.mp3.resume.tmp", "{}");
    seed("other.tmp", "leftover of a track no longer listed");
    seed("gone.mp3.resume.tmp", "{}");
    fs::create_directories(media("sub/inner"));
    test::writeFile(media("sub/inner/x.mp3"), "x");

    auto svc = makeService();
    for (int pass = 0; pass < 2; ++pass)
        ASSERT_TRUE(svc->Sync());
    EXPECT_THAT(listing(mediaDir()), ElementsAre("one.mp3", "one.mp3.resume.tmp", "one.mp3.tmp", "sub/"));
    EXPECT_TRUE(fs::exists(media("sub/inner/x.mp3")));
    EXPECT_TRUE(logs.contains("Removed orphaned file: old.txt"));
    EXPECT_TRUE(logs.contains("Removed orphaned file: other.tmp"));
    EXPECT_TRUE(logs.contains("Cleaned up 3 orphaned files"));

    auto local = svc->GetLocalTracks();
    ASSERT_TRUE(local);
    EXPECT_THAT(*local, ElementsAre(media("one.mp3")));
}

TEST_F(SyncTest, GetLocalTracksListsByNameAndFailsWithoutFolder)
{
    auto svc = makeService();
    auto missing = svc->GetLocalTracks();
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(), HasSubstr("no such file or directory"));

    seed("b.ogg", "b");
    seed("a.mp3", "a");
    seed("c", "c");
    seed("d.tmp", "d");
    fs::create_directories(media("folder.mp3"));
    auto local = svc->GetLocalTracks();
    ASSERT_TRUE(local);
    EXPECT_THAT(*local, ElementsAre(media("a.mp3"), media("b.ogg"), media("c")));
}

// A track that keeps failing leaves the older file in place and nothing else behind; the pass
// goes on to the next track.
struct FailureCase {
    const char* name;
    FileMode mode;
    const char* checksum; // null: the served content's own
    const char* url;      // null: the station's own file address
    const char* error;    // expected in the "✗ Failed" line
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DownloadFailureTest : public SyncTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, OldFileStaysAndPassGoesOn)
{
    const FailureCase& c = GetParam();
    std::string body(200000, 'n');
    auto track = station.addTrack("bad", "song.mp3", body, c.mode);
    if (c.checksum) {
        track["checksum"] = c.checksum;
        nlohmann::json list = nlohmann::json::array({track});
        station.setTrackData(list);
    }
    if (c.url)
        station.setDownloadUrl("bad", c.url);
    station.addTrack("good", "good.mp3", "good bytes");
    seed("song.mp3", "old version");

    SyncService::Options options;
    options.fileStallTimeout = 300ms;
    auto svc = makeService(options);
    int ready = 0;
    svc->SetOnFirstTrackReady([&] { ++ready; });
    for (int pass = 1; pass <= 2; ++pass) {
        ASSERT_TRUE(svc->Sync()); // failed downloads do not fail the pass
        EXPECT_EQ(test::readFile(media("song.mp3")), "old version");
        EXPECT_TRUE(failedWith(c.error)) << logs.text();
        EXPECT_FALSE(logs.contains("Signature") || logs.contains("pw@")) << logs.text();
        EXPECT_EQ(station.count("api:bad"), static_cast<size_t>(pass)); // tried on every pass
    }
    EXPECT_THAT(listing(mediaDir()), ElementsAre("good.mp3", "song.mp3"));
    EXPECT_EQ(test::readFile(media("good.mp3")), "good bytes");
    EXPECT_EQ(ready, 1); // good.mp3 came on the first pass only
}

const std::string kUpperChecksum = [] {
    std::string s = test::sha256Hex(std::string(200000, 'n'));
    for (char& ch : s)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFailureTest,
    ::testing::Values(
        FailureCase{"EmptyChecksum", FileMode::Serve, "", nullptr, "checksum verification failed"},
        FailureCase{"UpperCaseChecksum", FileMode::Serve, kUpperChecksum.c_str(), nullptr,
                    "checksum verification failed"},
        FailureCase{"WrongChecksum", FileMode::Serve, "00", nullptr, "checksum verification failed"},
        FailureCase{"NotFound", FileMode::NotFound, nullptr, nullptr, "download returned status 404"},
        FailureCase{"ApiError", FileMode::ApiError, nullptr, nullptr, "API returned status 500: storage offline"},
        FailureCase{"CutHalfway", FileMode::CutHalfway, nullptr, nullptr, "GET http://127.0.0.1:"},
        FailureCase{"Hangs", FileMode::Hang, nullptr, nullptr, "/files/bad: no data received for 300ms"},
        FailureCase{"FileScheme", FileMode::Serve, nullptr, "file:///etc/passwd",
                    "download address \"file:///etc/passwd\" is not an http or https address"},
        FailureCase{"FtpScheme", FileMode::Serve, nullptr, "ftp://127.0.0.1/song.mp3",
                    "download address \"ftp://127.0.0.1/song.mp3\" is not an http or https address"},
        FailureCase{"NoScheme", FileMode::Serve, nullptr, "127.0.0.1/files/bad",
                    "download address \"127.0.0.1/files/bad\" is not an http or https address"},
        // A pre-signed address shows neither its signature nor its credentials.
        FailureCase{"SignedAddressUnreachable", FileMode::Serve, nullptr,
                    "http://u:pw@127.0.0.1:1/f.mp3?X-Amz-Signature=abc#part", "GET http://127.0.0.1:1/f.mp3: "},
        FailureCase{"SignedAddressBadScheme", FileMode::Serve, nullptr, "ftp://u:pw@127.0.0.1/f.mp3?X-Amz-Signature=abc",
                    "download address \"ftp://127.0.0.1/f.mp3\" is not an http or https address"}),
    [](const auto& info) { return std::string(info.param.name); });

// A list that names one file twice, and a body that never ends: each pass finishes, one
// transfer makes the one file, and nothing larger than the track announced is kept or read.
TEST_F(SyncTest, OneTransferPerFileAndNothingPastTheAnnouncedSize)
{
    const std::string body(1 << 20, 'd');
    const std::string other(1 << 20, 'o');
    struct Case {
        const char* name;
        std::vector<std::tuple<const char*, const std::string*, FileMode>> tracks; // all named "x.mp3"
        const std::string* kept;  // what x.mp3 holds after each pass; none: no x.mp3
        size_t transfers;         // file requests after two passes
    };
    const Case cases[] = {
        {"named twice", {{"a", &body, FileMode::Serve}, {"b", &body, FileMode::Serve}}, &body, 1},
        // The first entry decides; the file does not change hands between passes.
        {"named twice with other content", {{"a", &body, FileMode::Serve}, {"b", &other, FileMode::Serve}}, &body, 1},
        {"a body that never ends", {{"e", &body, FileMode::Endless}}, nullptr, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.path() + "/.orvek-streamer");
        fs::create_directories(mediaDir());
        logs.clear();
        FakeStation server;
        for (const auto& [id, content, mode] : c.tracks)
            server.addTrack(id, "x.mp3", *content, mode);
        SyncService::Options options;
        options.retryAfter = {};
        options.downloadLimitKbps = 40000; // a shared line keeps the transfers of a pass under way together
        SyncService svc(server.url(), kToken, kStation, options);
        size_t received = 0;
        svc.SetOnReceived([&](size_t n) { received += n; });
        for (int pass = 1; pass <= 2; ++pass) {
            received = 0;
            ASSERT_TRUE(svc.Sync());
            if (c.kept) {
                EXPECT_THAT(listing(mediaDir()), ElementsAre("x.mp3"));
                EXPECT_TRUE(test::readFile(media("x.mp3")) == *c.kept);
                EXPECT_FALSE(logs.contains("✗ Failed")) << logs.text();
            } else {
                EXPECT_THAT(listing(mediaDir()), ::testing::IsEmpty());
                EXPECT_TRUE(failedWith("larger than")) << logs.text();
            }
            EXPECT_LE(received, body.size() + (1 << 20)); // read past the size only by a margin
            if (!c.kept)
                std::cerr << "[ measured ] a body that never ends, pass " << pass << ": given up after " << received
                          << " bytes of a " << body.size() << "-byte track\n";
        }
        size_t transfers = 0;
        for (const auto& [id, content, mode] : c.tracks)
            transfers += server.count(std::string("file:") + id);
        EXPECT_EQ(transfers, c.transfers);
    }
}

TEST_F(SyncTest, RedirectToFileSchemeIsRefused)
{
    station.addTrack("t1", "one.mp3", "one");
    test::LocalServer redirector;
    redirector.server().Get("/r", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    redirector.start();
    station.setDownloadUrl("t1", redirector.url() + "/r");
    auto svc = makeService();
    ASSERT_TRUE(svc->Sync());
    EXPECT_TRUE(logs.contains("    ✗ Failed: GET " + redirector.url() + "/r: ")) << logs.text();
    EXPECT_FALSE(fs::exists(media("one.mp3")));
}

TEST_F(SyncTest, UnsafeFilenamesAreNeverWritten)
{
    const std::vector<std::string> names = {"../escape.mp3", "/abs.mp3", "a/b.mp3",  "a\\b.mp3", "",
                                            ".",             "..",       "x\ny.mp3", "tab\t.mp3"};
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < names.size(); ++i) {
        auto t = station.addTrack("u" + std::to_string(i), names[i], "payload");
        (void)t;
    }
    station.addTrack("ok", "fine.mp3", "fine");
    auto svc = makeService();
    fs::create_directories(mediaDir());
    ASSERT_TRUE(svc->Sync());
    EXPECT_THAT(listing(mediaDir()), ElementsAre("fine.mp3"));
    EXPECT_THAT(listing(tmp.path() + "/.orvek-streamer/media"), ElementsAre(std::string(kStation) + "/"));
    EXPECT_FALSE(fs::exists("/abs.mp3"));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(station.count("api:u" + std::to_string(i)), 0u) << names[i];
    EXPECT_TRUE(logs.contains("Downloading 10 tracks..."));
    EXPECT_TRUE(logs.contains("    ✗ Failed: unsafe file name \"../escape.mp3\""));
    EXPECT_TRUE(logs.contains("    ✗ Failed: unsafe file name \"x\\ny.mp3\": contains a control character"));
    EXPECT_TRUE(logs.contains("    ✗ Failed: empty file name"));
}

TEST_F(SyncTest, UnsafeStationIdIsRefused)
{
    for (const char* id : {"..", "", "a/b"}) {
        SyncService svc(station.url(), kToken, id);
        auto r = svc.Start();
        ASSERT_FALSE(r) << id;
        EXPECT_THAT(r.error().message(), HasSubstr("failed to create media directory: invalid station ID"));
        auto s = svc.Sync();
        ASSERT_FALSE(s);
    }
    EXPECT_EQ(station.count("list"), 0u);
}

TEST_F(SyncTest, CallbacksFollowTheDownloads)
{
    station.addTrack("a", "a.mp3", "aa", FileMode::NotFound);
    station.addTrack("b", "b.mp3", "bb");
    station.addTrack("c", "c.mp3", "cc");
    SyncService::Options oneAtATime;
    oneAtATime.downloadParallel = 1;
    auto svc = makeService(oneAtATime);
    svc->SetOnProgress([&](int i, int n) { station.record(fmt::format("progress {}/{}", i, n)); });
    svc->SetOnFirstTrackReady([&] { station.record("first-ready"); });
    std::vector<SyncService::PassReport> passes;
    size_t received = 0;
    svc->SetOnPassEnds([&](const SyncService::PassReport& r) { passes.push_back(r); });
    svc->SetOnReceived([&](size_t n) { received += n; });
    ASSERT_TRUE(svc->Start());
    svc->Stop();
    EXPECT_THAT(station.events(), ElementsAre("list", "progress 1/3", "api:a", "file:a", "progress 2/3", "api:b",
                                              "file:b", "first-ready", "progress 3/3", "api:c", "file:c"));
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].tracks, 3);
    EXPECT_EQ(passes[0].missing, 1); // a.mp3
    EXPECT_EQ(received, 4u);         // bb and cc
    ASSERT_TRUE(svc->Sync());        // nothing left to fetch but a.mp3, still missing
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[1].missing, 1);
    EXPECT_TRUE(logs.contains("✓ First track ready, streaming can start"));
    EXPECT_TRUE(logs.contains("✓ Downloaded 3 tracks")); // n counts the due tracks, failures included
}

TEST_F(SyncTest, BadTrackListFailsThePassAndDeletesNothing)
{
    seed("keep.mp3", "keep");
    struct Case {
        nlohmann::json data;
        const char* error;
    };
    const std::vector<Case> cases = {
        {nlohmann::json::array({{{"id", "1"}, {"filename", "a.mp3"}, {"file_size_bytes", "1,048,576"}}}),
         "failed to fetch track list: field \"data\": item 1: field \"file_size_bytes\": cannot parse "
         "\"1,048,576\" as int64: not a decimal integer"},
        {nlohmann::json::array({{{"id", 7}}}),
         "failed to fetch track list: field \"data\": item 1: field \"id\": expected a string, got a number"},
        {nlohmann::json("not a list"),
         "failed to fetch track list: field \"data\": expected an array, got a string"},
    };
    auto svc = makeService();
    for (const auto& c : cases) {
        station.setTrackData(c.data);
        auto r = svc->Sync();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    station.setListStatus(401, R"({"message":"bad token"})");
    auto r = svc->Sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), R"(failed to fetch track list: API returned status 401: {"message":"bad token"})");
    EXPECT_THAT(listing(mediaDir()), ElementsAre("keep.mp3"));
}

TEST_F(SyncTest, PeriodicPassesUntilStopped)
{
    SyncService::Options options;
    options.syncInterval = 20ms;
    auto svc = makeService(options);
    ASSERT_TRUE(svc->Start());
    for (int i = 0; i < 2000 && station.count("list") < 3; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(station.count("list"), 3u);
    svc->Stop();
    svc.reset(); // joins the loop
}

TEST_F(SyncTest, OnDemandPassWaitsForTheRunningOne)
{
    station.addTrack("slow", "slow.mp3", std::string(1000, 's'), FileMode::Hang);
    SyncService::Options options;
    options.fileTimeout = 300ms;
    auto svc = makeService(options);
    std::thread first([&] { (void)svc->Sync(); });
    ASSERT_TRUE(station.waitFor("hang:slow"));
    std::thread second([&] { (void)svc->Sync(); });
    first.join();
    second.join();
    // Both passes ran, the second one only after the first had finished.
    EXPECT_EQ(station.count("list"), 2u);
    EXPECT_EQ(station.count("api:slow"), 2u);
    auto lines = logs.lines();
    auto firstEnd = std::find(lines.begin(), lines.end(), "✓ Downloaded 1 tracks");
    ASSERT_NE(firstEnd, lines.end());
    EXPECT_EQ(std::count(lines.begin(), firstEnd, "Syncing media library..."), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Syncing media library..."), 2);
}

// Requests during a long pass coalesce: fifty of them lead to one more pass, not fifty.
// Fifty requests while a pass runs (held inside it until all of them are in): one more pass.
TEST_F(SyncTest, RequestsDuringAPassCoalesce)
{
    station.addTrack("t1", "one.mp3", "one");
    std::atomic<int> requests{0};
    SyncService::Options options;
    options.onRequest = [&] { ++requests; };
    auto svc = makeService(options);
    std::filesystem::create_directories(mediaDir());
    std::atomic<bool> held{false};
    svc->SetOnProgress([&](int, int) {
        if (!held.exchange(true)) {
            EXPECT_TRUE(test::eventually([&] { return requests == 51; }, 30s));
        }
    });
    std::thread first([&] { (void)svc->Sync(); });
    std::vector<std::thread> more;
    ASSERT_TRUE(test::eventually([&] { return held.load(); }));
    for (int i = 0; i < 50; ++i)
        more.emplace_back([&] { (void)svc->Sync(); });
    first.join();
    for (auto& t : more)
        t.join();
    EXPECT_EQ(station.count("list"), 2u);
    EXPECT_EQ(std::ranges::count(logs.lines(), "Syncing media library..."), 2);
}

TEST_F(SyncTest, CallbackCallingSyncGetsAnErrorNotADeadlock)
{
    station.addTrack("t1", "one.mp3", "one");
    auto svc = makeService();
    fs::create_directories(mediaDir());
    std::optional<Status> inner;
    svc->SetOnFirstTrackReady([&] { inner = svc->Sync(); });
    ASSERT_TRUE(svc->Sync());
    ASSERT_TRUE(inner.has_value());
    ASSERT_FALSE(*inner);
    EXPECT_EQ(inner->error().message(), "sync already in progress on this thread");
}

TEST_F(SyncTest, DestructionCutsALongDownloadShort)
{
    station.addTrack("slow", "slow.mp3", std::string(1000, 's'), FileMode::Hang);
    seed("slow.mp3", "old");
    SyncService::Options options;
    options.fileStallTimeout = 0ms; // no time-out of any kind: only destruction ends it
    auto svc = makeService(options);
    std::thread pass([raw = svc.get()] { (void)raw->Sync(); }); // the caller does not own it
    ASSERT_TRUE(station.waitFor("hang:slow"));
    svc.reset(); // returns once the transfer has been cancelled
    pass.join();
    EXPECT_EQ(test::readFile(media("slow.mp3")), "old");
    EXPECT_THAT(listing(mediaDir()), ElementsAre("slow.mp3"));
}

// Stop is prompt during the check of a large file on a slow disk: the hash gives up between reads.
TEST_F(SyncTest, CloseDuringALargeFilesHashIsPrompt)
{
    const std::string big(8u << 20, 'b');
    station.addTrack("big", "big.mp3", big);
    seed("big.mp3", big); // on disk with no record: hashed before anything else
    std::atomic<bool> hashing{false};
    SyncService::Options options;
    options.onHashRead = [&] {
        hashing = true;
        std::this_thread::sleep_for(300ms); // a slow disk: 8 reads, about 2.4 s for the whole file
    };
    auto svc = makeService(options);
    std::thread pass([raw = svc.get()] { (void)raw->Sync(); });
    ASSERT_TRUE(test::eventually([&] { return hashing.load(); }));
    const auto began = std::chrono::steady_clock::now();
    svc->Close();
    const auto took = std::chrono::steady_clock::now() - began;
    pass.join();
    std::cerr << "[ measured ] Close during an 8 MiB hash (300 ms a read): "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LT(took, 1s);
    EXPECT_EQ(test::readFile(media("big.mp3")), big); // a cut-short check changes nothing
    EXPECT_EQ(station.count("api:big"), 0u);
}

// Commanded passes run on threads of their own and need not own the service. One pass is held
// in its progress callback while the service is destroyed; a second Sync comes in meanwhile.
// Destruction waits for the first and turns the second away at once; neither is left on freed
// memory (the sanitizer builds tell).
TEST_F(SyncTest, SyncCallsRacingDestruction)
{
    station.addTrack("t1", "one.mp3", "one");
    fs::create_directories(mediaDir());
    for (int round = 0; round < 5; ++round) {
        auto svc = makeService();
        SyncService* service = svc.get();
        std::atomic<bool> inCallback{false}, closing{false}, lateDone{false};
        svc->SetOnProgress([&](int, int) {
            inCallback = true;
            // Destruction has begun once a call of this pass's own is turned away.
            for (int i = 0; i < 1000 && service->GetLocalTracks(); ++i)
                std::this_thread::sleep_for(5ms);
            closing = true;
            for (int i = 0; i < 2000 && !lateDone; ++i)
                std::this_thread::sleep_for(5ms);
        });
        std::optional<Status> first;
        std::thread inFlight([&] { first = service->Sync(); });
        for (int i = 0; i < 2000 && !inCallback; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(inCallback);

        std::thread destroyer([&] { svc.reset(); });
        for (int i = 0; i < 2000 && !closing; ++i)
            std::this_thread::sleep_for(5ms);
        auto late = service->Sync();
        lateDone = true;
        destroyer.join();
        inFlight.join();

        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().message(), "sync cancelled");
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(*first); // its download was cut short, which fails the track, not the pass
    }
    EXPECT_FALSE(fs::exists(media("one.mp3")));
}

TEST(VerifyChecksum, ComparesLowerCaseHexExactly)
{
    test::TempDir tmp;
    std::string path = tmp.file("f.bin");
    std::string content(3u << 20, 'q'); // spans several reads
    content[12345] = 'z';
    test::writeFile(path, content);
    std::string hex = test::sha256Hex(content);
    std::string upper = hex;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(SyncService::verifyChecksum(path, hex));
    EXPECT_FALSE(SyncService::verifyChecksum(path, upper));
    EXPECT_FALSE(SyncService::verifyChecksum(path, ""));
    EXPECT_FALSE(SyncService::verifyChecksum(path, hex + "\n"));
    EXPECT_FALSE(SyncService::verifyChecksum(tmp.file("missing"), hex));
    EXPECT_FALSE(SyncService::verifyChecksum(tmp.path(), hex)); // a folder cannot be read
    ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0644), 0);
    EXPECT_FALSE(SyncService::verifyChecksum(tmp.file("fifo"), hex)); // and a FIFO does not block
    test::writeFile(path, "");
    EXPECT_TRUE(SyncService::verifyChecksum(path, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// The verification record: unchanged files are known current without being read; any change of
// identity (or of the expected checksum) means hashing as before.
class RecordTest : public SyncTest {
protected:
    void SetUp() override
    {
        station.addTrack("a", "a.mp3", "alpha content");
        station.addTrack("b", "b.mp3", "bravo content");
        station.addTrack("c", "c.mp3", "charlie content");
        SyncService::Options options;
        options.onFileHashed = [this] { ++hashed; };
        svc = makeService(options);
        fs::create_directories(mediaDir());
        ASSERT_TRUE(svc->Sync()); // downloads, verified while they arrive: nothing read back
        EXPECT_EQ(hashed, 0);
    }
    std::string recordPath() const { return tmp.path() + "/.orvek-streamer/verified/" + kStation + ".json"; }
    // Sets a file's modification time, which moves its change time.
    static void setMtime(const std::string& path, timespec mtime)
    {
        timespec times[2] = {{0, UTIME_OMIT}, mtime};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    static timespec mtimeOf(const std::string& path)
    {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mtim;
    }

    std::atomic<int> hashed = 0;
    std::unique_ptr<SyncService> svc;
};

TEST_F(RecordTest, SteadyPassReadsNothingAndEveryChangeIsHashedAgain)
{
    ASSERT_TRUE(svc->Sync());
    EXPECT_EQ(hashed, 0);
    EXPECT_TRUE(logs.contains("✓ All tracks up to date"));

    struct Case {
        const char* what;
        std::function<void()> change;
        int hashes;           // files read by the next pass
        bool downloadsA;      // a.mp3 fetched again
        bool warns = false;   // the record was ignored with a warning
    };
    const std::vector<Case> cases = {
        {"rewritten in place, same bytes", [&] { test::writeFile(media("a.mp3"), "alpha content"); }, 1, false},
        {"rewritten in place, same size", [&] { test::writeFile(media("a.mp3"), "alphX content"); }, 1, true},
        {"truncated", [&] { fs::resize_file(media("a.mp3"), 3); }, 1, true},
        {"appended", [&] { std::ofstream(media("a.mp3"), std::ios::app) << "more"; }, 1, true},
        {"replaced by rename, same bytes",
         [&] {
             test::writeFile(media("a.new"), "alpha content");
             fs::rename(media("a.new"), media("a.mp3"));
         },
         1, false},
        {"modification time set back after a rewrite",
         [&] {
             timespec old = mtimeOf(media("a.mp3"));
             test::writeFile(media("a.mp3"), "alphX content");
             setMtime(media("a.mp3"), old);
         },
         1, true},
        {"another checksum from the back end", [&] { station.replaceContent("a", "alpha, new master"); }, 1, true},
        {"record missing", [&] { fs::remove(recordPath()); }, 3, false},
        {"record corrupt", [&] { test::writeFile(recordPath(), "{\"version\": 1, \"files\": [}"); }, 3, false, true},
        {"record of another station",
         [&] {
             auto doc = nlohmann::json::parse(test::readFile(recordPath()));
             doc["station_id"] = "elsewhere";
             test::writeFile(recordPath(), doc.dump());
         },
         3, false, true},
        {"record of another version",
         [&] {
             auto doc = nlohmann::json::parse(test::readFile(recordPath()));
             doc["version"] = 99;
             test::writeFile(recordPath(), doc.dump());
         },
         3, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        hashed = 0;
        logs.clear();
        const size_t downloadsBefore = station.count("file:a");
        ASSERT_TRUE(svc->Sync());
        EXPECT_EQ(hashed, c.hashes);
        EXPECT_EQ(station.count("file:a") - downloadsBefore, c.downloadsA ? 1u : 0u);
        EXPECT_EQ(logs.contains("Warning: Ignoring media verification record"), c.warns);
        // Whatever happened, the next pass knows every file again.
        hashed = 0;
        ASSERT_TRUE(svc->Sync());
        EXPECT_EQ(hashed, 0);
    }
    EXPECT_EQ(test::readFile(media("a.mp3")), "alpha, new master");
}

// A steady pass leaves the record file as it is; a last full check in the future (a clock set
// back) makes the next periodic pass the full check.
TEST_F(RecordTest, SteadyPassesLeaveTheRecordAloneAndAFutureCheckIsDue)
{
    struct stat before {}, after {};
    ASSERT_EQ(::stat(recordPath().c_str(), &before), 0);
    ASSERT_TRUE(svc->Sync());
    ASSERT_EQ(::stat(recordPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    auto doc = nlohmann::json::parse(test::readFile(recordPath()));
    const auto inAMonth = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
    doc["last_full_check"] = std::chrono::duration_cast<std::chrono::seconds>(inAMonth.time_since_epoch()).count();
    test::writeFile(recordPath(), doc.dump());
    SyncService::Options options;
    options.syncInterval = 20ms;
    std::atomic<int> loopHashed = 0;
    options.onFileHashed = [&] { ++loopHashed; };
    svc = makeService(options);
    ASSERT_TRUE(svc->Start());
    ASSERT_TRUE(test::eventually([&] {
        auto now = nlohmann::json::parse(test::readFile(recordPath()), nullptr, false);
        return now.is_object() && now.value("last_full_check", std::numeric_limits<int64_t>::max()) <=
                                      std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch()).count();
    }));
    svc.reset();
    EXPECT_GE(loopHashed, 3);
}

TEST_F(RecordTest, TheFullCheckCatchesCorruptionThatKeptTheIdentity)
{
    // Bit rot: other bytes, identity as recorded. Simulated by recording the damaged file's
    // identity, since the change time cannot be set back.
    test::writeFile(media("b.mp3"), "brAvo content");
    auto doc = nlohmann::json::parse(test::readFile(recordPath()));
    auto id = identityOf(media("b.mp3"));
    ASSERT_TRUE(id);
    doc["files"]["b.mp3"]["mtime_ns"] = id->mtimeNs;
    doc["files"]["b.mp3"]["ctime_ns"] = id->ctimeNs;
    doc["files"]["b.mp3"]["ino"] = id->ino;
    test::writeFile(recordPath(), doc.dump());

    ASSERT_TRUE(svc->Sync()); // a commanded pass trusts the record
    EXPECT_EQ(hashed, 0);
    EXPECT_EQ(test::readFile(media("b.mp3")), "brAvo content");

    // The service's own loop runs the full check once it is due (here at once).
    SyncService::Options options;
    options.syncInterval = 20ms;
    options.fullCheckInterval = 0ms;
    std::atomic<int> loopHashed = 0;
    options.onFileHashed = [&] { ++loopHashed; };
    svc = makeService(options);
    const size_t fetched = station.count("file:b");
    ASSERT_TRUE(svc->Start());
    // Written back, not just asked for: however slow the pass, it is over before the service goes.
    ASSERT_TRUE(test::eventually([&] { return station.count("file:b") > fetched && test::readFile(media("b.mp3")) == "bravo content"; }));
    svc.reset();
    EXPECT_GE(loopHashed, 3);
    EXPECT_EQ(test::readFile(media("b.mp3")), "bravo content");
}

} // namespace
} // namespace orvek::media
