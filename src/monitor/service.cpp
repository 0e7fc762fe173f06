/*
 * Turns snapshots of the agent into notifications for the service manager. The main loop calls
 * turn, which sends READY once, then a STATUS only when the line differs from the last one sent,
 * and finally decides on a watchdog ping. The ready flag, the last line and the last ping are kept
 * without a lock, so turn belongs to one thread.
 */
#include "monitor/service.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#ifdef ORVEK_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "common/logger.h"

namespace orvek::monitor {

Notifier::Notifier()
{
#ifdef ORVEK_HAVE_SYSTEMD
    const char* socket = std::getenv("NOTIFY_SOCKET");
    m_enabled = socket && *socket;
    uint64_t usec = 0;
    // The 0 leaves the watchdog variables in the environment. A result of 0 means no watchdog is
    // expected of this process, and m_watchdog then stays empty.
    if (m_enabled && sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        m_watchdog = std::chrono::microseconds(usec);
#endif
}

bool Notifier::send(std::string_view state)
{
#ifdef ORVEK_HAVE_SYSTEMD
    if (!m_enabled)
        return false;
    // sd_notify needs a terminated string, which a string_view does not promise, hence the copy.
    // It returns 0 when no socket is set and a negative number on error.
    return sd_notify(0, std::string(state).c_str()) > 0;
#else
    (void)state;
    return false;
#endif
}

ServiceWatch::ServiceWatch(Notifier& notifier, Options options, Clock::time_point began)
    : m_notifier(notifier), m_options(options), m_began(began)
{
}

std::chrono::milliseconds ServiceWatch::tick() const
{
    const std::chrono::milliseconds most = std::chrono::seconds(1);
    // An interval of 30 s gives 15 s, cut to 1 s; one of 500 ms gives 250 ms. The 10 ms floor
    // keeps a tiny interval from making the loop spin.
    if (auto wd = m_notifier.watchdog())
        return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*wd / 2),
                          std::chrono::milliseconds(10), most);
    return most;
}

bool ServiceWatch::startEnded(const agent::AgentState& s)
{
    using agent::EnginePhase;
    if (s.Run != agent::RunPhase::Starting)
        return true;
    // On air, or nothing to wait for any more: the engine's own retries and the back end's
    // return are the running agent's business, not the start's.
    return s.Engine == EnginePhase::OnAir || s.Engine == EnginePhase::Unreachable ||
           s.Engine == EnginePhase::Failed || s.Engine == EnginePhase::Waiting ||
           s.Engine == EnginePhase::Restarting;
}

std::string ServiceWatch::statusLine(const Snapshot& snap)
{
    const Verdict v = verdictOf(snap);
    std::string line = v.onAir ? "On air" : "Not on air: " + v.reason;
    line += fmt::format("; channel {}", agent::toString(snap.state.Channel));
    if (snap.state.Offline)
        line += " (on air without the back end)";
    if (snap.counters.LiveConnected)
        line += "; live source connected";
    return line;
}

void ServiceWatch::turn(const Snapshot& snap, bool startReturned, Clock::time_point agentTurned,
                        Clock::time_point now)
{
    if (!m_notifier.enabled())
        return;
    std::string line = statusLine(snap);
    if (!m_ready && (startReturned || startEnded(snap.state) || now - m_began >= m_options.readyAtLatest)) {
        m_ready = true;
        m_status = line;
        m_notifier.send("READY=1\nSTATUS=" + line);
    } else if (line != m_status) {
        m_status = line;
        m_notifier.send("STATUS=" + line);
    }
    // Pinged only while the agent turns: a watcher stuck for longer than half the interval (and
    // a few of its own turns) gets no ping, and the service manager ends a hung agent.
    const auto wd = m_notifier.watchdog();
    if (!wd)
        return;
    const auto every = std::chrono::duration_cast<Clock::duration>(*wd / 2);
    // A 20 s interval makes both limits 10 s; with 2 s, every is 1 s but fresh stays 3 s.
    const auto fresh = std::max<Clock::duration>(every, std::chrono::seconds(3));
    if (now - agentTurned >= fresh)
        return;
    // With a 1 s interval both tick and every are 500 ms. Without the 5 ms of slack, a turn at 499
    // ms would skip its ping and the next would come near the full interval.
    if (m_lastPing && now - *m_lastPing < every - std::chrono::milliseconds(5))
        return;
    m_lastPing = now;
    m_notifier.send("WATCHDOG=1");
}

void ServiceWatch::stopping()
{
    if (m_notifier.enabled())
        m_notifier.send("STOPPING=1\nSTATUS=Stopping");
}

} // namespace orvek::monitor
