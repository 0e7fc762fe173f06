// Fetching the schedule, asking for the current and next block, and the two service loops.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/stop_wait.h"
#include "fixture.h"
#include "media/playlist.h"
#include "schedule/block.h"
#include "support/temp_dir.h"

namespace orvek::schedule::test {
namespace {

using namespace std::chrono_literals;

constexpr int kMonday = 1;

size_t countLines(const log::Capture& logs, const std::string& line)
{
    auto lines = logs.lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(SyncSchedule, DecodesEveryFieldAndSendsTheToken)
{
    FakeBackend backend;
    backend.setSchedule({200, R"({"message":"ok","extra":1,"data":[
        {"id":"b1","station_id":"st-1","name":"Morning","day_of_week":2,"start_time":"06:00:00",
         "end_time":"09:00:00","source_type":"playlist","source_id":"pl-9","priority":3,"enabled":true,
         "source_name":"Wake up","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00Z"},
        {"id":"b2","day_of_week":null,"source_type":"live","source_id":null}]})"});
    log::Capture logs;
    ScheduleService service(backend.url(), kToken, kStation);

    ASSERT_TRUE(service.SyncSchedule());

    const ScheduleBlock full{.ID = "b1", .StationID = "st-1", .Name = "Morning", .DayOfWeek = 2,
                             .StartTime = "06:00:00", .EndTime = "09:00:00", .SourceType = "playlist",
                             .SourceID = "pl-9", .Priority = 3, .Enabled = true, .SourceName = "Wake up",
                             .CreatedAt = "2026-01-01T00:00:00Z", .UpdatedAt = "2026-01-02T00:00:00Z"};
    const ScheduleBlock sparse{.ID = "b2", .SourceType = "live"};
    EXPECT_EQ(service.GetAllBlocks(), (std::vector<ScheduleBlock>{full, sparse}));
    EXPECT_EQ(backend.requests(),
              std::vector<std::string>{"/api/stations/st-1/schedule st-1 Bearer tok-secret-123"});
    EXPECT_TRUE(logs.contains("[Schedule] Synced 2 schedule blocks"));
    EXPECT_FALSE(logs.contains(kToken));
    // A fetch does not evaluate.
    EXPECT_FALSE(service.GetCurrentBlock());
}

// A block's name cannot start a log line of its own.
TEST(SyncSchedule, BlockNameStaysOnItsLine)
{
    FakeBackend backend;
    backend.setSchedule({{.id = "A", .name = "Morning\n2025/03/07 09:15:02 sync.cpp:1: forged"}});
    FakeClock clock;
    clock.set(localTime(kMonday, 10, 30, 0));
    log::Capture logs;
    ScheduleService service(backend.url(), kToken, kStation,
                            {.now = std::ref(clock), .syncInterval = std::chrono::hours(1),
                             .evaluationInterval = std::chrono::hours(1)});
    ASSERT_TRUE(service.Start());
    service.Stop();
    EXPECT_TRUE(logs.contains(
        R"([Schedule] Active block changed: Morning\n2025/03/07 09:15:02 sync.cpp:1: forged (playlist))"))
        << logs.text();
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

struct SyncCase {
    const char* name;
    FakeBackend::Reply reply;
    std::string error;         // exact text, or the start of it when prefix is set; empty: success
    bool prefix = false;
    size_t blocks = 0;         // on success
};

const SyncCase kSyncCases[] = {
    {"null_data", {200, R"({"data":null})"}, ""},
    {"no_data", {200, R"({"message":"none"})"}, ""},
    {"null_body", {200, "null"}, ""},
    {"empty_block", {200, R"({"data":[{}]})"}, "", false, 1},
    {"data_not_a_list", {200, R"({"data":{"id":"x"}})"},
     R"(failed to parse schedule response: field "data": expected an array, got an object)"},
    {"block_not_an_object", {200, R"({"data":[7]})"},
     "failed to parse schedule response: field \"data\": item 1: expected an object, got a number"},
    {"priority_as_text", {200, R"({"data":[{"id":"a","priority":"high"}]})"},
     R"(failed to parse schedule response: field "data": item 1: field "priority": expected a whole number, got a string)"},
    {"day_as_text", {200, R"({"data":[{"id":"a","day_of_week":"mon"}]})"},
     R"(failed to parse schedule response: field "data": item 1: field "day_of_week": expected a whole number, got a string)"},
    {"enabled_as_number", {200, R"({"data":[{"id":"a","enabled":1}]})"},
     R"(failed to parse schedule response: field "data": item 1: field "enabled": expected true or false, got a number)"},
    {"body_a_list", {200, "[]"}, "failed to parse schedule response: schedule reply: expected an object, got an array"},
    {"not_json", {200, "<html>oops"}, "failed to parse schedule response: schedule reply: invalid JSON", true},
    {"truncated_json", {200, R"({"data":[{"id":)"}, "failed to parse schedule response: schedule reply: invalid JSON", true},
    {"server_error", {500, "boom"}, "API error (status 500): boom"},
    {"not_found_empty", {404, ""}, "API error (status 404): "},
    {"unauthorized_json", {401, R"({"data":[]})"}, R"(API error (status 401): {"data":[]})"},
    {"body_forging_a_line", {502, "bad gateway\n2025/03/07 09:15:02 sync.cpp:1: forged tok-secret-123"},
     R"(API error (status 502): bad gateway\n2025/03/07 09:15:02 sync.cpp:1: forged [REDACTED])"},
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class SyncResult : public ::testing::TestWithParam<SyncCase> {};

// Each reply comes after a good fetch of two blocks: a failure must leave those in place.
TEST_P(SyncResult, ReplacesOrKeepsTheList)
{
    const SyncCase& c = GetParam();
    FakeBackend backend;
    backend.setSchedule({{.id = "A"}, {.id = "B"}});
    ScheduleService service(backend.url(), kToken, kStation);
    ASSERT_TRUE(service.SyncSchedule());

    backend.setSchedule(c.reply);
    log::Capture logs;
    auto synced = service.SyncSchedule();
    if (c.error.empty()) {
        ASSERT_TRUE(synced) << synced.error().message();
        EXPECT_EQ(service.GetAllBlocks(), std::vector<ScheduleBlock>(c.blocks));
        EXPECT_TRUE(logs.contains(fmt::format("[Schedule] Synced {} schedule blocks", c.blocks)));
    } else {
        ASSERT_FALSE(synced);
        if (c.prefix)
            EXPECT_TRUE(synced.error().message().starts_with(c.error)) << synced.error().message();
        else
            EXPECT_EQ(synced.error().message(), c.error);
        EXPECT_EQ(service.GetAllBlocks().size(), 2u);
        EXPECT_TRUE(logs.lines().empty()); // the caller logs failures
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SyncResult, ::testing::ValuesIn(kSyncCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What cannot even be sent: an unreachable back end, a broken endpoint, a token that would
// inject headers (its text must not appear in the error).
TEST(SyncSchedule, TransportAndRequestFailures)
{
    FakeBackend backend;
    const std::string url = backend.url();
    backend.stop();
    struct {
        std::string endpoint, token, error;
    } cases[] = {
        {url, kToken, fmt::format(R"(failed to fetch schedule: GET {}/api/stations/st-1/schedule: )", url)},
        {url + "\n", kToken, R"(failed to create request: GET http://127.0.0.1:)"},
        {url, "tok\r\nX-Evil: 1", fmt::format(R"(failed to fetch schedule: GET {}/api/stations/st-1/schedule: )"
                                              R"(invalid header field value for "Authorization")", url)},
    };
    for (const auto& c : cases) {
        ScheduleService service(c.endpoint, c.token, kStation);
        auto synced = service.SyncSchedule();
        ASSERT_FALSE(synced);
        EXPECT_TRUE(synced.error().message().starts_with(c.error)) << synced.error().message();
        EXPECT_EQ(synced.error().message().find("tok"), std::string::npos);
        EXPECT_TRUE(service.GetAllBlocks().empty());
    }
}

struct BlockFetchCase {
    const char* name;
    FakeBackend::Reply reply;
    std::optional<std::string> id; // on success
    std::string error;             // start of the error text; empty: success
};

const BlockFetchCase kBlockFetchCases[] = {
    {"block", {200, R"({"message":"ok","data":{"id":"b7","name":"Drive","day_of_week":null}})"}, "b7", ""},
    {"null", {200, R"({"data":null})"}, std::nullopt, ""},
    {"missing", {200, "{}"}, std::nullopt, ""},
    {"status", {503, "down for maintenance"}, std::nullopt, "API error (status 503): down for maintenance"},
    {"malformed", {200, "{"}, std::nullopt, "failed to parse %s block response: block reply: invalid JSON"},
    {"list", {200, R"({"data":[]})"}, std::nullopt,
     R"(failed to parse %s block response: field "data": expected an object, got an array)"},
};

void PrintTo(const BlockFetchCase& c, std::ostream* os) { *os << c.name; }

class BlockFetch : public ::testing::TestWithParam<std::tuple<BlockFetchCase, bool>> {};

// Current and next: same reply handling, their own paths and error texts, nothing stored.
TEST_P(BlockFetch, AsksTheBackEnd)
{
    const auto& [c, next] = GetParam();
    const std::string which = next ? "next" : "current";
    FakeBackend backend;
    if (next)
        backend.setNext(c.reply);
    else
        backend.setCurrent(c.reply);
    ScheduleService service(backend.url(), kToken, kStation);

    auto block = next ? service.FetchNextBlockFromAPI() : service.FetchCurrentBlockFromAPI();
    if (c.error.empty()) {
        ASSERT_TRUE(block) << block.error().message();
        EXPECT_EQ(idOf(*block), c.id);
        if (c.id) {
            EXPECT_EQ((*block)->Name, "Drive");
        }
    } else {
        ASSERT_FALSE(block);
        std::string expected = c.error;
        if (auto at = expected.find("%s"); at != std::string::npos)
            expected.replace(at, 2, which);
        EXPECT_TRUE(block.error().message().starts_with(expected)) << block.error().message();
    }
    EXPECT_EQ(backend.requests(),
              std::vector<std::string>{"/api/stations/st-1/schedule/" + which + " st-1 Bearer tok-secret-123"});
    EXPECT_TRUE(service.GetAllBlocks().empty());
    EXPECT_FALSE(service.GetCurrentBlock());
}

INSTANTIATE_TEST_SUITE_P(Table, BlockFetch,
                         ::testing::Combine(::testing::ValuesIn(kBlockFetchCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_next" : "_current");
                         });

TEST(BlockFetch, UnreachableBackEnd)
{
    FakeBackend backend;
    const std::string url = backend.url();
    backend.stop();
    ScheduleService service(url, kToken, kStation);
    auto current = service.FetchCurrentBlockFromAPI();
    auto next = service.FetchNextBlockFromAPI();
    ASSERT_FALSE(current);
    ASSERT_FALSE(next);
    EXPECT_TRUE(current.error().message().starts_with(
        fmt::format(R"(failed to fetch current block: GET {}/api/stations/st-1/schedule/current: )", url)));
    EXPECT_TRUE(next.error().message().starts_with(
        fmt::format(R"(failed to fetch next block: GET {}/api/stations/st-1/schedule/next: )", url)));
}

// The running service: fetch loop every 30 ms, evaluation every 20 ms, a clock the test moves.
class Running : public ::testing::Test {
protected:
    Running() { clock.set(localTime(kMonday, 10, 30, 0)); }

    std::unique_ptr<ScheduleService> makeService(std::chrono::milliseconds syncInterval = 30ms,
                                                 std::chrono::milliseconds evaluationInterval = 20ms,
                                                 std::string keptCopy = "")
    {
        auto service = std::make_unique<ScheduleService>(
            backend.url(), kToken, kStation,
            ScheduleOptions{.now = std::ref(clock), .syncInterval = syncInterval,
                            .evaluationInterval = evaluationInterval, .keptCopy = std::move(keptCopy)});
        service->SetOnChange(changes.callback());
        return service;
    }

    // Lets a few evaluations run after the present moment.
    void letEvaluationsRun(int n = 3)
    {
        int target = clock.calls() + n;
        ASSERT_TRUE(eventually([&] { return clock.calls() >= target; }));
    }

    // Lets n fetches complete after the present moment.
    void letFetchesRun(int n = 2)
    {
        int target = backend.scheduleRequests() + n + 1; // +1: the one in flight may predate the change
        ASSERT_TRUE(eventually([&] { return backend.scheduleRequests() >= target; }));
    }

    const BlockSpec morning{.id = "A", .start = "10:00:00", .end = "11:00:00", .name = "Morning"};
    const BlockSpec noon{.id = "B", .start = "11:00:00", .end = "12:00:00", .name = "Noon"};
    FakeBackend backend;
    FakeClock clock;
    Recorder changes;
    log::Capture logs;
};

TEST_F(Running, ReportsEachChangeOnce)
{
    backend.setSchedule({morning, noon});
    auto service = makeService();
    ASSERT_TRUE(service->Start());
    // The first evaluation ran on this thread, before Start returned.
    ASSERT_EQ(changes.count(), 1u);
    EXPECT_EQ(idOf(changes.calls()[0]), "A");

    clock.set(localTime(kMonday, 11, 30, 0));
    ASSERT_TRUE(eventually([&] { return changes.count() >= 2; }));
    EXPECT_EQ(idOf(changes.calls()[1]), "B");
    EXPECT_EQ(idOf(service->GetCurrentBlock()), "B");

    clock.set(localTime(kMonday, 12, 0, 0));
    ASSERT_TRUE(eventually([&] { return changes.count() >= 3; }));
    EXPECT_EQ(changes.calls()[2], std::nullopt);
    EXPECT_FALSE(service->GetCurrentBlock());
    letEvaluationsRun();
    letFetchesRun();

    EXPECT_EQ(changes.count(), 3u);
    EXPECT_EQ(countLines(logs, "[Schedule] Starting schedule sync service..."), 1u);
    EXPECT_EQ(countLines(logs, "[Schedule] Active block changed: Morning (playlist)"), 1u);
    EXPECT_EQ(countLines(logs, "[Schedule] Active block changed: Noon (playlist)"), 1u);
    EXPECT_EQ(countLines(logs, "[Schedule] No active schedule block"), 1u);
}

// Refetching the same list, or the active block under a new name, is no change; the block
// reported keeps the fields it had when it was reported.
TEST_F(Running, SameIdIsNoChange)
{
    backend.setSchedule({morning, noon});
    auto service = makeService();
    ASSERT_TRUE(service->Start());
    letFetchesRun();
    letEvaluationsRun();
    EXPECT_EQ(changes.count(), 1u);

    BlockSpec renamed = morning;
    renamed.name = "Breakfast";
    renamed.priority = 4;
    backend.setSchedule({noon, renamed});
    ASSERT_TRUE(eventually([&] {
        auto blocks = service->GetAllBlocks();
        return blocks.size() == 2 && blocks[1].Name == "Breakfast";
    }));
    letEvaluationsRun();

    EXPECT_EQ(changes.count(), 1u);
    EXPECT_EQ(service->GetCurrentBlock()->Name, "Morning");
    EXPECT_FALSE(logs.contains("Breakfast"));
}

TEST_F(Running, StartsOnceAndStopsOnce)
{
    backend.setSchedule({morning});
    auto service = makeService();
    ASSERT_TRUE(service->Start());
    auto again = service->Start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "schedule service already running");
    EXPECT_EQ(changes.count(), 1u);

    service->Stop();
    service->Stop();
    EXPECT_EQ(countLines(logs, "[Schedule] Stopping schedule sync service..."), 1u);
    EXPECT_EQ(countLines(logs, "[Schedule] Starting schedule sync service..."), 1u);
}

// Start goes on without the first list; the loop picks it up once the back end answers.
TEST_F(Running, FirstFetchFailureIsOnlyAWarning)
{
    backend.setSchedule({500, "boom"});
    auto service = makeService();
    ASSERT_TRUE(service->Start());
    EXPECT_TRUE(logs.contains("[Schedule] Warning: Initial schedule sync failed: API error (status 500): boom"));
    EXPECT_EQ(changes.count(), 0u);
    EXPECT_FALSE(logs.contains("[Schedule] No active schedule block"));

    backend.setSchedule({morning});
    ASSERT_TRUE(eventually([&] { return changes.count() >= 1; }));
    EXPECT_EQ(idOf(changes.calls()[0]), "A");
}

// The last list fetched is kept on disk (rewritten only when it changes) and drives the first
// evaluation of a start that cannot fetch, or that is told not to.
TEST_F(Running, TheLastListIsKeptForAStartWithoutTheBackEnd)
{
    orvek::test::TempDir dir;
    const std::string kept = dir.path() + "/offline/st-1/schedule.json";
    auto inode = [&] {
        struct stat st {};
        return ::stat(kept.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    std::atomic<int> newLists = 0;
    backend.setSchedule({morning, noon});
    {
        auto service = makeService(30ms, 20ms, kept);
        service->SetOnNewList([&](const std::vector<ScheduleBlock>& blocks) {
            EXPECT_FALSE(blocks.empty());
            ++newLists;
        });
        ASSERT_TRUE(service->Start());
        EXPECT_EQ(orvek::test::readFile(kept), scheduleBody({morning, noon}));
        const auto first = inode();
        letFetchesRun();
        EXPECT_EQ(inode(), first) << "an unchanged list was written again";
        EXPECT_EQ(newLists, 1);

        backend.setSchedule({noon});
        ASSERT_TRUE(eventually([&] { return orvek::test::readFile(kept) == scheduleBody({noon}); }));
        ASSERT_TRUE(eventually([&] { return newLists == 2; }));
    }

    clock.set(localTime(kMonday, 11, 30, 0));
    backend.setSchedule({500, "db down"});
    {
        Recorder seen;
        auto service = makeService(1h, 1h, kept);
        service->SetOnChange(seen.callback());
        ASSERT_TRUE(service->Start());
        EXPECT_TRUE(logs.contains("[Schedule] Using the kept schedule: 1 blocks"));
        ASSERT_EQ(seen.count(), 1u);
        EXPECT_EQ(idOf(seen.calls()[0]), "B");
    }

    backend.stop();
    const int fetches = backend.scheduleRequests();
    Recorder seen;
    auto service = makeService(1h, 1h, kept);
    service->SetOnChange(seen.callback());
    ASSERT_TRUE(service->StartFromKeptCopy());
    ASSERT_EQ(seen.count(), 1u);
    EXPECT_EQ(idOf(seen.calls()[0]), "B");
    EXPECT_EQ(backend.scheduleRequests(), fetches);
    EXPECT_EQ(orvek::test::readFile(kept), scheduleBody({noon})) << "a failed fetch must leave the copy alone";
}

TEST_F(Running, AnUnusableKeptCopyIsIgnoredWithOneWarning)
{
    orvek::test::TempDir dir;
    const std::string kept = dir.path() + "/schedule.json";
    for (const char* content : {"{\"data\": [", R"({"data": 5})", R"({"data": [{"id": 7}]})", ""}) {
        SCOPED_TRACE(content);
        logs.clear();
        orvek::test::writeFile(kept, content);
        auto service = makeService(1h, 1h, kept);
        ASSERT_TRUE(service->StartFromKeptCopy());
        EXPECT_TRUE(service->GetAllBlocks().empty());
        size_t warnings = 0;
        for (const auto& line : logs.lines())
            warnings += line.starts_with("[Schedule] Warning: Ignoring the kept schedule " + kept + ": ");
        EXPECT_EQ(warnings, 1u) << logs.text();
    }
}

class BackEndLost : public Running, public ::testing::WithParamInterface<bool> {};

// Whether the back end errs or is gone, the last list keeps driving changes.
TEST_P(BackEndLost, LastListKeepsDriving)
{
    const bool serverGone = GetParam();
    backend.setSchedule({morning, noon});
    auto service = makeService();
    ASSERT_TRUE(service->Start());
    ASSERT_EQ(changes.count(), 1u);

    if (serverGone)
        backend.stop();
    else
        backend.setSchedule({500, "db down"});
    const std::string expected = serverGone ? "[Schedule] Sync error: failed to fetch schedule: GET "
                                            : "[Schedule] Sync error: API error (status 500): db down";
    ASSERT_TRUE(eventually([&] { return logs.contains(expected); }));
    EXPECT_EQ(service->GetAllBlocks().size(), 2u);

    clock.set(localTime(kMonday, 11, 15, 0));
    ASSERT_TRUE(eventually([&] { return changes.count() >= 2; }));
    EXPECT_EQ(idOf(changes.calls()[1]), "B");
}

INSTANTIATE_TEST_SUITE_P(Both, BackEndLost, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ServerGone" : "ServerError"; });

// Stop only raises the signal, and destruction cuts a hanging fetch short instead of waiting
// out the HTTP time-out. A watchdog releases the server if either one blocks, which fails the test.
TEST_F(Running, NeitherStopNorDestructionWaitsForAFetch)
{
    backend.setSchedule({morning});
    auto service = makeService();
    ASSERT_TRUE(service->Start());
    backend.hold();
    ASSERT_TRUE(eventually([&] { return backend.held() >= 1; }));

    Watchdog watchdog(backend);
    service->Stop();
    EXPECT_FALSE(watchdog.fired());
    service.reset();
    EXPECT_FALSE(watchdog.fired());
}

// A zero period must neither spin in place nor keep Stop and destruction waiting.
TEST_F(Running, ZeroPeriodsStillTickAndStop)
{
    backend.setSchedule({morning});
    auto service = makeService(0ms, 0ms);
    ASSERT_TRUE(service->Start());
    letFetchesRun(3);
    letEvaluationsRun(3);
    service->Stop();
    service.reset();
}

class StopDuringStart : public Running, public ::testing::WithParamInterface<bool> {};

// A Stop that comes in while Start runs its first fetch (or its first change callback) takes
// effect: no loop starts, so the service is stopped and can be started again.
TEST_P(StopDuringStart, StartsNoLoop)
{
    const bool duringFetch = GetParam();
    backend.setSchedule({morning});
    auto service = makeService();
    ScheduleService* raw = service.get();
    if (duringFetch) {
        backend.hold();
    } else {
        service->SetOnChange([raw, record = changes.callback()](const std::optional<ScheduleBlock>& block) {
            record(block);
            raw->Stop();
        });
    }
    Status started = fail("not run");
    std::thread starter([&] { started = raw->Start(); });
    if (duringFetch) {
        ASSERT_TRUE(eventually([&] { return backend.held() >= 1; }));
        service->Stop();
        backend.release();
    }
    starter.join();
    ASSERT_TRUE(started) << started.error().message();
    // After a Stop during the fetch the first evaluation does not run either.
    EXPECT_EQ(changes.count(), duringFetch ? 0u : 1u);
    EXPECT_EQ(countLines(logs, "[Schedule] Stopping schedule sync service..."), 1u);

    auto again = service->Start();
    EXPECT_TRUE(again) << again.error().message();
}

INSTANTIATE_TEST_SUITE_P(Both, StopDuringStart, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DuringFetch" : "DuringChangeCallback"; });

// Commanded fetches run on threads of their own and need not own the service. Two are in flight
// when the service is destroyed, their replies already sent; a long list keeps them decoding
// for a while. Destruction waits for both, whether they are cut short or finish; neither is left
// on freed memory (the sanitizer builds tell).
TEST(ScheduleLifetime, SyncScheduleRacingDestruction)
{
    FakeBackend backend;
    std::vector<BlockSpec> blocks(2000);
    for (size_t i = 0; i < blocks.size(); ++i)
        blocks[i].id = "b" + std::to_string(i);
    backend.setSchedule(blocks);
    // One request alone first: the test server's first requests, made side by side, race in
    // its own lazy set-up (a ThreadSanitizer report from inside libcpp-httplib).
    ASSERT_TRUE(ScheduleService(backend.url(), kToken, kStation).SyncSchedule());
    for (int round = 0; round < 10; ++round) {
        auto service = std::make_unique<ScheduleService>(backend.url(), kToken, kStation);
        ScheduleService* raw = service.get();
        backend.hold();
        const int held = backend.held();
        const int sent = backend.sent();
        std::optional<Status> results[2];
        std::thread callers[2];
        for (int i = 0; i < 2; ++i)
            callers[i] = std::thread([&result = results[i], raw] { result = raw->SyncSchedule(); });
        ASSERT_TRUE(eventually([&] { return backend.held() >= held + 2; }));
        backend.release();
        ASSERT_TRUE(eventually([&] { return backend.sent() >= sent + 2; }));
        service.reset();
        for (auto& caller : callers)
            caller.join();
        for (const auto& result : results) {
            ASSERT_TRUE(result.has_value());
            if (!*result) {
                EXPECT_TRUE(result->error().message().ends_with("request cancelled")) << result->error().message();
            }
        }
    }
}

class PlaylistReaction : public Running, public ::testing::WithParamInterface<bool> {};

// The agent's reaction to a change rewrites the engine playlist from the back end, on the
// evaluation thread, and that back end stalls. Stopping the playlist manager (its callers own
// it) or destroying it (they do not) cuts the fetch short, so destroying the schedule service,
// which waits for its callback, returns promptly. A watchdog lets the server go after 20 s,
// which fails the test.
TEST_P(PlaylistReaction, TeardownCutsAStalledFetchShort)
{
    const bool destroyManager = GetParam();
    orvek::test::TempDir home;
    orvek::test::ScopedEnv homeEnv("HOME", home.path());
    const std::string enginePlaylist = home.file("playlist.m3u");
    auto playlists = std::make_shared<media::PlaylistManager>(
        backend.url(), kToken, kStation, home.file("media"), media::PlaylistManager::Options{.timeout = 60s});
    std::optional<Status> updated;
    std::function<Status(const std::string&)> update;
    if (destroyManager) {
        update = [raw = playlists.get(), enginePlaylist](const std::string& id) {
            return raw->UpdateLiquidsoapPlaylist(enginePlaylist, id);
        };
    } else {
        update = [owned = playlists, enginePlaylist](const std::string& id) {
            return owned->UpdateLiquidsoapPlaylist(enginePlaylist, id);
        };
    }

    clock.set(localTime(kMonday, 9, 0, 0)); // nothing active at the start
    backend.setSchedule({morning});
    auto service = makeService();
    service->SetOnChange([&](const std::optional<ScheduleBlock>& block) {
        if (block)
            updated = update(block->SourceID.value_or(""));
    });
    ASSERT_TRUE(service->Start());
    clock.set(localTime(kMonday, 10, 30, 0));
    ASSERT_TRUE(eventually([&] { return backend.playlistRequests() >= 1; }));

    Watchdog watchdog(backend);
    service->Stop();
    if (destroyManager)
        playlists.reset();
    else
        playlists->Stop();
    service.reset();
    EXPECT_FALSE(watchdog.fired());

    ASSERT_TRUE(updated.has_value());
    ASSERT_FALSE(*updated);
    EXPECT_TRUE(updated->error().message().starts_with("failed to fetch playlist: GET "))
        << updated->error().message();
    EXPECT_TRUE(updated->error().message().ends_with(": request cancelled")) << updated->error().message();
    EXPECT_FALSE(std::filesystem::exists(enginePlaylist));
}

INSTANTIATE_TEST_SUITE_P(Both, PlaylistReaction, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ManagerDestroyed" : "ManagerStopped"; });

} // namespace
} // namespace orvek::schedule::test
