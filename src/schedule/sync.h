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

#include "common/error.h"
#include "schedule/block.h"

namespace orvek::schedule {

struct ScheduleOptions {
    // "Now" for evaluation; tests inject their own clock.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    std::chrono::milliseconds syncInterval = std::chrono::minutes(1);
    std::chrono::milliseconds evaluationInterval = std::chrono::seconds(10);
    std::chrono::milliseconds httpTimeout = std::chrono::seconds(30);
};

// Fetches the block list periodically and evaluates it on its own thread. The change callback
// runs on the evaluating thread, one call at a time, with no lock held.
// Thread-safe: Stop, SyncSchedule, GetCurrentBlock, GetAllBlocks and the Fetch calls may be
// used from any thread. The destructor joins the service's threads.
class ScheduleService {
public:
    using ChangeCallback = std::function<void(const std::optional<ScheduleBlock>&)>;

    ScheduleService(std::string apiEndpoint, std::string token, std::string stationID,
                    ScheduleOptions options = {});
    ~ScheduleService();
    ScheduleService(const ScheduleService&) = delete;
    ScheduleService& operator=(const ScheduleService&) = delete;

    // Set before Start.
    void SetOnChange(ChangeCallback callback);

    // First fetch and evaluation on the calling thread, then the two loops on their own.
    Status Start();
    // Raises the stop signal and returns; a fetch or evaluation in progress finishes.
    void Stop();

    Status SyncSchedule();
    std::optional<ScheduleBlock> GetCurrentBlock() const;
    std::vector<ScheduleBlock> GetAllBlocks() const;

    // Ask the back end; nothing is stored.
    Result<std::optional<ScheduleBlock>> FetchCurrentBlockFromAPI() const;
    Result<std::optional<ScheduleBlock>> FetchNextBlockFromAPI() const;

private:
    void syncLoop(std::stop_token stop);
    void evaluationLoop(std::stop_token stop);
    void evaluateCurrentBlock();
    Result<std::optional<ScheduleBlock>> fetchBlock(const std::string& which, std::string_view fetchFailed,
                                                    std::string_view parseFailed) const;

    const std::string m_apiEndpoint;
    const std::string m_token;
    const std::string m_stationID;
    const ScheduleOptions m_options;
    ChangeCallback m_onChange;

    // Guards m_blocks and m_currentBlock; held only to swap or copy them.
    mutable std::mutex m_mutex;
    std::vector<ScheduleBlock> m_blocks;
    std::optional<ScheduleBlock> m_currentBlock;

    // One evaluation (and so one callback) at a time.
    std::mutex m_evaluationMutex;

    // Guards m_running, m_starting and the threads.
    std::mutex m_lifecycleMutex;
    bool m_running = false;
    bool m_starting = false;

    // Raised only by the destructor: cuts HTTP transfers short so joining never waits on one.
    std::stop_source m_destroying;

    // Last members: joined first on destruction, while everything they use still exists.
    std::jthread m_syncThread;
    std::jthread m_evaluationThread;
};

} // namespace orvek::schedule
