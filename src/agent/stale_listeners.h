// Finding the processes that listen on the engine's live-input port, so that a leftover engine
// from an earlier run cannot block the new one. Only listeners count: clients connected to the
// port (a live capture, a browser) never block a start.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/error.h"

namespace orvek::agent {

struct PortListener {
    pid_t pid = 0;
    pid_t parent = 0;
    uid_t uid = 0;
    std::string command; // the program's name as the system reports it

    bool operator==(const PortListener&) const = default;
};

struct ListenerLookup {
    std::string lsof = "lsof";
    // A look-up still running then (a hung network mount, say) is killed and fails.
    std::chrono::milliseconds timeout = std::chrono::seconds(5);
    std::stop_token cancel; // kills the look-up at once
};

// Every process listening on TCP port, this process left out. An empty list when nothing
// listens; an error when lsof cannot be run, did not finish in time or was cancelled.
Result<std::vector<PortListener>> listenersOnPort(int port, const ListenerLookup& lookup = {});

// lsof's field output (-F pcuR): "p<pid>", "c<command>", "u<uid>", "R<parent>" per process,
// then its "f<fd>" lines. Processes without a PID line are dropped.
std::vector<PortListener> parseListenerFields(std::string_view out);

// Whether a listener is a leftover engine that may be ended: a liquidsoap of this user that is
// neither this process nor one of its children (our own engine is never one).
bool isStaleEngine(const PortListener& listener);

} // namespace orvek::agent
