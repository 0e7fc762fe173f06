// LocalServer: an in-process HTTP server on 127.0.0.1 and a free port, for tests that need a
// back end whose replies they script. Routes are cpp-httplib handlers.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace orvek::test {

class LocalServer {
public:
    LocalServer();
    ~LocalServer(); // stops the server and joins its thread

    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Register routes before start(); handlers run on the server's threads.
    httplib::Server& server() { return m_server; }

    // Binds and starts listening; returns once the server accepts connections.
    void start();
    void stop();

    int port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

} // namespace orvek::test
