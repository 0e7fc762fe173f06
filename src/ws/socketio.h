// Socket.IO (Engine.IO v4, WebSocket transport) packet logic of the event channel: the channel
// address, the reading of one received message and the framing of an emitted event.
// Pure functions: no I/O, any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace orvek::ws {

// The event channel's address, derived from the API endpoint.
struct ChannelUrl {
    std::string url;       // ws[s]://host[:port]/socket.io/?EIO=4&token=...&transport=websocket
    std::string masked;    // the same with the token's value hidden, for the log
    bool secure = false;   // wss
    std::string host;      // as written in the endpoint, IPv6 literals without brackets
    std::string port;      // the endpoint's port, else 443 for wss and 80 for ws
    std::string hostHeader; // host[:port] as written in the endpoint
    std::string target;    // path and query
};

// Fails like `parse "x": missing protocol scheme` (the caller adds "invalid API endpoint: ").
Result<ChannelUrl> buildChannelUrl(std::string_view apiEndpoint, std::string_view token);

// What one received message asks of the client.
struct Action {
    enum class Kind {
        Ignore,             // too short, unknown, namespace error, disconnect, ...
        Ping,               // Engine.IO ping "2": answer with a pong
        Open,               // Engine.IO open packet
        NamespaceConnected, // "40..."
        NamespaceRefused,   // "44...": the server's middleware refused us (a bad token); logLine set
        Event,              // name and payload are set
        ParseError,         // logLine holds the line to log
    };
    Kind kind = Kind::Ignore;
    std::string name;
    std::string payload;   // the raw JSON text of the event's second element; empty when none
    std::string logLine;   // the line to log, when the message asks for one
    // Open: the server's ping interval and ping timeout in milliseconds; 0 when not announced.
    long long pingInterval = 0;
    long long pingTimeout = 0;
};

Action parseMessage(std::string_view message);

// "42/agent,[\"<name>\",<payloadJson>]"; the name is inserted as it is.
std::string frameEvent(std::string_view name, std::string_view payloadJson);

inline constexpr std::string_view kNamespaceConnect = "40/agent,";
inline constexpr std::string_view kPong = "3";

} // namespace orvek::ws
