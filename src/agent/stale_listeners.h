// Finding and ending processes that listen on the engine's live-input port, so that a leftover
// engine from an earlier run cannot block the new one. Only listeners are ended: clients
// connected to the port (a live capture, a browser) never block a start.
#pragma once

#include <vector>

#include <sys/types.h>

#include "common/error.h"

namespace orvek::agent {

// Process IDs listening on TCP port, this process left out; lsof run as an argv. An empty list
// when nothing listens (or lsof is missing, which is logged by the caller if it cares).
Result<std::vector<pid_t>> listenersOnPort(int port);

// SIGKILL to each; true when any was sent.
bool killProcesses(const std::vector<pid_t>& pids);

} // namespace orvek::agent
