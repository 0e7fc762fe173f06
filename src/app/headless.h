// The console run mode: the agent without a desktop, for station computers with no desktop
// session and for testing the whole agent from outside.
#pragma once

#include "config/config.h"

namespace orvek::app {

// Starts the agent and runs it until SIGINT or SIGTERM, then stops it. Returns the exit
// status: 1 when the start failed, 0 after a stop. A second signal during the stop ends the
// process at once.
int runHeadless(const config::Config& config);

} // namespace orvek::app
