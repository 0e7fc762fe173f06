// Agent: one start-to-stop run of the streaming agent. Start signs in, connects the event
// channel, keeps the media folder and schedule in step, brings the engine up and then sends a
// heartbeat and a status report every HeartbeatInterval seconds until Stop.
//
// Who owns a run (read this before adding anything that touches the engine):
// - Each Start makes a Run (makeRun, run.h): its services, one stop signal (Run::stop), its
//   threads, and two collaborators that reach the agent only through RunHost (run_host.h):
//   the EngineSupervisor (engine_supervisor.h: the engine's start, reload, script, restarts and
//   the reading of its reports) and the BackEndLink (backend_link.h: the channel, its keeper,
//   sign-in, credentials, heartbeat, live events). The Agent keeps Start, Stop and the start
//   sequence; commands.cpp the commands and the playlist file. Everything the run does watches
//   the stop signal: sign-in, the channel's dial, every media pass, schedule fetches, every wait.
// - Every change on behalf of a run to the engine, the playlist file or the status goes through
//   the fence: `run.fenced(fn)` runs fn under m_fence only while the run is open. Stop closes
//   the run under the same fence, so once Stop returns nothing of that run changes them again.
//   A new engine path goes through the run's EngineSupervisor or writePlaylist; never m_engine.
// - Stop (any thread) raises the stop signal, closes the services (waiting for their calls to
//   leave the media folder) and the channel, closes the run under the fence, stops the engine
//   and joins the run's threads. A Start in progress sees the signal and returns "start cancelled".
// - The run's bearer token has one owner, its AuthClient: every service asks it, a 401 anywhere
//   makes the link's keeper sign in again, and the keeper rebuilds a channel that went down.
// - A start that finds the back end away goes on air from what the station kept of its last run
//   (kept_start.h) when it has been on air from this computer before; the link signs in on its
//   back-off, and once the back end answers the start finishes as usual.
// - Engine facts (stream up, live source, dead air) are read from the run's supervisor, never
//   worked out again here.
//
// Threads entering from outside: Start and Stop from any thread; the event handlers on the
// channel's dispatch thread; the schedule change on the schedule's evaluation thread; the
// first-track callback on a media pass's thread; the engine's exit and report callbacks on its
// monitor and output reader.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "agent/engine.h"
#include "agent/options.h"
#include "agent/progress.h"
#include "agent/status.h"
#include "auth/auth_client.h"
#include "common/error.h"
#include "config/config.h"
#include "media/playlist.h"
#include "media/media_sync.h"
#include "schedule/schedule_sync.h"
#include "ws/channel_client.h"

namespace orvek::schedule {
struct ScheduleBlock;
}

namespace orvek::agent {

inline constexpr std::string_view kStatusVersion = "0.1.0";

class Agent {
public:
    // engine: none means the liquidsoap Controller for config.
    explicit Agent(std::shared_ptr<config::SharedConfig> config, std::unique_ptr<Engine> engine = nullptr,
                   AgentOptions options = {});
    // Stops a running agent (as promptly as Stop) and retires the latest start's components.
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

    // The richer view: one snapshot at any time, and change notifications to any number of
    // listeners (on the changing thread; they must not block). Unsubscribe waits for nothing.
    AgentState GetState() const { return m_status.state(); }
    int Subscribe(StateListener listener) { return m_status.subscribe(std::move(listener)); }
    void Unsubscribe(int id) { m_status.unsubscribe(id); }

    // What a monitor counts, as of now.
    Counters GetCounters() const;
    // When the agent last showed progress: the running start's engine watcher's last turn (its
    // creation before any start), or, earlier, the moment a step of the engine supervisor or
    // the channel keeper overran its allowance. A time that stops moving means a hung agent.
    std::chrono::steady_clock::time_point LastTurn() const;

private:
    struct Run;

    std::shared_ptr<config::SharedConfig> config() const;
    std::shared_ptr<Run> currentRun() const;
    // A run for the active profile: its services and collaborators wired to this agent (run.cpp).
    std::shared_ptr<Run> makeRun(const config::Config& cfg, const config::ConnectionProfile& profile);
    orvek::Status startRun(const std::shared_ptr<Run>& run, const config::Config& cfg);
    // After sign-in and the channel: streaming configuration, media, schedule, engine, reports.
    // fromKept: the run has been on air without the back end, which is back now.
    orvek::Status finishStart(Run& run, const config::Config& cfg, bool fromKept);
    orvek::Status startWithoutBackEnd(const std::shared_ptr<Run>& run, const config::Config& cfg,
                                      const std::string& why, std::unexpected<Error> failure);
    orvek::Status abandonStart(const std::shared_ptr<Run>& run, std::unexpected<Error> error);
    orvek::Status cancelled();
    bool configureEngine(Run& run);
    void fetchConfigLater(Run& run);
    void credentialsChanged(Run& run);
    void startMedia(Run& run);
    void teardown(Run& run);
    void teardownOnce(Run& run);
    Reality reality() const;
    void count(const std::function<void(Counters&)>& edit);

    // Commands and the schedule (commands.cpp).
    void registerEventHandlers(Run& run, ws::Client& client);
    void handleScheduleChange(Run& run, const std::optional<schedule::ScheduleBlock>& block);
    void handleGoLive(Run& run);
    void handleStopLive(Run& run);
    // Each true when the engine's playlist file was written.
    bool updatePlaylist(Run& run);
    bool updatePlaylistByID(Run& run, const std::string& playlistID);
    bool writeScheduledPlaylist(Run& run);
    bool writePlaylist(Run& run, uint64_t request, const media::Playlist& playlist);
    bool playLocalLibrary(Run& run);
    void keepPlaylistsFor(Run& run, const std::vector<schedule::ScheduleBlock>& blocks);
    void syncMedia(Run& run);
    void syncSchedule(Run& run);
    void measureLoudness(Run& run);

    std::shared_ptr<config::SharedConfig> m_config; // guarded by m_configMu
    mutable std::mutex m_configMu;
    const AgentOptions m_options;

    StatusBoard m_status;
    mutable std::mutex m_countersMu;
    Counters m_counters; // guarded by m_countersMu
    std::unique_ptr<Engine> m_engine;
    std::atomic<std::chrono::steady_clock::rep> m_lastTurn;
    Progress m_supervising; // the engine supervisor's restart steps
    Progress m_linking;     // the channel keeper's sign-ins and dials

    std::recursive_mutex m_fence;  // engine, playlist file and status changes of a run (Run::fenced)
    std::atomic<uint64_t> m_playlistRequests = 0;
    uint64_t m_playlistWritten = 0; // the latest request written; guarded by m_fence

    mutable std::shared_mutex m_runningMu;
    bool m_running = false; // guarded by m_runningMu

    std::mutex m_lifecycleMu;   // Start's and Stop's hand-over of the run
    mutable std::mutex m_runMu; // guards m_run (read by other threads)
    std::shared_ptr<Run> m_run; // the latest start's
};

} // namespace orvek::agent
