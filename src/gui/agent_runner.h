// AgentRunner: the desktop's one owner of the agent's starts and stops. The main window and
// the tray ask it to start, stop or restart the agent and follow its changed() signal, reading
// view() when they handle it: whatever thread an update came from and in whatever order, the UI
// shows the agent as it is when it draws. One worker thread runs the starts, stops and restarts
// in order; a stop asked for during a start cuts that start short (the agent's Stop from the
// runner's second thread). Both threads are the runner's own and end with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <QObject>
#include <QTimer>

#include "agent/status.h"
#include "gui/agent_control.h"
#include "liquidsoap/status_map.h"

namespace orvek::gui {

class UiTarget;

class AgentRunner : public QObject {
    Q_OBJECT

public:
    enum class Busy { None, Starting, Stopping, Restarting };

    // What the windows draw: the agent's state and figures, and what the runner is doing.
    struct View {
        agent::AgentState state;
        std::optional<liquidsoap::StatusMap> engine;
        bool running = false;
        Busy busy = Busy::None;
        std::string startError; // the last start's failure; cleared by the next start
    };

    struct Options {
        std::chrono::milliseconds restartPause = std::chrono::seconds(1); // stopped between a restart's stop and start
        std::chrono::milliseconds tick = std::chrono::seconds(1);         // redraws while running (figures, countdowns)
    };

    explicit AgentRunner(std::shared_ptr<AgentControl> agent);
    AgentRunner(std::shared_ptr<AgentControl> agent, Options options);
    // shutdown(), then the threads are gone.
    ~AgentRunner() override;

    // UI thread. A start while one is under way or the agent runs changes nothing.
    void start();
    // UI thread. Cuts a start under way short; drops a start not yet begun.
    void stop();
    // UI thread. Stop, a short pause, start (a profile change while running).
    void restart();
    // UI thread, for quitting: stops the agent now (cutting a start short), waits for the
    // worker and takes no more work. Returns once no engine of the agent runs.
    void shutdown();

    View view() const;
    AgentControl& agent() const { return *m_agent; }

signals:
    void changed();

private:
    enum class Command { Start, Stop, Restart };
    void enqueue(Command command, std::optional<Busy> shown);
    void work(std::stop_token stop);
    void runStart(bool restarting);
    void setBusy(Busy busy, std::optional<std::string> startError = std::nullopt);
    void notify();

    std::shared_ptr<AgentControl> m_agent;
    const Options m_options;
    std::shared_ptr<UiTarget> m_target;
    QTimer m_tick;
    int m_subscription = 0;

    mutable std::mutex m_mu;
    std::condition_variable_any m_wake;
    std::deque<Command> m_queue;  // guarded by m_mu
    Busy m_busy = Busy::None;     // guarded by m_mu
    std::string m_startError;     // guarded by m_mu
    bool m_inStart = false;       // guarded by m_mu: the worker is in the agent's Start
    bool m_cancelled = false;     // guarded by m_mu: the start under way was stopped on purpose
    bool m_closed = false;        // guarded by m_mu
    bool m_stopNow = false;       // guarded by m_mu: the canceller's work
    std::atomic<bool> m_notifyPending = false;

    std::jthread m_canceller; // calls the agent's Stop while the worker is in a start
    std::jthread m_worker;    // last: stopped and joined first
};

} // namespace orvek::gui
