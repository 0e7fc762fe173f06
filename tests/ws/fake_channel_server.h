// Stand-ins on the way to the channel server for the client tests: a loopback listener that
// serves each connection on a thread of its own, an HTTP CONNECT proxy in front of the server,
// and a relay whose later connections stall in the handshake.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace orvek::test {

// A TCP listener on 127.0.0.1 and a free port that serves each accepted connection on a thread
// of its own, with its index (0 for the first).
class TestListener {
public:
    TestListener();
    virtual ~TestListener();
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    int port() const { return m_port; }
    size_t accepted() const { return m_accepted.load(); }

protected:
    virtual void serve(int client, size_t index, std::stop_token stop) = 0;

    // Called last by the derived constructor, once serve can run.
    void startAccepting();
    // Called first by the derived destructor: no connection is served after it.
    void stopServing();

    // Waits for fd to have something to read; false once stop is requested.
    static bool readable(int fd, const std::stop_token& stop);
    // Copies bytes both ways between client and 127.0.0.1:targetPort until either side ends.
    static void relay(int client, int targetPort, const std::stop_token& stop);

    mutable std::mutex m_mu;

private:
    void acceptLoop(std::stop_token stop);

    int m_listen = -1;
    int m_port = 0;
    std::atomic<size_t> m_accepted = 0;
    std::vector<std::jthread> m_served; // guarded by m_mu
    std::jthread m_acceptor;
};

// A small HTTP CONNECT proxy: records each request line, answers with the given status line
// and, on 200, relays to 127.0.0.1:<targetPort> whatever host was asked for.
class ConnectProxy : public TestListener {
public:
    explicit ConnectProxy(int targetPort, std::string statusLine = "HTTP/1.1 200 Connection established");
    ~ConnectProxy() override;
    std::vector<std::string> requests() const;

private:
    void serve(int client, size_t index, std::stop_token stop) override;

    int m_targetPort;
    std::string m_statusLine;
    std::vector<std::string> m_requests; // guarded by m_mu
};

// Relays the first connection to 127.0.0.1:<targetPort>; every later one is accepted and then
// left without an answer, so a handshake on it stalls.
class StallAfterFirst : public TestListener {
public:
    explicit StallAfterFirst(int targetPort);
    ~StallAfterFirst() override;

private:
    void serve(int client, size_t index, std::stop_token stop) override;

    int m_targetPort;
};

} // namespace orvek::test
