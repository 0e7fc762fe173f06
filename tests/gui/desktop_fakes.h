// Stand-ins for the agent (the live session's devices, captures and meters are in
// support/live_fakes.h), and a wait that keeps the event loop turning.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "audio/device.h"
#include "common/error.h"
#include "gui/agent_control.h"
#include "gui/live_window.h"
#include "support/live_fakes.h"

namespace orvek::test {

// True as soon as pred holds, with queued calls delivered meanwhile; false after timeout.
template <class Pred>
bool eventuallyUi(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Events delivered for a while, for checks that something does not happen.
inline void pumpFor(std::chrono::milliseconds period)
{
    eventuallyUi([] { return false; }, period);
}

class FakeAgent : public gui::AgentControl {
public:
    Status Start() override
    {
        {
            std::lock_guard lock(m_mu);
            m_state.Run = agent::RunPhase::Starting;
            m_running = true; // as the agent counts itself running from the start's first step
        }
        publish();
        // Held until released or stopped, as a real start is while it signs in or downloads.
        const auto until = std::chrono::steady_clock::now() + m_startTakes.load();
        while (std::chrono::steady_clock::now() < until || m_holdStart) {
            {
                std::lock_guard lock(m_mu);
                if (m_state.Run != agent::RunPhase::Starting)
                    return fail("start cancelled");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Status result;
        {
            std::lock_guard lock(m_mu);
            m_calls.push_back("Start");
            if (m_state.Run != agent::RunPhase::Starting)
                return fail("start cancelled");
            m_running = m_nextStart.has_value();
            m_state.Run = m_nextStart ? agent::RunPhase::Running : agent::RunPhase::Stopped;
            result = m_nextStart;
        }
        publish();
        return result;
    }
    void Stop() override
    {
        {
            std::lock_guard lock(m_mu);
            m_calls.push_back("Stop");
            m_running = false;
            m_state.Run = agent::RunPhase::Stopped;
        }
        publish();
    }
    void UpdateConfig(std::shared_ptr<config::SharedConfig>) override
    {
        std::lock_guard lock(m_mu);
        m_calls.push_back("UpdateConfig");
    }
    void SetStatusCallback(agent::StatusCallback callback) override
    {
        std::lock_guard lock(m_mu);
        m_callback = std::move(callback);
    }
    bool IsRunning() const override
    {
        std::lock_guard lock(m_mu);
        return m_running;
    }
    agent::Status GetStatus() const override
    {
        std::lock_guard lock(m_mu);
        return m_status;
    }
    std::optional<liquidsoap::StatusMap> GetLiquidsoapStatus() const override
    {
        std::lock_guard lock(m_mu);
        return m_engine;
    }
    agent::AgentState GetState() const override
    {
        std::lock_guard lock(m_mu);
        agent::AgentState s = m_state;
        s.Status = m_status;
        return s;
    }
    int Subscribe(agent::StateListener listener) override
    {
        std::lock_guard lock(m_mu);
        m_listeners.emplace_back(++m_nextListener, std::move(listener));
        return m_nextListener;
    }
    void Unsubscribe(int id) override
    {
        std::lock_guard lock(m_mu);
        std::erase_if(m_listeners, [id](const auto& l) { return l.first == id; });
    }

    // The richer view, as the agent would have it; listeners told from a thread of its own.
    void setState(agent::AgentState state)
    {
        {
            std::lock_guard lock(m_mu);
            m_state = std::move(state);
        }
        std::thread([this] { publish(); }).join();
    }
    void holdStart(bool hold) { m_holdStart = hold; }
    void publish()
    {
        std::vector<agent::StateListener> listeners;
        agent::AgentState s = GetState();
        {
            std::lock_guard lock(m_mu);
            for (const auto& l : m_listeners)
                listeners.push_back(l.second);
        }
        for (const auto& l : listeners)
            l(s);
    }

    void failNextStart(std::string message)
    {
        std::lock_guard lock(m_mu);
        m_nextStart = fail("{}", message);
    }
    // A start that takes a while, as a real one does, so that what comes before it is seen.
    void setStartTakes(std::chrono::milliseconds d) { m_startTakes = d; }
    void setRunning(bool running)
    {
        std::lock_guard lock(m_mu);
        m_running = running;
    }
    void setStatus(agent::Status status, std::optional<liquidsoap::StatusMap> engine)
    {
        std::lock_guard lock(m_mu);
        m_status = std::move(status);
        m_engine = std::move(engine);
    }
    void setEngine(agent::EnginePhase phase, std::string error = {},
                   std::chrono::system_clock::time_point retryAt = {})
    {
        agent::AgentState s = GetState();
        s.Engine = phase;
        s.EngineError = std::move(error);
        s.EngineRetryAt = retryAt;
        setState(std::move(s));
    }
    // Reports a status the way the agent does, from a thread of its own.
    void report(agent::Status status)
    {
        agent::StatusCallback callback;
        {
            std::lock_guard lock(m_mu);
            callback = m_callback;
        }
        std::thread([callback, status] {
            if (callback)
                callback(status);
        }).join();
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_mu);
        return m_calls;
    }
    void clearCalls()
    {
        std::lock_guard lock(m_mu);
        m_calls.clear();
    }

private:
    std::atomic<std::chrono::milliseconds> m_startTakes{std::chrono::milliseconds(0)};
    std::atomic<bool> m_holdStart = false;
    agent::AgentState m_state;
    std::vector<std::pair<int, agent::StateListener>> m_listeners;
    int m_nextListener = 0;
    mutable std::mutex m_mu;
    std::vector<std::string> m_calls;
    Status m_nextStart = ok();
    bool m_running = false;
    agent::Status m_status;
    std::optional<liquidsoap::StatusMap> m_engine;
    agent::StatusCallback m_callback;
};

} // namespace orvek::test
