// What the engine supervisor and the back-end link may do to the run they serve, and no more:
// the fence, the state board, the back end's status report, the run's threads, the counters and
// the settings. The agent's run implements it; tests stand a fake in.
#pragma once

#include <functional>
#include <memory>

#include "agent/status.h"
#include "config/config.h"

namespace orvek::agent {

class RunHost {
public:
    virtual ~RunHost() = default;

    // The fence: fn (returning bool) runs under it while the run is open; false once the run is
    // closed. Reentrant. Every change of the engine or the status on behalf of the run goes
    // through it.
    virtual bool fenced(const std::function<bool()>& fn) = 0;
    // The state board. Read at any time; changed under the fence.
    virtual StatusBoard& board() = 0;
    // Holds the fence: a change of the status; a change of mode into or out of live owes the
    // back end its event, which sendLiveEvents sends.
    virtual void noteStatus(const StatusUpdate& update) = 0;
    // Outside the fence: the live events owed, in order.
    virtual void sendLiveEvents() = 0;
    // The status report to the back end, when the channel is up.
    virtual void sendStatus() = 0;
    // work on a thread of the run, joined by Stop; nothing once the run has stopped.
    virtual void spawn(std::function<void()> work) = 0;
    virtual void count(const std::function<void(Counters&)>& edit) = 0;
    virtual std::shared_ptr<config::SharedConfig> settings() const = 0;

    // A status change under the fence, then its live event.
    void setStatus(const StatusUpdate& update)
    {
        fenced([&] {
            noteStatus(update);
            return true;
        });
        sendLiveEvents();
    }
    void setState(const std::function<void(AgentState&)>& edit)
    {
        fenced([&] {
            board().change(edit);
            return true;
        });
    }
};

} // namespace orvek::agent
