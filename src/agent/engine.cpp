/*
 * Puts the liquidsoap Controller behind the Engine interface by plain forwarding. Each override
 * passes its arguments to the one controller held here and hands back its result unaltered, so
 * errors reach the agent as the controller words them. Nothing is locked, retried or checked for
 * order at this level; that stays with the callers.
 */
#include "agent/engine.h"

#include "liquidsoap/controller.h"

namespace orvek::agent {
namespace {

// Local to this file, so other code can get one only through makeControllerEngine and use it only
// as an Engine.
class ControllerEngine final : public Engine {
public:
    explicit ControllerEngine(std::shared_ptr<config::SharedConfig> config) : m_controller(std::move(config)) {}

    void SetFadeDuration(double seconds) override { m_controller.SetFadeDuration(seconds); }
    void SetLoudness(bool on) override { m_controller.SetLoudness(on); }
    // An empty icecast goes through as it is; no default target is filled in here.
    orvek::Status GenerateConfigWithIcecast(const std::string& stationName,
                                            const std::optional<liquidsoap::IcecastConfig>& icecast) override
    {
        return m_controller.GenerateConfigWithIcecast(stationName, icecast);
    }
    orvek::Status UseScript(const std::string& script, const liquidsoap::IcecastConfig& target) override
    {
        return m_controller.UseScript(script, target);
    }
    std::string GetConfigPath() const override { return m_controller.configPath(); }
    orvek::Status Start() override { return m_controller.Start(); }
    orvek::Status Stop() override { return m_controller.Stop(); }
    // Moving the token gives up only this copy: it shares its stop state with the caller's source,
    // so a stop requested during the restart still shows.
    orvek::Status Restart(std::stop_token cancel) override { return m_controller.Restart(std::move(cancel)); }
    bool IsRunning() const override { return m_controller.IsRunning(); }
    std::string GetPlaylistPath() const override { return m_controller.GetPlaylistPath(); }
    liquidsoap::StatusMap GetStatus() const override { return m_controller.GetStatus(); }
    liquidsoap::StatusMap GetHarborConnectionInfo() const override { return m_controller.GetHarborConnectionInfo(); }
    liquidsoap::StatusMap GetIcecastConnectionInfo() const override { return m_controller.GetIcecastConnectionInfo(); }
    void SetOnUnexpectedExit(std::function<void(const std::string&)> callback) override
    {
        m_controller.SetOnUnexpectedExit(std::move(callback));
    }
    liquidsoap::Signals GetSignals() const override { return m_controller.GetSignals(); }
    // Adds no thread hop: the callback runs on whichever thread the controller calls it from.
    void SetOnReport(std::function<void(const liquidsoap::Report&)> callback) override
    {
        m_controller.SetOnReport(std::move(callback));
    }

private:
    liquidsoap::Controller m_controller;
};

} // namespace

std::unique_ptr<Engine> makeControllerEngine(std::shared_ptr<config::SharedConfig> config)
{
    return std::make_unique<ControllerEngine>(std::move(config));
}

} // namespace orvek::agent
