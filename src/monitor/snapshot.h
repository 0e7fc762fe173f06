// What the monitor endpoint, -status and the service manager are told: one consistent reading
// of the agent, and the plain verdict drawn from it.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/status.h"

namespace orvek::agent {
class Agent;
}

namespace orvek::monitor {

struct Snapshot {
    agent::AgentState state;
    agent::Counters counters;
    std::string version;   // the program's, e.g. "1.0.0"
    std::string stationID;
    std::string dataDir;   // the data folder of the agent that answers
    long pid = 0;
    std::chrono::system_clock::time_point at{};
};

Snapshot takeSnapshot(const agent::Agent& agent, std::string stationID);

// On air means heard: the engine's stream is at Icecast and it is not dead air.
struct Verdict {
    bool onAir = false;
    std::string reason; // why not; empty when on air
};

Verdict verdictOf(const Snapshot& s);

// The /healthz body: {"status": "on air"} or {"status": "off air", "reason": ...}, with the phases.
nlohmann::json healthJson(const Snapshot& s);
// The /status body that -status prints: the verdict, the phases, the last pass, live.
nlohmann::json statusJson(const Snapshot& s);
// -status's few lines from a /status body.
std::string statusLines(const nlohmann::json& status);

// The Prometheus text format (version 0.0.4) of the snapshot.
std::string metricsText(const Snapshot& s);

} // namespace orvek::monitor
