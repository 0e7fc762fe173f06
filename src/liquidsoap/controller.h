// Controller: runs the engine. Starts, stops and restarts its process, watches it end, reads its
// output (its reports, the rest passed on) and bounds its log. Its files are an EngineFiles'.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "liquidsoap/binary_lookup.h"
#include "liquidsoap/engine_files.h"
#include "liquidsoap/reports.h"
#include "liquidsoap/script.h"
#include "liquidsoap/status_map.h"

namespace orvek::liquidsoap {

inline constexpr int kRestartAttempts = 5;

struct ControllerOptions {
    using Clock = std::chrono::system_clock;
    std::function<Clock::time_point()> clock;              // default: the system clock
    std::chrono::milliseconds restartDelayBase{500};        // Restart sleeps k x base before attempt k
    // Environment seen by the binary search ($NAME expansion and PATH); default: the process's.
    Getenv getenv;
    // The fixed places searched last; default: wellKnownEnginePlaces().
    std::optional<std::vector<std::string>> fixedPaths;
    // How long Stop waits for the killed process before killing it once more.
    std::chrono::milliseconds stopGrace{5000};
    // Called by each monitor thread once it has acted on its process's end (tests observe it).
    std::function<void(std::int64_t pid)> onMonitorExit;
    // Where the engine's output that is not a report goes; default: the agent's standard output.
    std::function<void(std::string_view line)> onOutputLine;
    // The engine's log is bounded: looked at this often while the engine runs, and past the limit
    // its text becomes liquidsoap.log.1 (replacing the older copy) and the file starts empty.
    std::uintmax_t logLimit = std::uintmax_t{10} << 20;
    std::chrono::milliseconds logCheckEvery = std::chrono::seconds(30);
};

class Controller {
public:
    using Clock = std::chrono::system_clock;

    explicit Controller(std::shared_ptr<config::SharedConfig> config, ControllerOptions options = {});
    // Stops a running engine and joins every monitor thread.
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The engine's files, written by its EngineFiles (see there). Not to be run concurrently
    // with itself or while the engine starts.
    Status GenerateConfig(const std::string& stationName);
    Status GenerateConfigWithIcecast(const std::string& stationName, const std::optional<IcecastConfig>& icecast);
    void SetFadeDuration(double seconds);
    // Whether the next script applies each track's loudness gain (off until set).
    void SetLoudness(bool on);
    // Installs a script kept from an earlier start as it is (for a start without the back end);
    // target is what it streams to, for the status (its password is not used).
    Status UseScript(const std::string& script, const IcecastConfig& target);

    // Process control; Start, Stop and Restart run one at a time.
    Status Start();
    Status Stop();
    Status Restart();
    // The same; cancel cuts the pauses between attempts short and ends the restart with the
    // engine stopped.
    Status Restart(std::stop_token cancel);

    bool IsRunning() const;
    std::string GetPlaylistPath() const { return m_files.paths().playlist; }
    StatusMap GetStatus() const;
    StatusMap GetHarborConnectionInfo() const;
    StatusMap GetIcecastConnectionInfo() const;

    const std::string& configPath() const { return m_files.paths().script; }
    const std::string& fallbackPath() const { return m_files.paths().fallback; }
    const std::string& logPath() const { return m_files.paths().log; }
    const std::string& engineDir() const { return m_files.paths().engineDir; }

    // Called on the monitor's thread when a process ends without our Stop or Restart, with how
    // it ended; after IsRunning has turned false. The callback must not block.
    void SetOnUnexpectedExit(std::function<void(const std::string& how)> callback);

    // What the running engine has reported of itself (a fresh record at each start).
    Signals GetSignals() const;
    // Called on the engine's output reader for each report of the current process, after
    // GetSignals shows it. Never for a process that a later start replaced. Must not block.
    // Each report carries its process's generation, the one GetSignals shows while it is current:
    // a report queued before a restart is known as stale by it.
    void SetOnReport(std::function<void(const Report& report)> callback);

    // The engine executable, or empty text when none is found (logs every step).
    std::string findLiquidsoapBinary() const;

private:
    struct Run;

    void readOutput(std::shared_ptr<Run> run, int fd);
    void trimLog() const;
    Status startLocked();
    Status stopLocked();
    void monitor(std::shared_ptr<Run> run);

    std::shared_ptr<config::SharedConfig> m_config;
    ControllerOptions m_options;
    EngineFiles m_files;

    std::mutex m_lifecycleMutex;  // Start, Stop, Restart

    mutable std::mutex m_stateMutex;  // everything below
    std::condition_variable m_runEnded;
    std::shared_ptr<Run> m_current;   // the process of the latest start (kept after it ends)
    std::stop_source m_cancel;        // killing token of the current run; fresh after each Stop
    bool m_isRunning = false;
    Clock::time_point m_startedAt{};
    int m_bitrate = 0;
    std::int64_t m_pid = 0;
    Signals m_signals;                // of the current run
    std::uint64_t m_generation = 0;   // starts so far: each process's reports carry its number
    using Monitor = std::pair<std::shared_ptr<Run>, std::jthread>;
    std::vector<Monitor> m_monitors;  // guarded by m_lifecycleMutex

    std::stop_source m_shutdown;  // cuts Restart's delays short on destruction

    std::mutex m_callbackMutex;   // held while the callback runs, so clearing it waits for it
    std::function<void(const std::string&)> m_onUnexpectedExit;
    // Held while a report is handed on, and by a start while it installs its run: a report of an
    // older process is never handed on after a newer one started. Taken before m_stateMutex.
    std::mutex m_reportMutex;
    std::function<void(const Report&)> m_onReport; // guarded by m_reportMutex
};

} // namespace orvek::liquidsoap
