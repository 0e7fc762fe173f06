/*
 * Keeps the agent's state behind one shared mutex and tells listeners when it changes. update,
 * change and touch take the lock and pass it to publish, which raises Version, copies the
 * listeners, unlocks and only then calls them with a fresh copy from state. That copy joins the
 * stored fields with what reality reads at that moment through a function set from outside. The
 * lock must be free before state or a listener runs, because state locks it again and a listener
 * may call back into the board.
 */
#include "agent/status.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/timefmt.h"

namespace orvek::agent {

nlohmann::json toJson(const Status& status)
{
    nlohmann::json j = {
        {"connected", status.Connected},
        {"streaming", status.Streaming},
        {"mode", status.Mode},
        {"uptime", status.Uptime},
    };
    if (!status.LastError.empty())
        j["last_error"] = status.LastError;
    j["last_update"] = time::formatRfc3339(status.LastUpdate);
    return j;
}

std::string_view toString(RunPhase phase)
{
    switch (phase) {
    case RunPhase::Stopped: return "stopped";
    case RunPhase::Starting: return "starting";
    case RunPhase::Running: return "running";
    case RunPhase::Stopping: return "stopping";
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer.
    return "?";
}

std::string_view toString(EnginePhase phase)
{
    switch (phase) {
    case EnginePhase::Down: return "down";
    case EnginePhase::Starting: return "starting";
    case EnginePhase::Waiting: return "waiting for the streaming configuration";
    case EnginePhase::Connecting: return "connecting to Icecast";
    case EnginePhase::OnAir: return "on air";
    case EnginePhase::Unreachable: return "not reaching Icecast";
    case EnginePhase::Restarting: return "restarting";
    case EnginePhase::Failed: return "failed";
    }
    return "?";
}

std::string_view toString(ChannelPhase phase)
{
    switch (phase) {
    case ChannelPhase::Down: return "down";
    case ChannelPhase::Connecting: return "connecting";
    case ChannelPhase::Connected: return "connected";
    case ChannelPhase::Reconnecting: return "reconnecting";
    }
    return "?";
}

StatusBoard::StatusBoard() : m_startTime(std::chrono::steady_clock::now())
{
    m_state.Status.LastUpdate = std::chrono::system_clock::now();
}

void StatusBoard::setCallback(StatusCallback callback)
{
    std::unique_lock lock(m_mu);
    m_callback = std::move(callback);
}

int StatusBoard::subscribe(StateListener listener)
{
    std::unique_lock lock(m_mu);
    // Ids count up and are not handed out again, so a late unsubscribe with an old id cannot
    // remove someone else's listener.
    int id = m_nextListener++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void StatusBoard::unsubscribe(int id)
{
    std::unique_lock lock(m_mu);
    // A publish that has already copied the list may still call this listener after the erase, so
    // what it captured has to outlive such a call.
    m_listeners.erase(id);
}

void StatusBoard::setReality(std::function<Reality()> reality)
{
    std::unique_lock lock(m_mu);
    m_reality = std::move(reality);
}

Reality StatusBoard::reality() const
{
    // The function is copied under the lock and called without it, so it may take locks of its own
    // or read the board.
    std::function<Reality()> read;
    {
        std::shared_lock lock(m_mu);
        read = m_reality;
    }
    return read ? read() : Reality{};
}

std::string StatusBoard::update(const StatusUpdate& u)
{
    std::unique_lock lock(m_mu);
    std::string before = m_state.Status.Mode;
    if (!u.mode.empty())
        m_state.Status.Mode = u.mode;
    if (!u.lastError.empty())
        m_state.Status.LastError = u.lastError;
    // Stamped even when both fields are empty; change, in contrast, leaves LastUpdate alone.
    m_state.Status.LastUpdate = std::chrono::system_clock::now();
    publish(std::move(lock));
    return before;
}

void StatusBoard::change(const std::function<void(AgentState&)>& edit)
{
    std::unique_lock lock(m_mu);
    const uint64_t version = m_state.Version;
    const agent::Status status = m_state.Status;
    const auto silentSince = m_state.SilentSince;
    // edit runs under the exclusive lock, so it must not call any method of the board: that would
    // lock the mutex twice on one thread. Whatever it does to Version and Status is undone just
    // below.
    edit(m_state);
    m_state.Version = version;
    m_state.Status = status;
    // A stretch of silence is booked once, when SilentSince is cleared or moved: begun at 12:00:00
    // and cleared at 12:00:30, it adds 30 seconds. The max keeps a system clock that was set back
    // from lowering the total.
    if (silentSince && m_state.SilentSince != silentSince)
        m_deadAirEnded += std::max(std::chrono::system_clock::now() - *silentSince, std::chrono::system_clock::duration{});
    publish(std::move(lock));
}

// Nothing stored changes but Version; the listeners are called because state will read a new
// reality.
void StatusBoard::touch() { publish(std::unique_lock(m_mu)); }

// Taking the lock by value makes this function its owner, so the change and the new Version become
// visible together.
void StatusBoard::publish(std::unique_lock<std::shared_mutex> lock)
{
    ++m_state.Version;
    StatusCallback callback = m_callback;
    std::vector<StateListener> listeners;
    for (const auto& [id, l] : m_listeners)
        listeners.push_back(l);
    lock.unlock();
    if (!callback && listeners.empty())
        return;
    // Reality and the copy are read after the change; a listener gets the state as it is now.
    AgentState copy = state();
    // A count of seconds would make otherwise equal copies differ, so listeners get 0.
    copy.Status.Uptime = 0;
    if (callback)
        callback(copy.Status);
    for (const auto& l : listeners)
        l(copy);
}

Status StatusBoard::snapshot() const { return state().Status; }

AgentState StatusBoard::state() const
{
    // Read before locking, since reality takes the same mutex and a thread must not lock it twice,
    // even shared.
    const Reality now = reality();
    std::shared_lock lock(m_mu);
    AgentState copy = m_state;
    copy.Status.Connected = now.connected;
    copy.Status.Streaming = now.streaming;
    copy.Status.Uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_startTime).count();
    return copy;
}

double StatusBoard::deadAirSeconds() const
{
    std::shared_lock lock(m_mu);
    auto total = m_deadAirEnded;
    // The stretch still running is added to a local total only; change books it when it ends, so
    // it is not counted twice.
    if (m_state.SilentSince)
        total += std::max(std::chrono::system_clock::now() - *m_state.SilentSince, std::chrono::system_clock::duration{});
    return total.count();
}

void StatusBoard::restartClock()
{
    std::unique_lock lock(m_mu);
    m_startTime = std::chrono::steady_clock::now();
}

} // namespace orvek::agent
