// Client: the agent's end of the event channel, Socket.IO over a WebSocket in the namespace
// "/agent". The agent makes one per start. Each connection has an I/O thread of its own that does
// every read and write and answers pings; the event handlers run on one dispatch thread of the
// client, one at a time in arrival order. So a slow handler delays later handlers but never an
// Emit, a pong or the reconnection. Every public operation may be called from any thread,
// handlers included. The destructor disconnects and joins the threads (a running handler is
// waited for).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace orvek::ws {

// Takes the raw JSON text of an event's payload (empty when the event carries none).
using EventHandler = std::function<void(const std::string& payload)>;

// Where the channel stands. Down is for good: the single reconnection failed, or the server
// refused the namespace (then Refused() tells; the token needs replacing). Whoever owns the
// client makes a new one to come back.
enum class ChannelState { Idle, Connected, Reconnecting, Down, Closed };

class Client {
public:
    struct Options {
        std::chrono::milliseconds reconnectDelay = std::chrono::seconds(5);
        std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(45);
        // Longer messages fail the read (a read error, so the reconnection applies).
        size_t readMessageMax = 16 * 1024 * 1024;
    };

    Client(std::string apiEndpoint, std::string token);
    Client(std::string apiEndpoint, std::string token, Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Registers handler for event, replacing an earlier one.
    void On(const std::string& event, EventHandler handler);
    // Dials (up to the handshake time-out), starts the I/O thread, requests the namespace.
    // Fails once Disconnect has run.
    Status Connect();
    // Sends one event and waits until it is written.
    Status Emit(const std::string& event, const nlohmann::json& payload);
    // Ends the channel for good: cuts a dial or reconnection short, drops events not yet
    // dispatched; returns without waiting for the threads.
    void Disconnect();
    bool IsConnected() const;

    ChannelState GetState() const;
    // The server accepted the namespace on the current connection.
    bool Joined() const;
    // The server's middleware refused the namespace (a bad token).
    bool Refused() const;
    // Called after every change of the state, of Joined and of Refused, on the client's own
    // threads with no lock held. Set before Connect; it must not destroy the client.
    void SetOnStateChange(std::function<void()> callback);

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl; // shared with the client's threads, which may outlive a handler's call
};

} // namespace orvek::ws
