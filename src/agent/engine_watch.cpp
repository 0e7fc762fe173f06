// What the engine reports of itself, turned into the agent's state: on air only once its stream
// has reached Icecast, what is wrong when it has not, dead air, the live source; and the watch
// that ends an engine that stopped responding and keeps a script once it has proved itself.
#include "agent/agent.h"
#include "agent/run.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace orvek::agent {
namespace {

using liquidsoap::ReportKind;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// An engine that this run started and that has not been given up on.
bool engineUp(EnginePhase phase)
{
    return phase == EnginePhase::Starting || phase == EnginePhase::Connecting || phase == EnginePhase::OnAir ||
           phase == EnginePhase::Unreachable;
}

} // namespace

void Agent::watchEngine(Run& run)
{
    auto stop = run.stop.get_token();
    auto clock = m_options.watchClock ? m_options.watchClock : [] { return steady_clock::now(); };
    Watch watch{.lastTurn = clock()};
    for (;;) {
        std::deque<liquidsoap::Report> reports;
        {
            std::unique_lock lock(run.reportsMu);
            run.reportsCv.wait_for(lock, stop, m_options.watchTick, [&] { return !run.reports.empty(); });
            reports.swap(run.reports);
        }
        if (stop.stop_requested())
            return;
        for (const auto& report : reports)
            handleReport(run, report);
        // A stretch in which this watcher did not run either (the whole machine stood still, a
        // suspended VM) is not held against the engine: it could not report meanwhile.
        const auto now = clock();
        if (now - watch.lastTurn > 2 * m_options.watchTick)
            watch.excused += now - watch.lastTurn - m_options.watchTick;
        watch.lastTurn = now;
        checkEngine(run, watch, now);
        if (m_options.onTurn)
            m_options.onTurn();
        m_lastTurn = steady_clock::now().time_since_epoch().count();
    }
}

void Agent::handleReport(Run& run, const liquidsoap::Report& report)
{
    // A report queued by a process that a restart has replaced since says nothing of the engine
    // now. Looked at again inside each edit, under the fence that every start holds.
    auto stale = [&] { return report.generation != m_engine->GetSignals().generation; };
    if (stale())
        return;
    const auto deadAir = config()->read([](const config::Config& c) { return std::max(c.DeadAirSeconds, 0); });
    const std::string deadAirText = time::formatDuration(std::chrono::seconds(deadAir));
    // One line per change: each edit says whether it changed anything.
    auto edit = [&](auto&& fn) {
        bool changed = false;
        runState(run, [&](AgentState& s) { changed = !stale() && fn(s); });
        return changed;
    };
    switch (report.kind) {
    case ReportKind::Alive:
        return;
    case ReportKind::OutputConnected: {
        if (edit([](AgentState& s) {
                if (!engineUp(s.Engine) || s.Engine == EnginePhase::OnAir)
                    return false;
                s.Engine = EnginePhase::OnAir;
                s.EngineError.clear();
                return true;
            }))
            ORVEK_LOG("✓ On air: the stream reached Icecast at {}",
                      text::outside(liquidsoap::statusText(m_engine->GetIcecastConnectionInfo(), "url")));
        {
            std::lock_guard lock(run.reportsMu); // a start waiting for the stream looks again
        }
        run.reportsCv.notify_all();
        return;
    }
    case ReportKind::OutputDisconnected:
    case ReportKind::OutputError: {
        const std::string why = report.kind == ReportKind::OutputError ? text::outside(report.detail)
                                                                       : std::string("the connection was lost");
        if (edit([&](AgentState& s) {
                if (!engineUp(s.Engine) || (s.Engine == EnginePhase::Unreachable && s.EngineError == why))
                    return false;
                s.Engine = EnginePhase::Unreachable;
                s.EngineError = why;
                return true;
            }))
            ORVEK_LOG("Not reaching Icecast: {}", why);
        return;
    }
    case ReportKind::OutputSilent: {
        const auto since = system_clock::now() - std::chrono::seconds(deadAir);
        if (edit([&](AgentState& s) {
                if (s.SilentSince)
                    return false;
                s.SilentSince = since;
                return true;
            })) {
            ORVEK_LOG("Dead air: the stream has been silent for {}", deadAirText);
            sendStatus(run);
        }
        return;
    }
    case ReportKind::OutputSound: {
        std::optional<system_clock::time_point> since;
        edit([&](AgentState& s) {
            since = std::exchange(s.SilentSince, std::nullopt);
            return since.has_value();
        });
        if (since)
            ORVEK_LOG("Dead air over: the stream was silent for {}",
                      time::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(system_clock::now() - *since)));
        return;
    }
    case ReportKind::TrackSkipped:
        ORVEK_LOG("Dead air in automation: a track was silent for {}; skipped to the next one", deadAirText);
        return;
    case ReportKind::LiveConnected:
        run.liveSilentSince.reset();
        ORVEK_LOG("🔴 A live source is on the harbor: live on air");
        runStatus(run, {.mode = "live"});
        return;
    case ReportKind::LiveDisconnected:
        run.liveSilentSince.reset();
        ORVEK_LOG("Live source left the harbor: automation on air");
        runStatus(run, {.mode = "auto"});
        return;
    case ReportKind::LiveSilent:
        if (!run.liveSilentSince)
            run.liveSilentSince = steady_clock::now() - std::chrono::seconds(deadAir);
        ORVEK_LOG("Dead air: the live source has been silent for {}; automation on air until it has sound again",
                  deadAirText);
        runStatus(run, {.mode = "auto"});
        return;
    case ReportKind::LiveSound: {
        // It has had sound for 3 seconds when the engine says so.
        const auto silent = run.liveSilentSince
                                ? std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - *run.liveSilentSince -
                                                                                   std::chrono::seconds(3))
                                : std::chrono::seconds(0);
        run.liveSilentSince.reset();
        ORVEK_LOG("Live source has sound again after {} of dead air: live on air",
                  time::formatDuration(std::max(silent, std::chrono::seconds(0))));
        runStatus(run, {.mode = "live"});
        return;
    }
    }
}

void Agent::checkEngine(Run& run, Watch& watch, steady_clock::time_point now)
{
    if (!m_engine->IsRunning())
        return;
    const liquidsoap::Signals signals = m_engine->GetSignals();
    if (!signals.reporting || !engineUp(m_status.state().Engine))
        return;
    // Silent since its last sign of life (its clock last moved on), or since its start when it
    // has shown none yet.
    const auto since = signals.lastSignOfLife.value_or(signals.startedAt);
    if (since != watch.quietSince) {
        watch.quietSince = since;
        watch.excused = {};
    }
    const auto quiet = signals.lastSignOfLife ? m_options.notRespondingAfter : m_options.engineStartGrace;
    const auto deadline = since + quiet + watch.excused;
    if (now > deadline && watch.reportedHang != signals.startedAt) {
        watch.reportedHang = signals.startedAt;
        reportTrouble(run, {"Engine not responding",
                            fmt::format("no sign of life for {}{}", time::formatDuration(quiet),
                                        signals.lastSignOfLife ? "" : " since its start"),
                            true});
        return;
    }
    if (signals.outputConnected && now - signals.connectedSince >= m_options.keepScriptAfter)
        fenced(run, [&] {
            keepOnAir(run);
            return true;
        });
}

} // namespace orvek::agent
