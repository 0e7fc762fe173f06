// AgentControl: what the desktop asks of the agent, behind an interface so that the windows can
// be driven by a stand-in. Shared by the main window, the tray and their worker threads.
#pragma once

#include <memory>
#include <optional>

#include "agent/status.h"
#include "common/error.h"
#include "config/config.h"
#include "liquidsoap/status_map.h"

namespace orvek::agent {
class Agent;
}

namespace orvek::gui {

// Every method may be called from any thread; Start and Stop may take long.
class AgentControl {
public:
    virtual ~AgentControl() = default;
    virtual Status Start() = 0;
    virtual void Stop() = 0;
    virtual void UpdateConfig(std::shared_ptr<config::SharedConfig> config) = 0;
    virtual void SetStatusCallback(agent::StatusCallback callback) = 0;
    virtual bool IsRunning() const = 0;
    virtual agent::Status GetStatus() const = 0;
    virtual std::optional<liquidsoap::StatusMap> GetLiquidsoapStatus() const = 0;
    // The agent's state view and its change notifications (listeners on the agent's threads).
    virtual agent::AgentState GetState() const = 0;
    virtual int Subscribe(agent::StateListener listener) = 0;
    virtual void Unsubscribe(int id) = 0;
};

std::shared_ptr<AgentControl> wrapAgent(std::shared_ptr<agent::Agent> agent);

} // namespace orvek::gui
