// ScheduleService: keeps the station's schedule and reports changes of the active block.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/active_calls.h"
#include "common/error.h"
#include "common/token_source.h"
#include "schedule/block.h"

namespace orvek::schedule {

struct ScheduleOptions {
    // "Now" for evaluation; tests inject their own clock.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    std::chrono::milliseconds syncInterval = std::chrono::minutes(1);
    std::chrono::milliseconds evaluationInterval = std::chrono::seconds(10);
    std::chrono::milliseconds httpTimeout = std::chrono::seconds(30);
    // Where the last fetched schedule is kept for a start without the back end; empty: nowhere.
    std::string keptCopy;
};

// Fetches the block list periodically and evaluates it on its own thread. The change callback
// runs on the evaluating thread, one call at a time, with no lock held.
// Thread-safe: Stop, SyncSchedule, GetCurrentBlock, GetAllBlocks and the Fetch calls may be
// used from any thread.
// Callers need not own the service: destroying it cuts calls in flight short and waits for them.
class ScheduleService {
public:
    using ChangeCallback = std::function<void(const std::optional<ScheduleBlock>&)>;

    ScheduleService(std::string apiEndpoint, std::string token, std::string stationID,
                    ScheduleOptions options = {});
    // The token comes from tokens at each request, and a refused one is reported to it.
    ScheduleService(std::string apiEndpoint, std::shared_ptr<TokenSource> tokens, std::string stationID,
                    ScheduleOptions options = {});
    // Cuts fetches in flight short and waits for every caller to leave (a call that comes in
    // meanwhile fails at once), then joins the loops, which wait for a change callback in progress.
    ~ScheduleService();
    ScheduleService(const ScheduleService&) = delete;
    ScheduleService& operator=(const ScheduleService&) = delete;

    // Set before Start.
    void SetOnChange(ChangeCallback callback);
    // Called on the fetching thread after a fetch that brought a list other than the last one
    // (the first fetch always does), with no lock held.
    void SetOnNewList(std::function<void(const std::vector<ScheduleBlock>&)> callback);

    // First fetch and evaluation on the calling thread, then the two loops on their own. After a
    // Stop that comes in meanwhile the first evaluation is skipped once the fetch is done, and
    // no loop starts.
    Status Start();
    // The same without the back end: the first evaluation runs on the kept copy (a missing one
    // gives an empty list; a corrupt one is ignored with one warning line), then the loops start
    // and fetch as usual.
    Status StartFromKeptCopy();
    // Raises the stop signal and returns; a fetch or evaluation in progress finishes.
    void Stop();
    // For an owner that is done with the service: Stop, cut fetches in flight short and wait
    // for every caller of other threads to leave; later calls fail at once and no loop starts.
    void Close();

    Status SyncSchedule();
    std::optional<ScheduleBlock> GetCurrentBlock() const;
    std::vector<ScheduleBlock> GetAllBlocks() const;

    // Ask the back end; nothing is stored.
    Result<std::optional<ScheduleBlock>> FetchCurrentBlockFromAPI() const;
    Result<std::optional<ScheduleBlock>> FetchNextBlockFromAPI() const;

private:
    Status start(bool fetchFirst);
    bool loadKeptCopy();
    void keep(const std::string& body); // holds m_keepMutex
    void syncLoop(std::stop_token stop);
    void evaluationLoop(std::stop_token stop);
    void evaluateCurrentBlock();
    Result<std::optional<ScheduleBlock>> fetchBlock(const std::string& which, std::string_view fetchFailed,
                                                    std::string_view parseFailed) const;
    Result<std::string> get(const std::string& path, std::string_view fetchFailed) const;
    bool stopDuringStart();
    void closeCalls();

    const std::string m_apiEndpoint;
    const std::shared_ptr<TokenSource> m_tokens;
    const std::string m_stationID;
    const ScheduleOptions m_options;
    ChangeCallback m_onChange;
    std::function<void(const std::vector<ScheduleBlock>&)> m_onNewList;

    // The body of the last fetch; guarded by m_keepMutex, which also makes the kept copy's
    // writes one at a time.
    std::mutex m_keepMutex;
    std::optional<std::string> m_lastFetched;

    // Guards m_blocks and m_currentBlock; held only to swap or copy them.
    mutable std::mutex m_mutex;
    std::vector<ScheduleBlock> m_blocks;
    std::optional<ScheduleBlock> m_currentBlock;

    // One evaluation (and so one callback) at a time.
    std::mutex m_evaluationMutex;

    // Guards m_running, m_starting, m_stopDuringStart and the threads.
    std::mutex m_lifecycleMutex;
    bool m_running = false;
    bool m_starting = false;
    bool m_stopDuringStart = false;

    // Closed by the destructor; its token cuts HTTP transfers short.
    mutable ActiveCalls m_calls;

    // Last members: joined first on destruction, while everything they use still exists.
    std::jthread m_syncThread;
    std::jthread m_evaluationThread;
};

} // namespace orvek::schedule
