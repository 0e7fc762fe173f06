/*
 * Turns start, stop and restart requests into commands on a queue that one worker thread takes in
 * order, while a second thread exists only to call the agent's Stop when the worker is blocked
 * inside Start. The queue and the flags sit under m_mu, which is released around calls into the
 * agent, since those may take long. Changes from either thread or from the agent end in notify(),
 * which posts a single changed() to the UI; the receiver then reads view(). shutdown() must run
 * before the members go, and the destructor sees to that.
 */
#include "gui/agent_runner.h"

#include <algorithm>
#include <utility>

#include "common/logger.h"
#include "common/stop_wait.h"
#include "gui/ui_target.h"

namespace orvek::gui {

AgentRunner::AgentRunner(std::shared_ptr<AgentControl> agent) : AgentRunner(std::move(agent), Options{}) {}

AgentRunner::AgentRunner(std::shared_ptr<AgentControl> agent, Options options)
    : m_agent(std::move(agent)), m_options(options), m_target(UiTarget::make(this))
{
    // From the agent's threads: one redraw queued at a time, which reads the state as it is then.
    m_subscription = m_agent->Subscribe([this](const agent::AgentState&) { notify(); });
    m_tick.setInterval(static_cast<int>(m_options.tick.count()));
    // Figures can move without a state notification, so a running agent is redrawn on each tick; a
    // stopped one costs no redraws.
    connect(&m_tick, &QTimer::timeout, this, [this] {
        if (m_agent->IsRunning())
            emit changed();
    });
    m_tick.start();
    m_canceller = std::jthread([this](std::stop_token stop) {
        for (;;) {
            {
                std::unique_lock lock(m_mu);
                // The wait returns the predicate's value, so a stop already asked for is still
                // carried out when the thread is told to end; false means there is nothing left to
                // do.
                if (!m_wake.wait(lock, stop, [this] { return m_stopNow; }))
                    return;
                m_stopNow = false;
            }
            m_agent->Stop();
        }
    });
    m_worker = std::jthread([this](std::stop_token stop) { work(stop); });
}

AgentRunner::~AgentRunner()
{
    shutdown();
    m_agent->Unsubscribe(m_subscription);
    m_target->clear();
}

void AgentRunner::notify()
{
    // The first caller to turn the flag from false to true posts; later ones rely on that queued
    // redraw.
    if (m_notifyPending.exchange(true))
        return;
    m_target->post([this] {
        // Cleared before the signal: a change that arrives while the slots run then queues another
        // redraw instead of being lost.
        m_notifyPending = false;
        emit changed();
    });
}

AgentRunner::View AgentRunner::view() const
{
    View v;
    v.state = m_agent->GetState();
    v.engine = m_agent->GetLiquidsoapStatus();
    v.running = m_agent->IsRunning();
    // Taken only after the agent has been asked, so m_mu is not held during calls into it. The
    // agent's part and the runner's part may therefore be moments apart.
    std::lock_guard lock(m_mu);
    v.busy = m_busy;
    v.startError = m_startError;
    return v;
}

void AgentRunner::setBusy(Busy busy, std::optional<std::string> startError)
{
    {
        std::lock_guard lock(m_mu);
        m_busy = busy;
        // No value keeps the last error; an empty string clears it.
        if (startError)
            m_startError = std::move(*startError);
    }
    notify();
}

void AgentRunner::enqueue(Command command, std::optional<Busy> shown)
{
    {
        std::lock_guard lock(m_mu);
        if (m_closed)
            return;
        m_queue.push_back(command);
        // Shown at once, before the worker takes it up (and never after it is done).
        if (shown)
            m_busy = *shown;
    }
    // Both threads wait on this one condition with different predicates, so waking just one could
    // pick the wrong thread.
    m_wake.notify_all();
    notify();
}

void AgentRunner::start()
{
    {
        std::lock_guard lock(m_mu);
        // m_busy alone is not enough: with Stop and Start queued, the worker sets None after the
        // stop while the start still waits.
        const bool queued = std::find(m_queue.begin(), m_queue.end(), Command::Start) != m_queue.end();
        if (m_busy == Busy::Starting || m_busy == Busy::Restarting || queued) {
            ORVEK_LOG("Agent is already starting");
            return;
        }
    }
    if (m_agent->IsRunning()) {
        ORVEK_LOG("Agent is already running");
        return;
    }
    enqueue(Command::Start, Busy::Starting);
}

void AgentRunner::stop()
{
    bool cancel = false;
    {
        std::lock_guard lock(m_mu);
        // Starts and restarts still waiting are dropped, but a queued Stop stays.
        const size_t dropped = std::erase_if(m_queue, [](Command c) { return c != Command::Stop; });
        if (m_inStart) {
            // The agent's Stop from the canceller: the start on the worker returns cancelled.
            m_cancelled = true;
            m_stopNow = true;
            m_busy = Busy::Stopping;
            cancel = true;
        } else if (dropped > 0 && m_busy != Busy::Stopping) {
            m_busy = Busy::None; // a start not yet begun is simply dropped
        }
    }
    if (cancel) {
        m_wake.notify_all();
        notify();
        return;
    }
    notify();
    enqueue(Command::Stop, Busy::Stopping);
}

// No busy state is shown yet; the worker sets Stopping, then None for the pause, then Restarting.
void AgentRunner::restart() { enqueue(Command::Restart, std::nullopt); }

void AgentRunner::shutdown()
{
    {
        std::lock_guard lock(m_mu);
        // Makes a second call return at once, as when the destructor follows an explicit shutdown.
        if (m_closed)
            return;
        m_closed = true;
        // With the queue empty, the worker's wait returns false once stop is requested, so no
        // leftover command runs.
        m_queue.clear();
        m_cancelled = true;
    }
    m_tick.stop();
    bool inStart;
    {
        std::lock_guard lock(m_mu);
        inStart = m_inStart;
    }
    // On this thread: the agent's Stop cuts a start on the worker short and is prompt itself.
    if (inStart || m_agent->IsRunning())
        m_agent->Stop();
    // The joins happen without m_mu, which the worker still needs to finish its command. The
    // canceller is ended last, so it is there for as long as the worker is.
    m_worker.request_stop();
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
    m_canceller.request_stop();
    if (m_canceller.joinable())
        m_canceller.join();
}

// The worker, with m_inStart set when the command was taken: a stop from now on cancels.
void AgentRunner::runStart(bool restarting)
{
    bool cancelled;
    {
        std::lock_guard lock(m_mu);
        // Already true when a stop came during a restart's stop or pause; the start is then
        // skipped altogether.
        cancelled = m_cancelled;
    }
    if (!cancelled) {
        setBusy(restarting ? Busy::Restarting : Busy::Starting, std::string());
        auto started = m_agent->Start();
        {
            std::lock_guard lock(m_mu);
            // Read again because Start may have failed only because it was stopped, and that must
            // not be shown as a start error.
            cancelled = m_cancelled;
        }
        if (started) {
            if (restarting)
                ORVEK_LOG("✓ Agent restarted with new profile");
            else
                ORVEK_LOG("✓ Agent started successfully");
        } else if (!cancelled) {
            if (restarting)
                ORVEK_LOG("Failed to restart agent: {}", started.error());
            else
                ORVEK_LOG("❌ Failed to start agent: {}", started.error());
            std::lock_guard lock(m_mu);
            m_startError = started.error().message();
        }
    }
    {
        std::lock_guard lock(m_mu);
        m_inStart = false;
        m_busy = Busy::None;
    }
    notify();
}

void AgentRunner::work(std::stop_token stop)
{
    for (;;) {
        Command command;
        {
            std::unique_lock lock(m_mu);
            if (!m_wake.wait(lock, stop, [this] { return !m_queue.empty(); }))
                return;
            command = m_queue.front();
            m_queue.pop_front();
            // Set under the same lock as the removal from the queue, so stop() finds a start
            // either still queued or flagged here, never in between. For a restart the flag covers
            // the stop and the pause too.
            if (command != Command::Stop) {
                m_inStart = true;
                m_cancelled = false;
            }
        }
        if (command == Command::Start) {
            runStart(false);
            continue;
        }
        setBusy(Busy::Stopping);
        m_agent->Stop();
        ORVEK_LOG("✓ Agent stopped");
        setBusy(Busy::None);
        // A restart is shown stopped for the pause, so the operator sees the change take effect.
        if (command == Command::Restart) {
            if (!waitFor(stop, m_options.restartPause))
                return;
            runStart(true);
        }
    }
}

} // namespace orvek::gui
