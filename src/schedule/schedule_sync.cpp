/*
 * Keeps the station's schedule current and reports changes of the active block. One thread fetches
 * the list at intervals, another works out the active block from the stored list and the clock;
 * they meet in m_blocks and m_currentBlock under m_mutex. m_lifecycleMutex guards the threads and
 * the start and stop flags, m_keepMutex the kept copy and the last fetched body. Callbacks are
 * read without a lock, so they have to be set before Start.
 */
#include "schedule/schedule_sync.h"

#include "common/authorized_get.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/periodic.h"
#include "common/text.h"
#include "schedule/evaluate.h"

namespace orvek::schedule {
namespace {

Error shuttingDown() { return Error("schedule service shutting down"); }

} // namespace

ScheduleService::ScheduleService(std::string apiEndpoint, std::string token, std::string stationID,
                                 ScheduleOptions options)
    : ScheduleService(std::move(apiEndpoint), fixedToken(std::move(token)), std::move(stationID), std::move(options))
{
}

ScheduleService::ScheduleService(std::string apiEndpoint, std::shared_ptr<TokenSource> tokens, std::string stationID,
                                 ScheduleOptions options)
    : m_apiEndpoint(std::move(apiEndpoint)),
      m_tokens(std::move(tokens)),
      m_stationID(std::move(stationID)),
      m_options(std::move(options))
{
}

ScheduleService::~ScheduleService() { closeCalls(); }

// The mutex is let go before m_calls.close, because a Start in flight needs it to finish. Asking a
// thread that was never started to stop does nothing.
void ScheduleService::closeCalls()
{
    auto stopLoops = [this] {
        std::lock_guard lock(m_lifecycleMutex);
        m_syncThread.request_stop();
        m_evaluationThread.request_stop();
    };
    stopLoops();
    m_calls.close();
    stopLoops(); // a Start that was in flight may have started them meanwhile
}

void ScheduleService::Close()
{
    // Stop has to come first: once the calls are closed it is turned away at its entry and would
    // leave m_running set.
    Stop();
    closeCalls();
}

void ScheduleService::SetOnChange(ChangeCallback callback) { m_onChange = std::move(callback); }

void ScheduleService::SetOnNewList(std::function<void(const std::vector<ScheduleBlock>&)> callback)
{
    m_onNewList = std::move(callback);
}

Status ScheduleService::Start() { return start(true); }

Status ScheduleService::StartFromKeptCopy() { return start(false); }

Status ScheduleService::start(bool fetchFirst)
{
    auto call = m_calls.enter();
    if (!call)
        return std::unexpected(shuttingDown());
    {
        std::lock_guard lock(m_lifecycleMutex);
        if (m_running || m_starting)
            return fail("schedule service already running");
        // Holds off a second Start while the first fetch runs without the lock.
        m_starting = true;
        m_stopDuringStart = false;
    }
    ORVEK_LOG("[Schedule] Starting schedule sync service...");
    if (!fetchFirst) {
        loadKeptCopy();
    } else if (auto synced = SyncSchedule(); !synced) {
        ORVEK_LOG("[Schedule] Warning: Initial schedule sync failed: {}", synced.error());
        loadKeptCopy(); // the back end may be away for a while: go on with what it said last
    }
    // Runs on the caller's thread before the loops exist, so the current block is known when Start
    // returns and the change callback may be called from within it.
    if (!stopDuringStart())
        evaluateCurrentBlock();

    // Threads of an earlier run (after Stop) are joined here, outside the lock.
    std::jthread oldSync;
    std::jthread oldEvaluation;
    // Declared after oldSync and oldEvaluation, so it is released before their destructors join.
    // An old loop may still be in a callback that calls Stop, which needs this mutex.
    std::lock_guard lock(m_lifecycleMutex);
    m_starting = false;
    // A Stop or a close that came during the start wins: no threads are started, m_running stays
    // false, and the result is still ok.
    if (m_stopDuringStart || m_calls.token().stop_requested())
        return ok();
    // Moving the old threads out leaves the members empty. Assigning over a joinable jthread would
    // join it on the spot, under the lock.
    oldSync = std::move(m_syncThread);
    oldEvaluation = std::move(m_evaluationThread);
    m_running = true;
    m_syncThread = std::jthread([this](std::stop_token stop) { syncLoop(std::move(stop)); });
    m_evaluationThread = std::jthread([this](std::stop_token stop) { evaluationLoop(std::move(stop)); });
    return ok();
}

bool ScheduleService::stopDuringStart()
{
    std::lock_guard lock(m_lifecycleMutex);
    return m_stopDuringStart;
}

// Only asks the loops to stop and does not wait for them, so a round under way can still finish
// and call back after this returns. The threads are joined by a later Start or when they are
// destroyed.
void ScheduleService::Stop()
{
    auto call = m_calls.enter();
    if (!call)
        return;
    std::lock_guard lock(m_lifecycleMutex);
    // A second Stop during the same start falls through to the m_running test, which is still
    // false, and returns without logging.
    if (m_starting && !m_stopDuringStart) {
        ORVEK_LOG("[Schedule] Stopping schedule sync service...");
        m_stopDuringStart = true;
        return;
    }
    if (!m_running)
        return;
    ORVEK_LOG("[Schedule] Stopping schedule sync service...");
    m_syncThread.request_stop();
    m_evaluationThread.request_stop();
    m_running = false;
}

bool ScheduleService::loadKeptCopy()
{
    const std::string& path = m_options.keptCopy;
    if (path.empty() || !files::exists(path))
        return false;
    auto text = files::readFile(path);
    // The file holds a reply body as it was received, so the decoder for replies reads it too. A
    // copy that cannot be read or decoded leaves m_blocks as it was.
    auto decoded = text ? decodeScheduleResponse(*text) : std::unexpected(text.error());
    if (!decoded) {
        ORVEK_LOG("[Schedule] Warning: Ignoring the kept schedule {}: {}", path, decoded.error());
        return false;
    }
    const size_t count = decoded->Data.size();
    {
        std::lock_guard lock(m_mutex);
        // Neither m_lastFetched nor the new-list callback is touched here, so the next fetch is
        // compared with the last fetched body and not with this file.
        m_blocks.swap(decoded->Data);
    }
    ORVEK_LOG("[Schedule] Using the kept schedule: {} blocks", count);
    return true;
}

void ScheduleService::keep(const std::string& body)
{
    if (m_options.keptCopy.empty())
        return;
    // A failed write costs a log line and nothing else; the sync that called goes on.
    if (auto kept = files::keepCopy(m_options.keptCopy, body); !kept)
        ORVEK_LOG("[Schedule] Warning: Could not keep the schedule for a start without the back end: {}",
                  kept.error());
}

void ScheduleService::syncLoop(std::stop_token stop)
{
    runEvery(stop, m_options.syncInterval, [this] {
        // A failed round keeps the earlier list, since SyncSchedule swaps only after the reply has
        // decoded.
        if (auto synced = SyncSchedule(); !synced)
            ORVEK_LOG("[Schedule] Sync error: {}", synced.error());
    });
}

void ScheduleService::evaluationLoop(std::stop_token stop)
{
    runEvery(stop, m_options.evaluationInterval, [this] { evaluateCurrentBlock(); });
}

Result<std::string> ScheduleService::get(const std::string& path, std::string_view fetchFailed) const
{
    // The cancel token is that of m_calls, not of a loop, so a plain Stop does not cancel a
    // request under way.
    return http::getAuthorized({.url = fmt::format("{}/api/stations/{}/{}", m_apiEndpoint, m_stationID, path),
                                .tokens = m_tokens.get(),
                                .timeout = m_options.httpTimeout,
                                .cancel = m_calls.token()},
                               {.request = "failed to create request",
                                .send = fetchFailed,
                                .read = "failed to read response",
                                .status = "API error (status {}): {}"});
}

Status ScheduleService::SyncSchedule()
{
    auto call = m_calls.enter();
    if (!call)
        return wrap("failed to fetch schedule", shuttingDown());
    auto reply = get("schedule", "failed to fetch schedule");
    if (!reply)
        return std::unexpected(reply.error());
    auto decoded = decodeScheduleResponse(*reply);
    if (!decoded)
        return wrap("failed to parse schedule response", decoded.error());

    size_t count = decoded->Data.size();
    bool newList = false;
    {
        // Comparing, writing and remembering form one step, so two syncs that fetch the same new
        // body at once report it once. The comparison is of raw text: a change in formatting alone
        // counts as a new list.
        std::lock_guard lock(m_keepMutex);
        newList = m_lastFetched != *reply;
        // Called for an unchanged body too, so a write that failed is tried again at the next
        // sync. It must come before the move below, which empties the reply.
        keep(*reply);
        m_lastFetched = std::move(*reply);
    }
    // The swap below gives the decoded list away, so the callback needs its own copy; it is made
    // only when the callback will run.
    std::vector<ScheduleBlock> blocks = newList && m_onNewList ? decoded->Data : std::vector<ScheduleBlock>{};
    {
        std::lock_guard lock(m_mutex);
        m_blocks.swap(decoded->Data); // the old list is freed after the lock is released
    }
    // The minute's fetch of an unchanged schedule says nothing.
    if (newList)
        ORVEK_LOG("[Schedule] Synced {} schedule blocks", count);
    // Called with no mutex of this class held, so it may call GetAllBlocks.
    if (newList && m_onNewList)
        m_onNewList(blocks);
    return ok();
}

void ScheduleService::evaluateCurrentBlock()
{
    // Held through the callback, so changes are reported one at a time and in order. The clock is
    // read after it is taken, so an evaluation that had to wait does not work with an old moment.
    std::lock_guard evaluating(m_evaluationMutex);
    LocalMoment now = localMoment(m_options.now());
    std::optional<ScheduleBlock> active;
    {
        std::lock_guard lock(m_mutex);
        active = activeBlock(m_blocks, now);
        // No block counts as an empty ID: going from a block to none is a change, going from none
        // to none is not.
        std::string prevBlockID = m_currentBlock ? m_currentBlock->ID : std::string();
        std::string newBlockID = active ? active->ID : std::string();
        // Same ID: keep the copy made when it was reported, even if its other fields changed since.
        if (prevBlockID == newBlockID)
            return;
        // Stored before the callback runs and with m_mutex released by then, so GetCurrentBlock
        // called from the callback returns the new block.
        m_currentBlock = active;
    }
    if (active)
        ORVEK_LOG("[Schedule] Active block changed: {} ({})", text::forLog(active->Name),
                  text::forLog(active->SourceType));
    else
        ORVEK_LOG("[Schedule] No active schedule block");
    if (m_onChange)
        m_onChange(active);
}

std::optional<ScheduleBlock> ScheduleService::GetCurrentBlock() const
{
    auto call = m_calls.enter();
    // After closing, the answer is the same as when no block is active.
    if (!call)
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    return m_currentBlock;
}

std::vector<ScheduleBlock> ScheduleService::GetAllBlocks() const
{
    auto call = m_calls.enter();
    if (!call)
        return {};
    // The copy is made before the guard lets go, so a sync cannot swap the list halfway through
    // it.
    std::lock_guard lock(m_mutex);
    return m_blocks;
}

// Asks the back end directly and leaves the stored list and current block alone, so its answer can
// differ from GetCurrentBlock.
Result<std::optional<ScheduleBlock>> ScheduleService::fetchBlock(const std::string& which,
                                                                 std::string_view fetchFailed,
                                                                 std::string_view parseFailed) const
{
    auto call = m_calls.enter();
    if (!call)
        return wrap(fetchFailed, shuttingDown());
    auto reply = get("schedule/" + which, fetchFailed);
    if (!reply)
        return std::unexpected(reply.error());
    auto decoded = decodeCurrentBlockResponse(*reply);
    if (!decoded)
        return wrap(parseFailed, decoded.error());
    // An empty Data becomes a successful result that holds no block, which callers must tell apart
    // from an error.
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
