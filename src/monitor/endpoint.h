// Endpoint: the agent's state over HTTP on the loopback address, for a station's monitoring.
// GET /healthz (200 on air, 503 with the reason), /metrics (Prometheus text), /status (what
// -status prints). One request per connection; anything that is not such a request is closed.
// /metrics and /status answer only a request addressed to 127.0.0.1:<port> or localhost:<port>
// (a web page that rebinds its own name to 127.0.0.1 sends its own name); /healthz answers any,
// but the verdict alone unless it is addressed here.
// Any local user can connect: the endpoint serves a few connections at once, closes the rest as
// soon as they come, and leaves the last quarter of the process's descriptors to the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "monitor/snapshot.h"

namespace orvek::monitor {

class Endpoint {
public:
    using Source = std::function<Snapshot()>;
    struct Options {
        // Connections served at once; more are closed as soon as they are accepted.
        int maxSessions = 8;
        // A connection that has not sent its request (or taken its answer) by then is closed.
        std::chrono::milliseconds requestTime = std::chrono::seconds(5);
    };
    struct Counts {
        int open = 0;                // connections being served
        uint64_t refused = 0;        // closed at once: over the cap, or the process short of descriptors
        uint64_t acceptFailures = 0; // each followed by a pause of 100 ms
    };

    // Listens on 127.0.0.1:port at once. A port that cannot be had is said in one log line and
    // the endpoint stays off; the agent runs on without it. port 0: off, quietly.
    Endpoint(int port, Source source);
    Endpoint(int port, Source source, Options options);
    // Closes the port and every connection, and waits for the serving thread.
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    bool listening() const;
    Counts counts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace orvek::monitor
