// Endpoint: the agent's state over HTTP on the loopback address, for a station's monitoring.
// GET /healthz (200 on air, 503 with the reason), /metrics (Prometheus text), /status (what
// -status prints). One request per connection; anything that is not such a request is closed.
#pragma once

#include <functional>
#include <memory>

#include "monitor/snapshot.h"

namespace orvek::monitor {

class Endpoint {
public:
    using Source = std::function<Snapshot()>;

    // Listens on 127.0.0.1:port at once. A port that cannot be had is said in one log line and
    // the endpoint stays off; the agent runs on without it. port 0: off, quietly.
    Endpoint(int port, Source source);
    // Closes the port and every connection, and waits for the serving thread.
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    bool listening() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace orvek::monitor
