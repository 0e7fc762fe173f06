// Agent: one start-to-stop run of the streaming agent. Start authenticates, connects the event
// channel, keeps the media folder and schedule in step, brings the engine up and then sends a
// heartbeat and a status report every HeartbeatInterval seconds until Stop.
//
// Threads: Start and Stop from any thread (serialised; a second Start while one runs or is in
// progress changes nothing); the event handlers on the channel's dispatch thread; the schedule
// change on the schedule's evaluation thread; the first-track callback on a sync pass's thread;
// the main loop and commanded syncs on threads of the agent, which the destructor joins.
// The components of a start live until the next Start or the agent's destruction, so a thread
// of an older start never outlives what it uses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine.h"
#include "agent/status.h"
#include "common/error.h"
#include "config/config.h"
#include "media/sync.h"
#include "schedule/sync.h"
#include "ws/client.h"

namespace orvek::schedule {
struct ScheduleBlock;
}

namespace orvek::agent {

inline constexpr std::string_view kStatusVersion = "0.1.0";

struct AgentOptions {
    std::chrono::milliseconds startWait = std::chrono::seconds(2);  // each of Start's two waits
    std::chrono::milliseconds cleanupWait = std::chrono::milliseconds(500);
    std::chrono::milliseconds retryDelay = std::chrono::milliseconds(500); // times the attempt number
    std::chrono::milliseconds heartbeatUnit = std::chrono::seconds(1);     // what HeartbeatInterval counts
    // Engine supervision: the first restart after an unexpected end waits restartBackoff, each
    // further one twice as long up to restartBackoffMax; an engine that stayed up engineStableAfter
    // starts the count again.
    std::chrono::milliseconds restartBackoff = std::chrono::seconds(1);
    std::chrono::milliseconds restartBackoffMax = std::chrono::seconds(30);
    std::chrono::milliseconds engineStableAfter = std::chrono::minutes(5);
    ws::Client::Options channel;
    media::SyncService::Options media;
    schedule::ScheduleOptions schedule;
};

class Agent {
public:
    // engine: none means the liquidsoap Controller for config.
    explicit Agent(std::shared_ptr<config::SharedConfig> config, std::unique_ptr<Engine> engine = nullptr,
                   AgentOptions options = {});
    // Stops a running agent, joins the agent's threads and retires every start's components.
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    orvek::Status Start();
    void Stop();

    void UpdateConfig(std::shared_ptr<config::SharedConfig> config);
    void SetStatusCallback(StatusCallback callback) { m_status.setCallback(std::move(callback)); }
    bool IsRunning() const;
    Status GetStatus() const { return m_status.snapshot(); }
    std::optional<liquidsoap::StatusMap> GetLiquidsoapStatus() const;

private:
    struct Run;

    std::shared_ptr<config::SharedConfig> config() const;
    void setRunning(bool value);
    orvek::Status startLocked();

    void registerEventHandlers(const std::shared_ptr<Run>& run);
    void handleScheduleChange(Run& run, const std::optional<schedule::ScheduleBlock>& block);
    void handleGoLive(Run& run);
    void handleStopLive(Run& run);
    void updatePlaylist(Run& run);
    void updatePlaylistByID(Run& run, const std::string& playlistID);
    void emitLiveEvent(Run& run, const char* event, const char* mode, const char* failure);

    bool startLiquidsoap(Run& run);
    void superviseEngine(Run& run);
    void wakeSupervisor();
    void cleanupStaleLiquidsoapProcesses();
    void sendStatus(Run& run);
    void mainLoop(Run& run, std::chrono::milliseconds interval);
    void spawnWorker(std::function<void(std::stop_token)> work);

    std::shared_ptr<config::SharedConfig> m_config; // guarded by m_configMu
    mutable std::mutex m_configMu;
    const AgentOptions m_options;

    // What the engine's exit callback hands the supervisor; declared before m_engine, whose
    // threads call it, so it outlives them.
    std::mutex m_engineMu;
    std::condition_variable_any m_engineCv;
    std::optional<std::string> m_engineExit; // guarded by m_engineMu
    bool m_engineWake = false;               // a reload restarted the engine; guarded by m_engineMu

    std::unique_ptr<Engine> m_engine;
    StatusBoard m_status;

    mutable std::shared_mutex m_runningMu;
    bool m_running = false; // guarded by m_runningMu

    std::mutex m_lifecycleMu;    // Start and Stop
    std::shared_ptr<Run> m_run;  // the latest start's components; guarded by m_lifecycleMu

    std::stop_source m_destroying; // cuts the agent's own waits short

    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex m_workersMu;
    std::vector<Worker> m_workers; // guarded by m_workersMu
};

} // namespace orvek::agent
