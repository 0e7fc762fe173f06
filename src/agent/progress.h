// Progress of a long-lived thread that must not hang: it says when it begins a step that has to
// end within a bound (a supervised restart with its back-off, a sign-in and dial) and when it is
// back to waiting for what may legitimately never come (trouble, a channel change). A step that
// overruns its bound means a hung agent: the service manager's watchdog is then no longer fed.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace orvek::agent {

class Progress {
public:
    using Clock = std::chrono::steady_clock;

    // One step, from its construction to its end.
    class Step {
    public:
        Step(Progress& progress, std::chrono::milliseconds allowance) : m_progress(progress)
        {
            m_progress.begin(allowance);
        }
        ~Step() { m_progress.end(); }
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

    private:
        Progress& m_progress;
    };

    void begin(std::chrono::milliseconds allowance)
    {
        std::lock_guard lock(m_mu);
        m_deadline = Clock::now() + allowance;
    }
    void end()
    {
        std::lock_guard lock(m_mu);
        m_deadline.reset();
    }
    // When the step under way ran out of its allowance; none while waiting or within it.
    std::optional<Clock::time_point> overdueSince(Clock::time_point now) const
    {
        std::lock_guard lock(m_mu);
        if (m_deadline && now > *m_deadline)
            return m_deadline;
        return std::nullopt;
    }

private:
    mutable std::mutex m_mu;
    std::optional<Clock::time_point> m_deadline; // guarded by m_mu
};

} // namespace orvek::agent
