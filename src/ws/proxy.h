// The HTTP proxy for the event channel, taken from the environment the way web clients do:
// HTTPS_PROXY for wss, HTTP_PROXY for ws (either case), NO_PROXY and loopback hosts exempt.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "ws/socketio.h"

namespace orvek::ws {

struct Proxy {
    std::string host;
    std::string port;
    std::string authorization; // "Basic ..." when the proxy URL carries credentials
};

// No proxy when none is set or the host is exempt; an error for a proxy we cannot speak to.
Result<std::optional<Proxy>> proxyFor(const ChannelUrl& url);

} // namespace orvek::ws
