// ServiceWatch: what the service manager is told. READY once the start has ended (on air,
// offline from the kept copy, failed, or at the latest readyAtLatest after it began: never only
// after a first media pass of hours), WATCHDOG while the agent makes progress (Agent::LastTurn),
// and one STATUS line when it changes. Without a notify socket it says nothing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "monitor/snapshot.h"

namespace orvek::monitor {

// The service manager's socket (NOTIFY_SOCKET) and its watchdog interval (WATCHDOG_USEC), read
// from the environment at construction.
class Notifier {
public:
    Notifier();
    virtual ~Notifier() = default;
    bool enabled() const { return m_enabled; }
    std::optional<std::chrono::microseconds> watchdog() const { return m_watchdog; }
    // One notification, e.g. "READY=1"; false when it could not be sent.
    virtual bool send(std::string_view state);

protected:
    // A stand-in's: what the environment would have said.
    Notifier(bool enabled, std::optional<std::chrono::microseconds> watchdog)
        : m_enabled(enabled), m_watchdog(watchdog)
    {
    }

private:
    bool m_enabled = false;
    std::optional<std::chrono::microseconds> m_watchdog;
};

class ServiceWatch {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::chrono::milliseconds readyAtLatest = std::chrono::seconds(60);
    };

    ServiceWatch(Notifier& notifier, Options options, Clock::time_point began);

    // How often the main loop should turn: half the watchdog interval, at most a second.
    std::chrono::milliseconds tick() const;
    // One turn of the main loop. startReturned: Start has come back (either way); agentTurned:
    // when the agent's engine watcher last went round.
    void turn(const Snapshot& snap, bool startReturned, Clock::time_point agentTurned, Clock::time_point now);
    void stopping();

    bool ready() const { return m_ready; }

    // The one line for the service manager's status.
    static std::string statusLine(const Snapshot& snap);
    // The start has ended: what is on air (or why not) is now the agent's steady business.
    static bool startEnded(const agent::AgentState& s);

private:
    Notifier& m_notifier;
    Options m_options;
    Clock::time_point m_began;
    bool m_ready = false;
    std::string m_status;
    std::optional<Clock::time_point> m_lastPing;
};

} // namespace orvek::monitor
