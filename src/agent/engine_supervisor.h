// The engine of one run: the one fenced start path with its retries and the harbor-port
// clean-up, the reload, the script it runs, the supervision that brings it back after it ended
// or would not start, and the reader of its reports, the one place that knows whether its stream
// is up, whether a live source is on it, and the dead air of both.
//
// Threads: supervise() and watch() are the run's; start, reload and the script calls come from
// the run's start and commands; reportTrouble and queueReport from the engine's own threads
// (they never block). Changes to the engine and the status go through the host's fence.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/engine.h"
#include "agent/options.h"
#include "agent/progress.h"
#include "agent/run_host.h"
#include "auth/auth_client.h"
#include "common/error.h"

namespace orvek::agent {

// Why the engine needs the supervisor: "what (detail)" in the log, "what: detail" as last error.
struct Trouble {
    std::string what;
    std::string detail;
    bool kill = false; // the engine still runs but must go (it stopped responding)
};

class EngineSupervisor {
public:
    using Clock = std::chrono::steady_clock;

    // steps: where a restart step's allowance is kept; lastTurn: the watcher's last turn (both
    // outlive the run: they are the agent's proof of progress).
    EngineSupervisor(RunHost& host, Engine& engine, const AgentOptions& options, std::string stationID,
                     std::stop_token stop, Progress& steps, std::atomic<Clock::rep>& lastTurn);

    // The engine's start on behalf of the run (fenced); "start cancelled" once it is stopped.
    orvek::Status start();
    // The same, for a start that goes on whatever happens: an engine that would not start is
    // the supervisor's to bring back.
    void startSupervised();
    void reload();
    // The settings changed: a running engine whose live input differs is restarted to take it.
    void liveInputChanged();
    // Holds the fence: the run is closing and the engine stops.
    void stopEngine();

    // The script: generated from the streaming configuration, with the fade and loudness of the
    // audio settings (false once the run is closed), or one kept from an earlier start.
    bool generateScript(const auth::StreamingConfig& streaming);
    orvek::Status useScript(const std::string& script, const liquidsoap::IcecastConfig& target);
    // New credentials brought a new streaming configuration: a running engine whose script it
    // changes is restarted.
    void takeStreaming(const auth::StreamingConfig& streaming);
    // There is a script to start the engine with. Without one it is never started.
    bool scriptReady() const { return m_scriptReady; }

    // From the engine's own threads.
    void reportTrouble(Trouble trouble);
    void queueReport(const liquidsoap::Report& report);

    // The run's threads: restarts, and the watcher that reads the reports and ends a hung engine.
    void supervise();
    void watch();
    // One reading of the queued reports (the watcher's, once a turn).
    void readReports();

    // The engine's stream is at Icecast now (a script that does not report is taken at its word
    // while it runs).
    bool streamUp() const;
    // A live source is connected to the engine now.
    bool liveConnected() const;
    // Until the stream is up, at most timeout; false once the run is stopped.
    bool waitOnAir(std::chrono::milliseconds timeout);

private:
    // What the watcher keeps from turn to turn.
    struct Watch {
        Clock::time_point lastTurn{};
        Clock::time_point reportedHang{}; // the start whose hang was reported
        // The engine's quiet since its last sign of life, less the stretches in which the watcher
        // itself did not run (excused, counted since quietSince).
        Clock::time_point quietSince{};
        Clock::duration excused{};
    };

    orvek::Status startLocked();
    orvek::Status clearHarborPort(int port);
    void started();
    void keepProvenScript();
    void handleReport(const liquidsoap::Report& report);
    void handleLive(liquidsoap::ReportKind kind);
    bool stale(const liquidsoap::Report& report) const;
    bool edit(const liquidsoap::Report& report, const std::function<bool(AgentState&)>& fn);
    void checkEngine(Watch& watch, Clock::time_point now);
    std::chrono::seconds deadAir() const;

    RunHost& m_host;
    Engine& m_engine;
    const AgentOptions& m_options;
    const std::string m_stationID;
    const std::stop_token m_stop;
    Progress& m_steps;
    std::atomic<Clock::rep>& m_lastTurn;

    std::atomic<bool> m_scriptReady = false;
    bool m_scriptGenerated = false; // the installed script is this run's own; guarded by the fence
    // The engine runs a script this run generated that is not kept yet: kept once its stream has
    // stayed connected long enough. Set at each engine start; guarded by the fence.
    bool m_scriptToKeep = false;
    // The live input's settings the running engine was started with; guarded by the fence.
    std::string m_liveInput;

    // The inbox.
    std::mutex m_troubleMu;
    std::condition_variable_any m_troubleCv;
    std::optional<Trouble> m_trouble; // guarded by m_troubleMu
    bool m_engineBack = false;        // a reload brought the engine back; guarded by m_troubleMu

    // The reports, handed over by the engine's output reader.
    std::mutex m_reportsMu;
    std::condition_variable_any m_reportsCv; // also: a report came (waitOnAir looks again)
    std::deque<liquidsoap::Report> m_reports; // guarded by m_reportsMu
    // When the live source's dead air began; the watcher's own.
    std::optional<Clock::time_point> m_liveSilentSince;
};

} // namespace orvek::agent
