// The engine's start, reload, script and supervision; its reports are read in engine_reports.cpp.
#include "agent/engine_supervisor.h"

#include <csignal>

#include <unistd.h>

#include <fmt/format.h>

#include "agent/kept_start.h"
#include "agent/stale_listeners.h"
#include "common/backoff.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/stop_wait.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "config/audio_settings.h"
#include "config/data_layout.h"

namespace orvek::agent {
namespace {

// Starts Liquidsoap, restarts it and brings it back after trouble, with its state changes and
// engine calls made inside the host's fence so that they cannot interleave. A start first frees
// the harbor port, then tries the engine several times; it needs a script that was generated or
// installed beforehand. Trouble passes through a one-place inbox guarded by m_troubleMu to the
// supervise loop, which backs off and calls the same start path. Successful starts and reloads
// both end in started(), which records what the new process runs with. A reload can also cut short
// a back-off that is in progress.
constexpr int kEngineAttempts = 3;
const std::string kRule(40, '=');

#ifdef __APPLE__
constexpr std::string_view kInstallEngine = "brew install liquidsoap";
#else
constexpr std::string_view kInstallEngine = "sudo apt-get install liquidsoap";
#endif

// The live input's settings in one text, to tell whether the engine has the ones of now.
std::string liveInputOf(const config::Config& c)
{
    // Without an active profile the password part is empty, but the two newlines remain, so the
    // text is never empty. liveInputChanged relies on that to tell "nothing recorded yet" from
    // real settings.
    const config::ConnectionProfile* p = c.GetActiveProfile();
    return fmt::format("{}\n{}\n{}", c.LiquidsoapPort, c.AcceptRemoteLive, p ? p->HarborPassword : "");
}

} // namespace

EngineSupervisor::EngineSupervisor(RunHost& host, Engine& engine, const AgentOptions& options, std::string stationID,
                                   std::stop_token stop, Progress& steps, std::atomic<Clock::rep>& lastTurn)
    : m_host(host), m_engine(engine), m_options(options), m_stationID(std::move(stationID)), m_stop(std::move(stop)),
      m_steps(steps), m_lastTurn(lastTurn)
{
}

// Works in two passes: the first only sorts the listeners, the second kills. If PID 100 is a stale
// engine and PID 200 a foreign program, the call fails at 200 and 100 is left running too. Success
// means that no foreign listener was found or that the lookup itself failed, which is not held
// against the start.
orvek::Status EngineSupervisor::clearHarborPort(int port)
{
    auto found = listenersOnPort(port, {.lsof = m_options.lsof, .timeout = m_options.lookupTimeout, .cancel = m_stop});
    if (!found) {
        if (m_stop.stop_requested())
            return fail("start cancelled");
        // The engine's own start tells soon enough whether the port is free.
        ORVEK_LOG("Warning: could not check port {} for stale processes: {}", port, found.error());
        return ok();
    }
    std::vector<PortListener> stale;
    for (const PortListener& l : *found) {
        // A listener whose parent is this process is our own child, so it neither blocks the start
        // nor gets killed.
        if (l.parent == ::getpid())
            continue; // one of ours, never ended here
        if (!isStaleEngine(l)) {
            ORVEK_LOG("Port {} is held by {} (PID {}), which is not a stale engine of ours: leaving it alone", port,
                      text::forLog(l.command), l.pid);
            return fail("harbor port {} is in use by {} (PID {})", port, text::forLog(l.command), l.pid);
        }
        stale.push_back(l);
    }
    if (stale.empty())
        return ok();
    ORVEK_LOG("Found stale processes on port {}, cleaning up...", port);
    for (const PortListener& l : stale)
        ::kill(l.pid, SIGKILL);
    // SIGKILL returns before the process is gone and its socket closed, so the port gets some time
    // before the engine tries to bind it.
    if (!waitFor(m_stop, m_options.cleanupWait))
        return fail("start cancelled");
    return ok();
}

orvek::Status EngineSupervisor::start()
{
    // This value stands when the fence refuses to run the lambda, so a closed run reads as a
    // cancelled start.
    orvek::Status result = fail("start cancelled");
    m_host.fenced([&] {
        result = startLocked();
        return true;
    });
    m_host.sendLiveEvents(); // a live show the engine's start ended
    return result;
}

void EngineSupervisor::startSupervised()
{
    // A start that failed because the run is stopping is no trouble; anything else goes to the
    // supervise loop through the inbox.
    if (auto st = start(); !st && !m_stop.stop_requested())
        reportTrouble({"Engine could not be started", st.error().message()});
}

// Holds the fence: nothing else starts, stops or reloads the engine meanwhile.
orvek::Status EngineSupervisor::startLocked()
{
    StatusBoard& board = m_host.board();
    // Returns success without an engine process: waiting for a script is a normal state, and a
    // failure here would set the supervisor retrying.
    if (!m_scriptReady) {
        // Never started on a guessed target: it starts once the configuration is there.
        board.change([](AgentState& s) { s.Engine = EnginePhase::Waiting; });
        ORVEK_LOG("The engine starts once the streaming configuration has been fetched");
        return ok();
    }
    // A running engine is kept, but its state is still refreshed, which clears an old error or a
    // Restarting phase left by the supervisor.
    if (m_engine.IsRunning()) {
        started();
        return ok();
    }
    board.change([](AgentState& s) { s.Engine = EnginePhase::Starting; });
    // A configured port of 0 stands for the default one. The port and log path are copied out here
    // because the retries below use them long after the read has ended.
    const auto [port, engineLog] = m_host.settings()->read([](const config::Config& c) {
        return std::pair{c.LiquidsoapPort == 0 ? config::kDefaultLiquidsoapPort : c.LiquidsoapPort,
                         config::DataLayout(c).engineLogFile()};
    });
    orvek::Status cleared = clearHarborPort(port);
    ORVEK_LOG("Starting Liquidsoap engine...");
    const auto icecast = m_engine.GetIcecastConnectionInfo();
    ORVEK_LOG("{}", kRule);
    ORVEK_LOG("🎯 TARGET ICECAST SERVER:");
    ORVEK_LOG("   URL: {}", liquidsoap::statusText(icecast, "url"));
    ORVEK_LOG("   Host: {}", liquidsoap::statusText(icecast, "host"));
    ORVEK_LOG("   Port: {}", liquidsoap::statusText(icecast, "port"));
    ORVEK_LOG("   Mount: {}", liquidsoap::statusText(icecast, "mount"));
    ORVEK_LOG("   Username: {}", liquidsoap::statusText(icecast, "username"));
    ORVEK_LOG("{}", kRule);

    orvek::Status st = ok();
    // With three attempts there are at most two pauses, after the first and the second. The last
    // failure falls through to the Failed state.
    for (int attempt = 1; attempt <= kEngineAttempts; ++attempt) {
        if (m_stop.stop_requested())
            return fail("start cancelled");
        // While the port is not cleared the engine is not launched at all, and the clean-up's
        // error becomes this attempt's result. The final message then names the program holding
        // the port.
        st = cleared ? m_engine.Start() : cleared;
        if (!st && m_engine.IsRunning())
            st = ok(); // already running counts as started
        if (st) {
            started();
            ORVEK_LOG("✓ Liquidsoap process started");
            ORVEK_LOG("{}", kRule);
            ORVEK_LOG("🔗 CONNECTING TO ICECAST: {}", liquidsoap::statusText(icecast, "url"));
            ORVEK_LOG("   Check Liquidsoap logs for connection status");
            ORVEK_LOG("   Log file: {}", engineLog);
            ORVEK_LOG("{}", kRule);
            const auto harbor = m_engine.GetHarborConnectionInfo();
            ORVEK_LOG("  Harbor input available at: {}", liquidsoap::statusText(harbor, "example_url"));
            ORVEK_LOG("  Mount: {} | Password: [configured]", liquidsoap::statusText(harbor, "mount"));
            m_host.noteStatus({.mode = "auto"});
            return ok();
        }
        if (attempt < kEngineAttempts) {
            // The port is looked at again after a failed attempt, since its holder may have left
            // or the failed start may have left a process behind. The result decides whether the
            // next attempt launches the engine.
            cleared = clearHarborPort(port);
            // The pause grows linearly: with a retryDelay of 2 s it is 2 s after the first attempt
            // and 4 s after the second.
            const auto delay = m_options.retryDelay * attempt;
            ORVEK_LOG("Failed to start Liquidsoap (attempt {}/{}), retrying in {}...", attempt, kEngineAttempts,
                      time::formatDuration(delay));
            if (!waitFor(m_stop, delay))
                return fail("start cancelled");
        }
    }
    ORVEK_LOG("✗ Failed to start Liquidsoap after {} attempts: {}", kEngineAttempts, st.error());
    ORVEK_LOG("  Make sure:");
    ORVEK_LOG("    1. Liquidsoap is installed: {}", kInstallEngine);
    ORVEK_LOG("    2. Port {} is not in use: lsof -nP -iTCP:{} -sTCP:LISTEN", port, port);
    ORVEK_LOG("  Target Icecast was: {}", liquidsoap::statusText(icecast, "url"));
    board.change([&](AgentState& s) {
        s.Engine = EnginePhase::Failed;
        s.EngineError = st.error().message();
    });
    return st;
}

void EngineSupervisor::reload()
{
    // The result is carried out of the fence by reference, because the lambda's own return value
    // does not tell whether the restart worked.
    orvek::Status result = ok();
    const bool ran = m_host.fenced([&] {
        // Unlike a start, a reload without a script is an error, as the caller expects a restarted
        // engine.
        if (!m_scriptReady) {
            result = fail("no streaming configuration to start the engine with yet");
            return true;
        }
        result = m_engine.Restart(m_stop);
        if (result)
            started();
        return true;
    });
    // When the run has closed or is stopping, the outcome is dropped: a restart cut short by the
    // stop must not be reported as engine trouble.
    if (!ran || m_stop.stop_requested())
        return;
    if (!result) {
        ORVEK_LOG("Failed to restart Liquidsoap: {}", result.error());
        m_host.setStatus({.lastError = result.error().message()});
        reportTrouble({"Engine reload failed", result.error().message()});
        return;
    }
    ORVEK_LOG("✓ Liquidsoap restarted");
    {
        // The flag is set under the mutex the supervisor waits with, so the change cannot slip in
        // between its check and its sleep and be missed.
        std::lock_guard lock(m_troubleMu);
        m_engineBack = true; // a back-off in progress has nothing left to wait for
    }
    m_troubleCv.notify_all();
}

void EngineSupervisor::stopEngine()
{
    if (!m_engine.IsRunning())
        return;
    ORVEK_LOG("Stopping Liquidsoap...");
    if (auto st = m_engine.Stop(); !st)
        ORVEK_LOG("Warning: Failed to stop Liquidsoap: {}", st.error());
    else
        ORVEK_LOG("✓ Liquidsoap stopped");
}

// Holds the fence. A process of the engine has started: what it is now is what it reports, and
// its script is kept once proven.
void EngineSupervisor::started()
{
    // Read before the state is edited, to choose the first phase: OnAir if the stream already
    // counts as up, otherwise Connecting until the engine reports.
    const bool onAir = streamUp();
    m_liveInput = m_host.settings()->read(liveInputOf); // what every engine start applies
    m_host.count([](Counters& c) { ++c.EngineStarts; });
    m_host.board().change([&](AgentState& s) {
        s.Engine = onAir ? EnginePhase::OnAir : EnginePhase::Connecting;
        s.EngineError.clear();
        s.SilentSince.reset();
    });
    // Armed anew at each engine start, and only for a script this run generated. One installed
    // through useScript leaves it false and is not written back.
    m_scriptToKeep = m_scriptGenerated;
}

// Holds the fence. The engine's stream has stayed connected with the script this run generated:
// keep it, so that a later start can go on air with it without the back end.
void EngineSupervisor::keepProvenScript()
{
    // The flag is cleared before the work, so there is one try per engine start. A failed write is
    // logged once and not repeated at each watcher turn.
    if (!std::exchange(m_scriptToKeep, false))
        return;
    auto script = files::readFile(m_engine.GetConfigPath());
    orvek::Status kept = script ? keepStart(m_stationID, *script, m_engine.GetIcecastConnectionInfo())
                                : orvek::Status(std::unexpected(script.error()));
    if (!kept)
        ORVEK_LOG("Warning: Could not keep the engine script for a start without the back end: {}", kept.error());
}

// The result says whether the fence let the work run, not whether generation succeeded: a
// generation error is logged and still yields true. In that case m_scriptReady keeps its earlier
// value, so a script that was ready before still counts.
bool EngineSupervisor::generateScript(const auth::StreamingConfig& streaming)
{
    const config::EngineAudioSettings audio = config::engineAudioSettings();
    ORVEK_LOG("📝 Generating Liquidsoap configuration...");
    const std::string stationName = config::StationName(m_stationID);
    return m_host.fenced([&] {
        // Without a fade in the settings the engine keeps the one it has. A loudness target of 0
        // below switches loudness handling off.
        if (audio.fade) {
            m_engine.SetFadeDuration(*audio.fade);
            ORVEK_LOG("✓ Loaded fade duration: {:.1f} seconds", *audio.fade);
        }
        m_engine.SetLoudness(audio.loudnessTarget != 0);
        const auto& ic = streaming.Icecast;
        ORVEK_LOG("🔗 Configuring Liquidsoap with backend Icecast settings:");
        ORVEK_LOG("   Host: {}", ic.Host);
        ORVEK_LOG("   Port: {}", ic.Port);
        ORVEK_LOG("   Username: {}", ic.Username);
        ORVEK_LOG("   Mount: {}", ic.Mount);
        orvek::Status generated = m_engine.GenerateConfigWithIcecast(
            stationName, liquidsoap::IcecastConfig{ic.Host, ic.Port, ic.Username, ic.Password, ic.Mount});
        if (generated) {
            ORVEK_LOG("✅ Liquidsoap config generated with backend credentials");
            m_scriptReady = true;
            m_scriptGenerated = true;
        } else {
            ORVEK_LOG("❌ Error: Failed to generate Liquidsoap config: {}", generated.error());
        }
        return true;
    });
}

orvek::Status EngineSupervisor::useScript(const std::string& script, const liquidsoap::IcecastConfig& target)
{
    orvek::Status installed = fail("start cancelled");
    m_host.fenced([&] {
        installed = m_engine.UseScript(script, target);
        // Marks the script as not generated by this run, so that started() does not arm it for
        // keeping.
        m_scriptGenerated = false;
        if (installed)
            m_scriptReady = true;
        return true;
    });
    return installed;
}

void EngineSupervisor::takeStreaming(const auth::StreamingConfig& streaming)
{
    // Must be read before generateScript, which replaces the script at this path. A file that
    // cannot be read counts as empty text.
    const std::string before = files::readFile(m_engine.GetConfigPath()).value_or("");
    if (!generateScript(streaming))
        return;
    const std::string after = files::readFile(m_engine.GetConfigPath()).value_or("");
    // Only a running engine with a really different script is restarted, since a restart
    // interrupts the stream. An engine that is not running is left to its next start.
    if (m_engine.IsRunning() && !liquidsoap::sameScript(before, after)) {
        ORVEK_LOG("The new credentials change the engine's script: restarting the engine");
        reload();
    }
}

// A desktop live session already uses the new live input: a running engine takes it at once.
void EngineSupervisor::liveInputChanged()
{
    const std::string now = m_host.settings()->read(liveInputOf);
    bool differs = false;
    m_host.fenced([&] {
        // m_liveInput is guarded by the fence, so the comparison is made inside it. It is empty
        // until a first engine start has recorded its settings, and then there is nothing to
        // compare with.
        differs = m_engine.IsRunning() && !m_liveInput.empty() && m_liveInput != now;
        return true;
    });
    if (!differs || m_stop.stop_requested())
        return;
    ORVEK_LOG("The live input's settings changed: restarting the engine");
    // Called after the fence has been left, because reload() takes it itself.
    reload();
}

void EngineSupervisor::reportTrouble(Trouble trouble)
{
    {
        // There is one place, not a queue: a newer trouble replaces one not yet picked up, as a
        // single restart answers both. The lock is held only for the move, so the engine's threads
        // are not held up.
        std::lock_guard lock(m_troubleMu);
        m_trouble = std::move(trouble);
    }
    m_troubleCv.notify_all();
}

// The outer loop waits for a trouble; the inner one repeats back-off and start until the engine is
// up or the run stops. Each inner round calls start(), which itself makes several attempts, so one
// supervisor attempt can cover three engine launches.
void EngineSupervisor::supervise()
{
    int attempt = 0;
    auto upSince = Clock::now();
    for (;;) {
        Trouble trouble;
        {
            std::unique_lock lock(m_troubleMu);
            // Gives false only when a stop is requested with no trouble waiting. If one is
            // waiting, the loop goes on and ends at the fence or at the stop check after the
            // back-off.
            if (!m_troubleCv.wait(lock, m_stop, [&] { return m_trouble.has_value(); }))
                return;
            trouble = *std::exchange(m_trouble, std::nullopt);
        }
        // An engine that held long enough earns a fresh back-off. With engineStableAfter at 60 s,
        // a crash after 90 s starts again at attempt 1, while one after 10 s carries on counting,
        // so a crash loop keeps its longer delays.
        if (Clock::now() - upSince >= m_options.engineStableAfter)
            attempt = 0;
        for (;;) {
            ++attempt;
            const auto delay = backoffDelay(m_options.restartBackoff, m_options.restartBackoffMax, attempt);
            const std::string why = fmt::format("{}: {}", trouble.what, trouble.detail);
            // The back-off and the start must end within their bound, or the agent is hung.
            Progress::Step step(m_steps, delay + m_options.stepAllowance);
            if (m_options.onSupervise)
                m_options.onSupervise();
            // A refusal by the fence means the run is closed, and supervision ends with it.
            if (!m_host.fenced([&] {
                    // A hung engine holds the harbor port and the mount: it goes first.
                    if (trouble.kill && m_engine.IsRunning())
                        (void)m_engine.Stop();
                    ORVEK_LOG("{} ({}), restarting in {} (attempt {})", trouble.what, trouble.detail,
                              time::formatDuration(delay), attempt);
                    m_host.board().update({.lastError = why});
                    m_host.board().change([&](AgentState& s) {
                        s.Engine = EnginePhase::Restarting;
                        s.EngineError = why;
                        s.EngineRetryAt = std::chrono::system_clock::now() + delay;
                    });
                    return true;
                }))
                return;
            m_host.sendStatus(); // the station sees the outage now, not at the next heartbeat
            {
                std::unique_lock lock(m_troubleMu);
                // Cleared just before the wait, so that only a reload during this back-off ends it
                // early, not one from an earlier outage.
                m_engineBack = false;
                // Wakes on a stop, on a reload's success or when the delay is over. After a reload
                // the start below finds the engine running and only refreshes its state.
                m_troubleCv.wait_for(lock, m_stop, delay, [&] { return m_engineBack; });
                m_trouble.reset(); // what came in meanwhile is what this restart answers
            }
            if (m_stop.stop_requested())
                return;
            // A restart says one line (above) and its outcome, not the whole start again: a crash
            // loop would fill the log.
            orvek::Status restarted = ok();
            {
                // The muting is confined to this block, so the lines logged after the start are
                // written again.
                log::Muted quiet;
                restarted = start();
            }
            if (restarted) {
                m_host.count([](Counters& c) { ++c.EngineRestarts; });
                break;
            }
            if (m_stop.stop_requested())
                return;
            // The new trouble has kill unset, so the next round does not stop an engine that may
            // have come up meanwhile. The loop goes round with a higher attempt number without
            // waiting on the inbox.
            trouble = {"Engine could not be started", restarted.error().message()};
        }
        // The stable time counts from the successful restart, not from the trouble, so the
        // back-off itself does not pass for uptime.
        upSince = Clock::now();
        m_host.sendStatus();
    }
}

} // namespace orvek::agent
