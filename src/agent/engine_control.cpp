// The engine: the one fenced start path with its retries and the harbor-port clean-up, the
// reload, and the supervision that brings an engine back after it ended or would not start.
#include <csignal>

#include <unistd.h>

#include "agent/agent.h"
#include "agent/kept_start.h"
#include "agent/run.h"
#include "agent/stale_listeners.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/stop_wait.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace orvek::agent {
namespace {

constexpr int kEngineAttempts = 3;
const std::string kRule(40, '=');

#ifdef __APPLE__
constexpr std::string_view kInstallEngine = "brew install liquidsoap";
#else
constexpr std::string_view kInstallEngine = "sudo apt-get install liquidsoap";
#endif

} // namespace

orvek::Status Agent::clearHarborPort(Run& run, int port)
{
    auto found = listenersOnPort(port, {.lsof = m_options.lsof, .timeout = m_options.lookupTimeout,
                                        .cancel = run.stop.get_token()});
    if (!found) {
        if (run.stop.stop_requested())
            return fail("start cancelled");
        // The engine's own start tells soon enough whether the port is free.
        ORVEK_LOG("Warning: could not check port {} for stale processes: {}", port, found.error());
        return ok();
    }
    std::vector<PortListener> stale;
    for (const PortListener& l : *found) {
        if (l.parent == ::getpid())
            continue; // one of ours, never ended here
        if (!isStaleEngine(l)) {
            ORVEK_LOG("Port {} is held by {} (PID {}), which is not a stale engine of ours: leaving it alone", port,
                      text::outside(l.command), l.pid);
            return fail("harbor port {} is in use by {} (PID {})", port, text::outside(l.command), l.pid);
        }
        stale.push_back(l);
    }
    if (stale.empty())
        return ok();
    ORVEK_LOG("Found stale processes on port {}, cleaning up...", port);
    for (const PortListener& l : stale)
        ::kill(l.pid, SIGKILL);
    if (!waitFor(run.stop.get_token(), m_options.cleanupWait))
        return fail("start cancelled");
    return ok();
}

orvek::Status Agent::startEngine(Run& run)
{
    orvek::Status result = fail("start cancelled");
    fenced(run, [&] {
        result = startEngineLocked(run);
        return true;
    });
    sendLiveEvents(run); // a live show the engine's start ended
    return result;
}

// Holds the fence: nothing else starts, stops or reloads the engine meanwhile.
orvek::Status Agent::startEngineLocked(Run& run)
{
    if (!run.scriptReady) {
        // Never started on a guessed target: it starts once the configuration is there.
        m_status.change([](AgentState& s) { s.Engine = EnginePhase::Waiting; });
        ORVEK_LOG("The engine starts once the streaming configuration has been fetched");
        return ok();
    }
    if (m_engine->IsRunning()) {
        engineStarted(run);
        return ok();
    }
    m_status.change([](AgentState& s) { s.Engine = EnginePhase::Starting; });
    const auto [port, logDir] = config()->read([](const config::Config& c) {
        return std::pair{c.LiquidsoapPort == 0 ? config::kDefaultLiquidsoapPort : c.LiquidsoapPort, c.LogDir};
    });
    orvek::Status cleared = clearHarborPort(run, port);
    ORVEK_LOG("Starting Liquidsoap engine...");
    const auto icecast = m_engine->GetIcecastConnectionInfo();
    ORVEK_LOG("{}", kRule);
    ORVEK_LOG("🎯 TARGET ICECAST SERVER:");
    ORVEK_LOG("   URL: {}", liquidsoap::statusText(icecast, "url"));
    ORVEK_LOG("   Host: {}", liquidsoap::statusText(icecast, "host"));
    ORVEK_LOG("   Port: {}", liquidsoap::statusText(icecast, "port"));
    ORVEK_LOG("   Mount: {}", liquidsoap::statusText(icecast, "mount"));
    ORVEK_LOG("   Username: {}", liquidsoap::statusText(icecast, "username"));
    ORVEK_LOG("{}", kRule);

    orvek::Status st = ok();
    for (int attempt = 1; attempt <= kEngineAttempts; ++attempt) {
        if (run.stop.stop_requested())
            return fail("start cancelled");
        st = cleared ? m_engine->Start() : cleared;
        if (!st && m_engine->IsRunning())
            st = ok(); // already running counts as started
        if (st) {
            engineStarted(run);
            ORVEK_LOG("✓ Liquidsoap process started");
            ORVEK_LOG("{}", kRule);
            ORVEK_LOG("🔗 CONNECTING TO ICECAST: {}", liquidsoap::statusText(icecast, "url"));
            ORVEK_LOG("   Check Liquidsoap logs for connection status");
            ORVEK_LOG("   Log file: {}/liquidsoap.log", logDir);
            ORVEK_LOG("{}", kRule);
            const auto harbor = m_engine->GetHarborConnectionInfo();
            ORVEK_LOG("  Harbor input available at: {}", liquidsoap::statusText(harbor, "example_url"));
            ORVEK_LOG("  Mount: {} | Password: [configured]", liquidsoap::statusText(harbor, "mount"));
            noteMode(run, m_status.update({.mode = "auto"}), "auto");
            return ok();
        }
        if (attempt < kEngineAttempts) {
            cleared = clearHarborPort(run, port);
            const auto delay = m_options.retryDelay * attempt;
            ORVEK_LOG("Failed to start Liquidsoap (attempt {}/{}), retrying in {}...", attempt, kEngineAttempts,
                      time::formatDuration(delay));
            if (!waitFor(run.stop.get_token(), delay))
                return fail("start cancelled");
        }
    }
    ORVEK_LOG("✗ Failed to start Liquidsoap after {} attempts: {}", kEngineAttempts, st.error());
    ORVEK_LOG("  Make sure:");
    ORVEK_LOG("    1. Liquidsoap is installed: {}", kInstallEngine);
    ORVEK_LOG("    2. Port {} is not in use: lsof -nP -iTCP:{} -sTCP:LISTEN", port, port);
    ORVEK_LOG("  Target Icecast was: {}", liquidsoap::statusText(icecast, "url"));
    m_status.change([&](AgentState& s) {
        s.Engine = EnginePhase::Failed;
        s.EngineError = st.error().message();
    });
    return st;
}

void Agent::reloadEngine(Run& run)
{
    orvek::Status result = ok();
    const bool ran = fenced(run, [&] {
        if (!run.scriptReady) {
            result = fail("no streaming configuration to start the engine with yet");
            return true;
        }
        result = m_engine->Restart(run.stop.get_token());
        if (result)
            engineStarted(run);
        return true;
    });
    if (!ran || run.stop.stop_requested())
        return;
    if (!result) {
        ORVEK_LOG("Failed to restart Liquidsoap: {}", result.error());
        runStatus(run, {.lastError = result.error().message()});
        reportTrouble(run, {"Engine reload failed", result.error().message()});
        return;
    }
    ORVEK_LOG("✓ Liquidsoap restarted");
    {
        std::lock_guard lock(run.troubleMu);
        run.engineBack = true; // a back-off in progress has nothing left to wait for
    }
    run.troubleCv.notify_all();
}

// Holds the fence. A process of the engine has started: what it is now is what it reports (a
// script that does not report is taken at its word), and its script is kept once proven.
void Agent::engineStarted(Run& run)
{
    const liquidsoap::Signals signals = m_engine->GetSignals();
    const bool onAir = !signals.reporting || signals.outputConnected;
    run.engineLiveInput = config()->read(liveInputOf); // what every engine start applies
    count([](Counters& c) { ++c.EngineStarts; });
    m_status.change([&](AgentState& s) {
        s.Engine = onAir ? EnginePhase::OnAir : EnginePhase::Connecting;
        s.EngineError.clear();
        s.SilentSince.reset();
    });
    run.scriptToKeep = run.scriptGenerated;
}

// Holds the fence. The engine's stream has stayed connected with the script this run generated:
// keep it, so that a later start can go on air with it without the back end.
void Agent::keepOnAir(Run& run)
{
    if (!std::exchange(run.scriptToKeep, false))
        return;
    auto script = files::readFile(m_engine->GetConfigPath());
    orvek::Status kept = script ? keepStart(run.stationID, *script, m_engine->GetIcecastConnectionInfo())
                                : orvek::Status(std::unexpected(script.error()));
    if (!kept)
        ORVEK_LOG("Warning: Could not keep the engine script for a start without the back end: {}", kept.error());
}

// The settings changed the live input (a new password, other computers let in or shut out):
// a running engine is restarted to take it, since a desktop live session already uses it.
void Agent::liveInputChanged(Run& run)
{
    const std::string now = config()->read(liveInputOf);
    bool differs = false;
    fenced(run, [&] {
        differs = m_engine->IsRunning() && !run.engineLiveInput.empty() && run.engineLiveInput != now;
        return true;
    });
    if (!differs || run.stop.stop_requested())
        return;
    ORVEK_LOG("The live input's settings changed: restarting the engine");
    reloadEngine(run);
}

void Agent::reportTrouble(Run& run, Trouble trouble)
{
    {
        std::lock_guard lock(run.troubleMu);
        run.trouble = std::move(trouble);
    }
    run.troubleCv.notify_all();
}

void Agent::superviseEngine(Run& run)
{
    using Clock = std::chrono::steady_clock;
    auto stop = run.stop.get_token();
    int attempt = 0;
    auto upSince = Clock::now();
    for (;;) {
        Trouble trouble;
        {
            std::unique_lock lock(run.troubleMu);
            if (!run.troubleCv.wait(lock, stop, [&] { return run.trouble.has_value(); }))
                return;
            trouble = *std::exchange(run.trouble, std::nullopt);
        }
        if (Clock::now() - upSince >= m_options.engineStableAfter)
            attempt = 0;
        for (;;) {
            ++attempt;
            const auto delay = backoffDelay(m_options.restartBackoff, m_options.restartBackoffMax, attempt);
            const std::string why = fmt::format("{}: {}", trouble.what, trouble.detail);
            // The back-off and the start must end within their bound, or the agent is hung.
            Progress::Step step(m_supervising, delay + m_options.stepAllowance);
            if (m_options.onSupervise)
                m_options.onSupervise();
            if (!fenced(run, [&] {
                    // A hung engine holds the harbor port and the mount: it goes first.
                    if (trouble.kill && m_engine->IsRunning())
                        (void)m_engine->Stop();
                    ORVEK_LOG("{} ({}), restarting in {} (attempt {})", trouble.what, trouble.detail,
                              time::formatDuration(delay), attempt);
                    m_status.update({.lastError = why});
                    m_status.change([&](AgentState& s) {
                        s.Engine = EnginePhase::Restarting;
                        s.EngineError = why;
                        s.EngineRetryAt = std::chrono::system_clock::now() + delay;
                    });
                    return true;
                }))
                return;
            sendStatus(run); // the station sees the outage now, not at the next heartbeat
            {
                std::unique_lock lock(run.troubleMu);
                run.engineBack = false;
                run.troubleCv.wait_for(lock, stop, delay, [&] { return run.engineBack; });
                run.trouble.reset(); // what came in meanwhile is what this restart answers
            }
            if (stop.stop_requested())
                return;
            // A restart says one line (above) and its outcome, not the whole start again: a crash
            // loop would fill the log.
            orvek::Status started = ok();
            {
                log::Muted quiet;
                started = startEngine(run);
            }
            if (started) {
                count([](Counters& c) { ++c.EngineRestarts; });
                break;
            }
            if (stop.stop_requested())
                return;
            trouble = {"Engine could not be started", started.error().message()};
        }
        upSince = Clock::now();
        sendStatus(run);
    }
}

} // namespace orvek::agent
