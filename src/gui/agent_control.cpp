/*
 * Adapts an agent::Agent to the AgentControl interface. Calls are forwarded one to one, with no
 * state, locking or error handling added, so results, blocking and threading are those of the
 * agent itself. Callbacks, listeners and the config pointer are moved through.
 */
#include "gui/agent_control.h"

#include <utility>

#include "agent/agent.h"

namespace orvek::gui {
namespace {

class RealAgent final : public AgentControl {
public:
    explicit RealAgent(std::shared_ptr<agent::Agent> agent) : m_agent(std::move(agent)) {}
    Status Start() override { return m_agent->Start(); }
    void Stop() override { m_agent->Stop(); }
    void UpdateConfig(std::shared_ptr<config::SharedConfig> config) override { m_agent->UpdateConfig(std::move(config)); }
    void SetStatusCallback(agent::StatusCallback callback) override { m_agent->SetStatusCallback(std::move(callback)); }
    bool IsRunning() const override { return m_agent->IsRunning(); }
    agent::Status GetStatus() const override { return m_agent->GetStatus(); }
    std::optional<liquidsoap::StatusMap> GetLiquidsoapStatus() const override { return m_agent->GetLiquidsoapStatus(); }
    agent::AgentState GetState() const override { return m_agent->GetState(); }
    int Subscribe(agent::StateListener listener) override { return m_agent->Subscribe(std::move(listener)); }
    void Unsubscribe(int id) override { m_agent->Unsubscribe(id); }

private:
    // Shared ownership: the agent lives at least as long as this wrapper, whoever else lets go of
    // it.
    std::shared_ptr<agent::Agent> m_agent;
};

} // namespace

// The pointer must not be null, because the forwarding methods dereference it without a check.
std::shared_ptr<AgentControl> wrapAgent(std::shared_ptr<agent::Agent> agent)
{
    return std::make_shared<RealAgent>(std::move(agent));
}

} // namespace orvek::gui
