// The playout engine as the agent drives it. The real one is the liquidsoap Controller; tests
// put a fake behind the same interface.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "liquidsoap/reports.h"
#include "liquidsoap/script.h"
#include "liquidsoap/status_map.h"

namespace orvek::agent {

class Engine {
public:
    virtual ~Engine() = default;
    virtual void SetFadeDuration(double seconds) = 0;
    virtual void SetLoudness(bool on) = 0;
    virtual orvek::Status GenerateConfigWithIcecast(const std::string& stationName,
                                                    const std::optional<liquidsoap::IcecastConfig>& icecast) = 0;
    // A script kept from an earlier start, as it is; target (password unused) for the status.
    virtual orvek::Status UseScript(const std::string& script, const liquidsoap::IcecastConfig& target) = 0;
    virtual std::string GetConfigPath() const = 0;
    virtual orvek::Status Start() = 0;
    virtual orvek::Status Stop() = 0;
    // Stop, then start attempts with pauses between them; cancel cuts the pauses short and
    // leaves the engine stopped.
    virtual orvek::Status Restart(std::stop_token cancel) = 0;
    virtual bool IsRunning() const = 0;
    virtual std::string GetPlaylistPath() const = 0;
    virtual liquidsoap::StatusMap GetStatus() const = 0;
    virtual liquidsoap::StatusMap GetHarborConnectionInfo() const = 0;
    virtual liquidsoap::StatusMap GetIcecastConnectionInfo() const = 0;
    // An end of the engine that Stop or Restart did not cause; see Controller.
    virtual void SetOnUnexpectedExit(std::function<void(const std::string& how)> callback) = 0;
    // What the running engine has reported of itself, and each report as it comes (on the
    // engine's output reader; the callback must not block); see Controller.
    virtual liquidsoap::Signals GetSignals() const = 0;
    virtual void SetOnReport(std::function<void(const liquidsoap::Report& report)> callback) = 0;
};

// The real engine: a Controller for the shared configuration.
std::unique_ptr<Engine> makeControllerEngine(std::shared_ptr<config::SharedConfig> config);

} // namespace orvek::agent
