// The agent's Status, its richer AgentState, and the board that keeps them. The stored part is
// the mode and the last error (and the phases of the richer view); whether the station is
// connected and streaming is read from reality at each snapshot, so a status never shows what is
// not true now. Every change goes through the board, which stamps it and hands copies to the
// listeners after its lock is released, on the changing thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvek::agent {

inline constexpr std::string_view kSignInRefused = "Sign-in refused: check the API key and secret";

struct Status {
    bool Connected = false;       // the event channel is up now
    bool Streaming = false;       // the engine's stream is connected to Icecast now
    std::string Mode = "stopped"; // "stopped", "auto" or "live"
    int64_t Uptime = 0;           // whole seconds; set only in the copies GetStatus hands out
    std::string LastError;        // never cleared
    std::chrono::system_clock::time_point LastUpdate;
};

// connected, streaming, mode, uptime, last_error (left out when empty), last_update (RFC 3339).
nlohmann::json toJson(const Status& status);

using StatusCallback = std::function<void(Status)>;

enum class RunPhase { Stopped, Starting, Running, Stopping };
// Starting: being started; Waiting: no streaming configuration to start it with yet;
// Connecting: running, its stream not yet at Icecast; OnAir: the engine reported its stream
// connected; Unreachable: running, its stream not reaching Icecast (the engine retries).
enum class EnginePhase { Down, Starting, Waiting, Connecting, OnAir, Unreachable, Restarting, Failed };
enum class ChannelPhase { Down, Connecting, Connected, Reconnecting };

std::string_view toString(RunPhase phase);
std::string_view toString(EnginePhase phase);
std::string_view toString(ChannelPhase phase);

// One consistent view of the agent. Version grows with every change, so a listener that gets
// copies from several threads can drop one older than what it already shows.
struct AgentState {
    uint64_t Version = 0;
    RunPhase Run = RunPhase::Stopped;
    EnginePhase Engine = EnginePhase::Down;
    std::string EngineError;                                // why it is Failed, Restarting or Unreachable
    std::chrono::system_clock::time_point EngineRetryAt{};  // Restarting: when the next start comes
    ChannelPhase Channel = ChannelPhase::Down;
    std::chrono::system_clock::time_point ChannelRetryAt{}; // Reconnecting, Offline: when the next attempt comes
    bool Offline = false;                                   // on air without the back end, signing in again
    bool SignInRefused = false;                             // the back end refused the API key or secret
    std::string HeartbeatError;                             // the last heartbeat failed so; empty once one went through
    // Dead air on the stream: when its silence began (the engine reports it after the dead-air time).
    std::optional<std::chrono::system_clock::time_point> SilentSince;
    bool FirstPass = false;                                 // the start's first media pass runs
    int MediaDone = 0;                                      // of that pass: tracks handled so far
    int MediaTotal = 0;                                     // and tracks due
    int LoudnessDone = 0;                                   // tracks measured so far of
    int LoudnessTotal = 0;                                  // those due; 0 while not measuring
    agent::Status Status;
};

using StateListener = std::function<void(const AgentState&)>;

// The end of a media pass that fetched the station's track list.
struct MediaPass {
    int Tracks = 0;   // on the back end's list
    int Verified = 0; // of those, here and checked
    int Missing = 0;  // of those, not here (the download failed or was not reached)
    std::chrono::system_clock::time_point Ended{};
    double Seconds = 0; // how long the pass took
};

// What a monitor counts: totals only grow, across every start of the agent.
struct Counters {
    uint64_t EngineStarts = 0;   // engine processes started
    uint64_t EngineRestarts = 0; // of those, after the engine ended or stopped responding
    uint64_t SignIns = 0;        // accepted sign-ins
    uint64_t ChannelRebuilds = 0; // event channels built again after one went down
    double DeadAirSeconds = 0;   // every stretch of dead air so far, the current one included
    uint64_t BytesDownloaded = 0; // media file bytes received
    std::optional<std::chrono::system_clock::time_point> LastHeartbeat; // the last one the back end took
    std::optional<MediaPass> LastPass;
    bool LiveConnected = false;  // a live source is connected to the engine now
};

// What one change asks for; an empty field leaves the status as it is.
struct StatusUpdate {
    std::string mode;
    std::string lastError;
};

// What is true at the moment of a snapshot.
struct Reality {
    bool connected = false;
    bool streaming = false; // the engine's stream is at Icecast
};

class StatusBoard {
public:
    StatusBoard();

    // Listeners must not block: they run on whatever thread made the change.
    void setCallback(StatusCallback callback);
    int subscribe(StateListener listener);
    void unsubscribe(int id);
    // Set once, before any snapshot; called without the board's lock.
    void setReality(std::function<Reality()> reality);

    // Returns the mode before the update.
    std::string update(const StatusUpdate& u);
    // Changes the richer view's phases (never Version or Status) and tells the listeners.
    void change(const std::function<void(AgentState&)>& edit);
    // Reality changed (the engine ended, the channel dropped): tells the listeners.
    void touch();

    // A copy with Uptime counted from the latest restartClock (or creation).
    Status snapshot() const;
    AgentState state() const;
    void restartClock();
    // Every stretch of dead air the board has seen end, plus the current one.
    double deadAirSeconds() const;

private:
    void publish(std::unique_lock<std::shared_mutex> lock);
    Reality reality() const;

    mutable std::shared_mutex m_mu; // guards everything below
    AgentState m_state;
    std::chrono::steady_clock::time_point m_startTime;
    std::chrono::duration<double> m_deadAirEnded{0};
    StatusCallback m_callback;
    std::map<int, StateListener> m_listeners;
    int m_nextListener = 1;
    std::function<Reality()> m_reality;
};

} // namespace orvek::agent
