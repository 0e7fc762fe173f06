/*
 * Downloads a station's block list over HTTP, keeps it in memory and works out which block is
 * active at the current moment. SyncSchedule replaces the list and evaluateCurrentBlock reads it
 * under the same m_mutex, so the two loops share data but never call each other. A newly fetched
 * list therefore has no effect on the active block until the next evaluation. Start does one round
 * of both on the caller's thread before it hands over to the loops. The Fetch calls bypass this
 * state and return the server's answer directly.
 */
#include "schedule/sync.h"

#include <algorithm>

#include "common/http_client.h"
#include "common/logger.h"
#include "common/stop_wait.h"
#include "common/text.h"
#include "schedule/evaluate.h"

namespace orvek::schedule {
namespace {

bool hasControlCharacter(std::string_view text)
{
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61, count as
    // below 0x20 and be rejected.
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// Runs tick every period on a fixed grid until stop is raised; ticks missed while one ran
// are dropped rather than run back to back.
template <class Fn>
void everyTick(const std::stop_token& stop, std::chrono::milliseconds period, Fn tick)
{
    using Clock = std::chrono::steady_clock;
    // The first tick comes one full period after the call, which is why Start does the first round
    // itself.
    auto next = Clock::now() + period;
    while (waitFor(stop, next - Clock::now())) {
        tick();
        auto now = Clock::now();
        // Steps along the grid to the first point after now. With a 10 s period, a tick due at 10
        // that ends at 25 moves next to 20, then 30, so the tick at 20 is dropped. The period must
        // be positive, or this loop would not end.
        do
            next += period;
        while (next <= now);
    }
}

// One authorised GET on a fresh client: the body of a 200 reply; errors name the step that failed.
Result<std::string> fetch(const std::string& url, const std::string& token, std::chrono::milliseconds timeout,
                             std::stop_token cancel, std::string_view fetchFailed)
{
    // Checked before a client exists, so nothing is sent for such a URL. The station ID goes into
    // the path unescaped, so a line break in it ends up here.
    if (hasControlCharacter(url))
        return fail("failed to create request: parse {}: invalid control character in URL",
                    text::quote(text::redactUrl(url)));
    http::Client client(timeout);
    client.setStopToken(std::move(cancel));
    auto reply = http::exchange(client, {.url = url, .headers = {http::bearer(token)}});
    if (!reply)
        return wrap(reply.error().reading ? "failed to read response" : fetchFailed, reply.error().error);
    // Any other status is an error, including other 2xx codes such as 204.
    if (reply->status != 200)
        return fail("API error (status {}): {}", reply->status, text::outside(reply->body, {token}));
    return std::move(reply->body);
}

} // namespace

ScheduleService::ScheduleService(std::string apiEndpoint, std::string token, std::string stationID,
                                 ScheduleOptions options)
    : m_apiEndpoint(std::move(apiEndpoint)),
      m_token(std::move(token)),
      m_stationID(std::move(stationID)),
      m_options(std::move(options))
{
}

ScheduleService::~ScheduleService()
{
    // The threads are joined right after this body; a fetch must not hold that up.
    m_destroying.request_stop();
}

void ScheduleService::SetOnChange(ChangeCallback callback) { m_onChange = std::move(callback); }

Status ScheduleService::Start()
{
    {
        std::lock_guard lock(m_lifecycleMutex);
        if (m_running || m_starting)
            return fail("schedule service already running");
        // Makes a second Start fail while this one fetches and evaluates, since m_lifecycleMutex
        // is not held during that time.
        m_starting = true;
    }
    ORVEK_LOG("[Schedule] Starting schedule sync service...");
    // A failed first fetch is only logged: Start still succeeds, and the sync loop tries again
    // after one interval.
    if (auto synced = SyncSchedule(); !synced)
        ORVEK_LOG("[Schedule] Warning: Initial schedule sync failed: {}", synced.error());
    evaluateCurrentBlock();

    // Threads of an earlier run (after Stop) are joined here, outside the lock.
    std::jthread oldSync;
    std::jthread oldEvaluation;
    // Declared after the two old threads, so it is destroyed before them and the mutex is free
    // while they are joined. Joining under the lock could deadlock with an old thread whose
    // callback is calling Stop.
    std::lock_guard lock(m_lifecycleMutex);
    // Moved out first because assigning to a jthread that is still joinable joins it on the spot,
    // here with the lock held.
    oldSync = std::move(m_syncThread);
    oldEvaluation = std::move(m_evaluationThread);
    m_starting = false;
    m_running = true;
    m_syncThread = std::jthread([this](std::stop_token stop) { syncLoop(std::move(stop)); });
    m_evaluationThread = std::jthread([this](std::stop_token stop) { evaluationLoop(std::move(stop)); });
    return ok();
}

// Joins nothing, so a callback on the evaluation thread can call it without waiting for itself.
// The stopped threads stay in their members until the next Start or the destructor joins them.
void ScheduleService::Stop()
{
    std::lock_guard lock(m_lifecycleMutex);
    if (!m_running)
        return;
    ORVEK_LOG("[Schedule] Stopping schedule sync service...");
    m_syncThread.request_stop();
    m_evaluationThread.request_stop();
    m_running = false;
}

void ScheduleService::syncLoop(std::stop_token stop)
{
    everyTick(stop, m_options.syncInterval, [this] {
        if (auto synced = SyncSchedule(); !synced)
            ORVEK_LOG("[Schedule] Sync error: {}", synced.error());
    });
}

void ScheduleService::evaluationLoop(std::stop_token stop)
{
    everyTick(stop, m_options.evaluationInterval, [this] { evaluateCurrentBlock(); });
}

Status ScheduleService::SyncSchedule()
{
    auto reply = fetch(fmt::format("{}/api/stations/{}/schedule", m_apiEndpoint, m_stationID), m_token,
                       m_options.httpTimeout, m_destroying.get_token(), "failed to fetch schedule");
    // Both error returns come before the swap, so a failed fetch or parse leaves the previous list
    // in use.
    if (!reply)
        return std::unexpected(reply.error());
    auto decoded = decodeScheduleResponse(*reply);
    if (!decoded)
        return wrap("failed to parse schedule response", decoded.error());

    // Read before the swap, after which decoded->Data holds the old list: with 5 blocks replacing
    // 3, the log would say 3.
    size_t count = decoded->Data.size();
    {
        std::lock_guard lock(m_mutex);
        m_blocks.swap(decoded->Data); // the old list is freed after the lock is released
    }
    ORVEK_LOG("[Schedule] Synced {} schedule blocks", count);
    return ok();
}

void ScheduleService::evaluateCurrentBlock()
{
    // Held through the callback, so changes are reported in the order they were found, even when
    // Start evaluates while a stopped loop is finishing its last tick. The time is read after
    // locking, so a waiting evaluation does not use a stale moment.
    std::lock_guard evaluating(m_evaluationMutex);
    LocalMoment now = localMoment(m_options.now());
    std::optional<ScheduleBlock> active;
    {
        std::lock_guard lock(m_mutex);
        active = activeBlock(m_blocks, now);
        std::string prevBlockID = m_currentBlock ? m_currentBlock->ID : std::string();
        std::string newBlockID = active ? active->ID : std::string();
        // Same ID: keep the copy made when it was reported, even if its other fields changed since.
        if (prevBlockID == newBlockID)
            return;
        // Stored before the callback runs and m_mutex is released by then, so a callback can call
        // GetCurrentBlock and see the new block.
        m_currentBlock = active;
    }
    if (active)
        ORVEK_LOG("[Schedule] Active block changed: {} ({})", text::outside(active->Name),
                  text::outside(active->SourceType));
    else
        ORVEK_LOG("[Schedule] No active schedule block");
    if (m_onChange)
        m_onChange(active);
}

// Gives the result of the last evaluation rather than a fresh one, so it can lag behind the clock
// by about an evaluation interval.
std::optional<ScheduleBlock> ScheduleService::GetCurrentBlock() const
{
    std::lock_guard lock(m_mutex);
    return m_currentBlock;
}

std::vector<ScheduleBlock> ScheduleService::GetAllBlocks() const
{
    std::lock_guard lock(m_mutex);
    return m_blocks;
}

// An empty optional is a successful reply without a block; failures come back as the error, worded
// by the caller's two texts.
Result<std::optional<ScheduleBlock>> ScheduleService::fetchBlock(const std::string& which,
                                                                 std::string_view fetchFailed,
                                                                 std::string_view parseFailed) const
{
    auto reply = fetch(fmt::format("{}/api/stations/{}/schedule/{}", m_apiEndpoint, m_stationID, which), m_token,
                       m_options.httpTimeout, m_destroying.get_token(), fetchFailed);
    if (!reply)
        return std::unexpected(reply.error());
    auto decoded = decodeCurrentBlockResponse(*reply);
    if (!decoded)
        return wrap(parseFailed, decoded.error());
    return std::move(decoded->Data);
}

Result<std::optional<ScheduleBlock>> ScheduleService::FetchCurrentBlockFromAPI() const
{
    return fetchBlock("current", "failed to fetch current block", "failed to parse current block response");
}

Result<std::optional<ScheduleBlock>> ScheduleService::FetchNextBlockFromAPI() const
{
    return fetchBlock("next", "failed to fetch next block", "failed to parse next block response");
}

} // namespace orvek::schedule
