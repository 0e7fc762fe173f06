// Agent: one start-to-stop run of the streaming agent. Start signs in, connects the event
// channel, keeps the media folder and schedule in step, brings the engine up and then sends a
// heartbeat and a status report every HeartbeatInterval seconds until Stop.
//
// Who owns a run (read this before adding anything that touches the engine):
// - Each Start makes a Run: its components, one stop signal (Run::stop) and its threads (engine
//   supervisor, channel keeper, main loop, commanded work). Everything the run does watches that
//   signal: sign-in, the channel's dial, every media pass, schedule fetches, every wait.
// - Every change on behalf of a run to the engine, the playlist file or the status goes through
//   the fence: `fenced(run, fn)` runs fn under m_fence only while the run is open. Stop closes
//   the run under the same fence, so once Stop returns nothing of that run changes them again.
//   A new engine path calls startEngine, reloadEngine or writePlaylist; never m_engine directly.
// - Stop (any thread) raises the stop signal, closes the services (waiting for their calls to
//   leave the media folder), closes the run under the fence, stops the engine and joins the
//   run's threads. A Start in progress sees the signal and returns "start cancelled".
// - The run's bearer token has one owner, its AuthClient: every service asks it, a 401 anywhere
//   makes the channel keeper sign in again, and the keeper rebuilds a channel that went down.
// - A start that finds the back end away goes on air from what the station kept of its last run
//   (kept_start.h) when it has been on air from this computer before; a keeper thread signs in
//   on the channel's back-off, and once the back end answers the start finishes as usual.
//
// Threads entering from outside: Start and Stop from any thread; the event handlers on the
// channel's dispatch thread; the schedule change on the schedule's evaluation thread; the
// first-track callback on a media pass's thread; the engine's exit callback on its monitor.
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
#include "agent/progress.h"
#include "agent/status.h"
#include "auth/client.h"
#include "common/error.h"
#include "config/config.h"
#include "media/playlist.h"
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
    // Engine supervision: the first restart after an unexpected end (or a failed start) waits
    // restartBackoff, each further one twice as long up to restartBackoffMax; an engine that
    // stayed up engineStableAfter starts the count again.
    std::chrono::milliseconds restartBackoff = std::chrono::seconds(1);
    std::chrono::milliseconds restartBackoffMax = std::chrono::seconds(30);
    std::chrono::milliseconds engineStableAfter = std::chrono::minutes(5);
    // The channel keeper: the same doubling for rebuilding the channel and signing in again.
    std::chrono::milliseconds linkBackoff = std::chrono::seconds(1);
    std::chrono::milliseconds linkBackoffMax = std::chrono::seconds(10);
    // The engine's reports: how often the watcher looks, how long the engine may say nothing
    // once it has spoken (then it is ended and restarted), how long a new engine may take to say
    // anything at all, and how long its stream stays connected before its script is kept for a
    // start without the back end.
    std::chrono::milliseconds watchTick = std::chrono::seconds(1);
    std::chrono::milliseconds notRespondingAfter = std::chrono::seconds(5);
    std::chrono::milliseconds engineStartGrace = std::chrono::seconds(60);
    std::chrono::milliseconds keepScriptAfter = std::chrono::seconds(30);
    // A sign-in the back end refused (401, 403) is tried again with the same credentials this
    // often at most; new credentials are tried at once.
    std::chrono::milliseconds refusedRetry = std::chrono::minutes(10);
    // Called at each turn of the engine watcher, the loop that proves the agent is not hung
    // (tests hold it there).
    std::function<void()> onTurn;
    // How long one step of the engine supervisor (beyond its back-off) or of the channel keeper
    // (beyond its dial's handshake time-out, twice) may take before the agent counts as hung.
    std::chrono::milliseconds stepAllowance = std::chrono::seconds(30);
    // Called in each restart step of the engine supervisor, before it takes the fence (tests
    // hold it there).
    std::function<void()> onSupervise;
    // The engine watcher's clock; default the steady clock (tests stand a fake in).
    std::function<std::chrono::steady_clock::time_point()> watchClock;
    // Who holds the harbor port: the lsof program and how long it may take.
    std::string lsof = "lsof";
    std::chrono::milliseconds lookupTimeout = std::chrono::seconds(5);
    ws::Client::Options channel;
    media::SyncService::Options media;
    schedule::ScheduleOptions schedule;
};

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
    struct Trouble;

    std::shared_ptr<config::SharedConfig> config() const;
    std::shared_ptr<Run> currentRun() const;
    orvek::Status startRun(const std::shared_ptr<Run>& run, const config::Config& cfg);
    // After sign-in and the channel: streaming configuration, media, schedule, engine, reports.
    // fromKept: the run has been on air without the back end, which is back now.
    orvek::Status finishStart(Run& run, const config::Config& cfg, bool fromKept);
    orvek::Status startWithoutBackEnd(const std::shared_ptr<Run>& run, const config::Config& cfg,
                                      const std::string& why, std::unexpected<Error> failure);
    orvek::Status abandonStart(const std::shared_ptr<Run>& run, std::unexpected<Error> error);
    orvek::Status cancelled();
    bool configureEngine(Run& run, const std::string& stationID);
    bool generateScript(Run& run, const auth::StreamingConfig& streaming);
    void fetchConfigLater(Run& run);
    void credentialsChanged(Run& run);
    bool waitOnAir(Run& run, std::chrono::milliseconds timeout);
    void startMedia(Run& run);
    void teardown(Run& run);
    void teardownOnce(Run& run);
    Reality reality() const;

    // The fence. fenced runs fn (returning bool) while the run is open; false when it is closed.
    template <class F>
    bool fenced(Run& run, F&& fn);
    void runStatus(Run& run, const StatusUpdate& update);
    void runState(Run& run, const std::function<void(AgentState&)>& edit);
    void spawn(Run& run, std::function<void()> work);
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
    // Holds the fence: the mode went from before to mode; a change into or out of live owes the
    // back end its event.
    void noteMode(Run& run, const std::string& before, const std::string& mode);
    void sendLiveEvents(Run& run);

    // The engine (engine_control.cpp).
    orvek::Status startEngine(Run& run);
    orvek::Status startEngineLocked(Run& run);
    void reloadEngine(Run& run);
    void liveInputChanged(Run& run);
    orvek::Status clearHarborPort(Run& run, int port);
    void reportTrouble(Run& run, Trouble trouble);
    void engineStarted(Run& run);
    void keepOnAir(Run& run);
    void superviseEngine(Run& run);
    // The engine's reports (engine_watch.cpp).
    void watchEngine(Run& run);
    void handleReport(Run& run, const liquidsoap::Report& report);
    // What the engine watcher keeps from turn to turn.
    struct Watch {
        std::chrono::steady_clock::time_point lastTurn{};
        std::chrono::steady_clock::time_point reportedHang{}; // the start whose hang was reported
        // The engine's quiet since its last sign of life, less the stretches in which the watcher
        // itself did not run (excused, counted since quietSince).
        std::chrono::steady_clock::time_point quietSince{};
        std::chrono::steady_clock::duration excused{};
    };
    void checkEngine(Run& run, Watch& watch, std::chrono::steady_clock::time_point now);

    // The back end (link.cpp).
    void sendStatus(Run& run);
    void mainLoop(Run& run, std::chrono::milliseconds interval);
    std::shared_ptr<ws::Client> makeChannel(Run& run, const std::string& token);
    void keepLinked(Run& run);
    bool relink(Run& run, bool signIn, bool rebuild);
    bool relinkStep(Run& run, bool signIn, bool rebuild);
    void catchUp(Run& run);
    void comeBack(Run& run, const config::Config& cfg);
    void noteSignIn(Run& run);
    std::chrono::milliseconds signInDelay(Run& run, int attempt) const;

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

    std::recursive_mutex m_fence;  // engine, playlist file and status changes of a run
    std::atomic<uint64_t> m_playlistRequests = 0;
    uint64_t m_playlistWritten = 0; // the latest request written; guarded by m_fence

    mutable std::shared_mutex m_runningMu;
    bool m_running = false; // guarded by m_runningMu

    std::mutex m_lifecycleMu;   // Start's and Stop's hand-over of the run
    mutable std::mutex m_runMu; // guards m_run (read by other threads)
    std::shared_ptr<Run> m_run; // the latest start's
};

} // namespace orvek::agent
