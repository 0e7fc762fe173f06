// -status: asks the agent of this data folder how it is, through its status endpoint.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include <sys/types.h>

namespace orvek::monitor {

// Prints the agent's state in a few lines. 0: on air; 1: not on air (or running without an
// answer of its own); 2: no agent runs for dataDir. lockHolder: the PID holding the data
// folder's agent lock, 0 when none; an answer counts only when it is of dataDir and that PID.
int printStatus(int port, const std::string& dataDir, const std::function<pid_t()>& lockHolder, std::ostream& out,
                std::ostream& err);

} // namespace orvek::monitor
