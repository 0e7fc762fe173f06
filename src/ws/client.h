// Client: the agent's end of the event channel, Socket.IO over a WebSocket in the namespace
// "/agent". The agent makes one per start. Each connection runs on one thread of its own (the
// reader thread), which also runs the event handlers and does every write: while a handler
// runs, Emit on other threads waits for it, so a handler must not wait for a thread that may be
// inside Emit. Every public operation may be called from any thread, handlers included. The
// destructor disconnects and joins the threads.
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
    // Dials (up to the handshake time-out), starts the reader thread, requests the namespace.
    Status Connect();
    // Sends one event and waits until it is written.
    Status Emit(const std::string& event, const nlohmann::json& payload);
    // Ends the channel for good: no reconnection; returns without waiting for the reader.
    void Disconnect();
    bool IsConnected() const;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl; // shared with the reader threads, which may outlive a handler's call
};

} // namespace orvek::ws
