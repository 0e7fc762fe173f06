// What the engine reports of itself, turned into the run's state: on air only once its stream
// has reached Icecast, what is wrong when it has not, dead air, the live source; and the watch
// that ends an engine that stopped responding and keeps a script once it has proved itself.
#include "agent/engine_supervisor.h"

#include "common/logger.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace orvek::agent {
namespace {

using liquidsoap::ReportKind;
using std::chrono::system_clock;

// An engine that this run started and that has not been given up on.
bool engineUp(EnginePhase phase)
{
    return phase == EnginePhase::Starting || phase == EnginePhase::Connecting || phase == EnginePhase::OnAir ||
           phase == EnginePhase::Unreachable;
}

} // namespace

bool EngineSupervisor::streamUp() const
{
    if (!m_engine.IsRunning())
        return false;
    const liquidsoap::Signals signals = m_engine.GetSignals();
    return !signals.reporting || signals.outputConnected;
}

bool EngineSupervisor::liveConnected() const
{
    return m_engine.IsRunning() && m_engine.GetSignals().liveConnected;
}

// The setting the engine's dead-air reports count with.
std::chrono::seconds EngineSupervisor::deadAir() const
{
    return std::chrono::seconds(m_host.settings()->read([](const config::Config& c) { return std::max(c.DeadAirSeconds, 0); }));
}

void EngineSupervisor::queueReport(const liquidsoap::Report& report)
{
    {
        std::lock_guard lock(m_reportsMu);
        m_reports.push_back(report);
    }
    m_reportsCv.notify_all();
}

bool EngineSupervisor::waitOnAir(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_reportsMu);
    m_reportsCv.wait_for(lock, m_stop, timeout, [&] { return streamUp(); });
    return !m_stop.stop_requested();
}

void EngineSupervisor::watch()
{
    auto clock = m_options.watchClock ? m_options.watchClock : [] { return Clock::now(); };
    Watch watch{.lastTurn = clock()};
    for (;;) {
        {
            std::unique_lock lock(m_reportsMu);
            m_reportsCv.wait_for(lock, m_stop, m_options.watchTick, [&] { return !m_reports.empty(); });
        }
        if (m_stop.stop_requested())
            return;
        readReports();
        // A stretch in which this watcher did not run either (the whole machine stood still, a
        // suspended VM) is not held against the engine: it could not report meanwhile.
        const auto now = clock();
        if (now - watch.lastTurn > 2 * m_options.watchTick)
            watch.excused += now - watch.lastTurn - m_options.watchTick;
        watch.lastTurn = now;
        checkEngine(watch, now);
        if (m_options.onTurn)
            m_options.onTurn();
        m_lastTurn = Clock::now().time_since_epoch().count();
    }
}

void EngineSupervisor::readReports()
{
    std::deque<liquidsoap::Report> reports;
    {
        std::lock_guard lock(m_reportsMu);
        reports.swap(m_reports);
    }
    for (const auto& report : reports)
        handleReport(report);
}

// A report queued by a process that a restart has replaced since says nothing of the engine now.
bool EngineSupervisor::stale(const liquidsoap::Report& report) const
{
    return report.generation != m_engine.GetSignals().generation;
}

// One line per change: the edit says whether it changed anything. Staleness is looked at again
// inside it, under the fence that every start holds.
bool EngineSupervisor::edit(const liquidsoap::Report& report, const std::function<bool(AgentState&)>& fn)
{
    bool changed = false;
    m_host.setState([&](AgentState& s) { changed = !stale(report) && fn(s); });
    return changed;
}

void EngineSupervisor::handleReport(const liquidsoap::Report& report)
{
    if (stale(report))
        return;
    switch (report.kind) {
    case ReportKind::Alive:
        return;
    case ReportKind::LiveConnected:
    case ReportKind::LiveDisconnected:
    case ReportKind::LiveSilent:
    case ReportKind::LiveSound:
        return handleLive(report.kind);
    case ReportKind::OutputConnected: {
        if (edit(report, [](AgentState& s) {
                if (!engineUp(s.Engine) || s.Engine == EnginePhase::OnAir)
                    return false;
                s.Engine = EnginePhase::OnAir;
                s.EngineError.clear();
                return true;
            }))
            ORVEK_LOG("✓ On air: the stream reached Icecast at {}",
                      text::forLog(liquidsoap::statusText(m_engine.GetIcecastConnectionInfo(), "url")));
        {
            std::lock_guard lock(m_reportsMu); // a start waiting for the stream looks again
        }
        m_reportsCv.notify_all();
        return;
    }
    case ReportKind::OutputDisconnected:
    case ReportKind::OutputError: {
        const std::string why = report.kind == ReportKind::OutputError ? text::forLog(report.detail)
                                                                       : std::string("the connection was lost");
        if (edit(report, [&](AgentState& s) {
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
        const auto silent = deadAir();
        const auto since = system_clock::now() - silent;
        if (edit(report, [&](AgentState& s) {
                if (s.SilentSince)
                    return false;
                s.SilentSince = since;
                return true;
            })) {
            ORVEK_LOG("Dead air: the stream has been silent for {}", time::formatDuration(silent));
            m_host.sendStatus();
        }
        return;
    }
    case ReportKind::OutputSound: {
        std::optional<system_clock::time_point> since;
        edit(report, [&](AgentState& s) {
            since = std::exchange(s.SilentSince, std::nullopt);
            return since.has_value();
        });
        if (since)
            ORVEK_LOG("Dead air over: the stream was silent for {}",
                      time::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(system_clock::now() - *since)));
        return;
    }
    case ReportKind::TrackSkipped:
        ORVEK_LOG("Dead air in automation: a track was silent for {}; skipped to the next one",
                  time::formatDuration(deadAir()));
        return;
    }
}

// The live source: its mode, and its dead air (the watcher's own).
void EngineSupervisor::handleLive(ReportKind kind)
{
    switch (kind) {
    case ReportKind::LiveConnected:
        m_liveSilentSince.reset();
        ORVEK_LOG("🔴 A live source is on the harbor: live on air");
        m_host.setStatus({.mode = "live"});
        return;
    case ReportKind::LiveDisconnected:
        m_liveSilentSince.reset();
        ORVEK_LOG("Live source left the harbor: automation on air");
        m_host.setStatus({.mode = "auto"});
        return;
    case ReportKind::LiveSilent: {
        const auto silent = deadAir();
        if (!m_liveSilentSince)
            m_liveSilentSince = Clock::now() - silent;
        ORVEK_LOG("Dead air: the live source has been silent for {}; automation on air until it has sound again",
                  time::formatDuration(silent));
        m_host.setStatus({.mode = "auto"});
        return;
    }
    case ReportKind::LiveSound: {
        // It has had sound for 3 seconds when the engine says so.
        const auto silent = m_liveSilentSince ? std::chrono::duration_cast<std::chrono::seconds>(
                                                    Clock::now() - *m_liveSilentSince - std::chrono::seconds(3))
                                              : std::chrono::seconds(0);
        m_liveSilentSince.reset();
        ORVEK_LOG("Live source has sound again after {} of dead air: live on air",
                  time::formatDuration(std::max(silent, std::chrono::seconds(0))));
        m_host.setStatus({.mode = "live"});
        return;
    }
    default:
        return;
    }
}

void EngineSupervisor::checkEngine(Watch& watch, Clock::time_point now)
{
    if (!m_engine.IsRunning())
        return;
    const liquidsoap::Signals signals = m_engine.GetSignals();
    if (!signals.reporting || !engineUp(m_host.board().state().Engine))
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
        reportTrouble({"Engine not responding",
                       fmt::format("no sign of life for {}{}", time::formatDuration(quiet),
                                   signals.lastSignOfLife ? "" : " since its start"),
                       true});
        return;
    }
    if (signals.outputConnected && now - signals.connectedSince >= m_options.keepScriptAfter)
        m_host.fenced([&] {
            keepProvenScript();
            return true;
        });
}

} // namespace orvek::agent
