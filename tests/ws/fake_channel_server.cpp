/*
 * Runs loopback TCP servers for tests: an acceptor thread takes connections and hands each one to
 * its own jthread, which runs the derived class's serve and then closes the socket. Waits for
 * input are cut into 50 ms polls so that a stop request is noticed without any traffic. Because
 * serve is virtual and reads derived members, threads must start only once the derived object is
 * built and be joined before its members go.
 */
#include "fake_channel_server.h"

#include <condition_variable>
#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace orvek::test {

TestListener::TestListener()
{
    m_listen = listenOnLoopback(8, m_port);
    if (m_listen < 0)
        ADD_FAILURE() << "listener: cannot listen";
}

TestListener::~TestListener()
{
    ::close(m_listen);
}

void TestListener::startAccepting()
{
    m_acceptor = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

void TestListener::stopServing()
{
    // Joins the acceptor first, so that m_served can't grow once it is emptied below.
    m_acceptor = {};
    // Its destructor stops and joins the threads after the inner scope has released m_mu. Joining
    // under the lock could deadlock, as ConnectProxy::serve takes m_mu to record its request.
    std::vector<std::jthread> served;
    {
        std::lock_guard lock(m_mu);
        served.swap(m_served);
    }
}

bool TestListener::readable(int fd, const std::stop_token& stop)
{
    pollfd p{fd, POLLIN, 0};
    while (!stop.stop_requested()) {
        // A hangup or error also counts as readable; the caller's next call on fd then reports it.
        if (::poll(&p, 1, 50) > 0)
            return true;
    }
    return false;
}

void TestListener::relay(int client, int targetPort, const std::stop_token& stop)
{
    int target = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(targetPort));
    if (::connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        char buf[16384];
        pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        bool open = true;
        while (open && !stop.stop_requested()) {
            if (::poll(fds, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                open = n > 0 && ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) == n;
            }
        }
    }
    ::close(target);
}

void TestListener::acceptLoop(std::stop_token stop)
{
    while (readable(m_listen, stop)) {
        int client = ::accept(m_listen, nullptr, nullptr);
        if (client < 0)
            continue;
        // fetch_add returns the old count, so the first connection gets index 0 while accepted()
        // already reports 1.
        size_t index = m_accepted.fetch_add(1);
        std::lock_guard lock(m_mu);
        m_served.emplace_back([this, client, index](std::stop_token s) {
            serve(client, index, s);
            ::close(client);
        });
    }
}

ConnectProxy::ConnectProxy(int targetPort, std::string statusLine)
    : m_targetPort(targetPort), m_statusLine(std::move(statusLine))
{
    startAccepting();
}

ConnectProxy::~ConnectProxy()
{
    stopServing();
}

std::vector<std::string> ConnectProxy::requests() const
{
    std::lock_guard lock(m_mu);
    return m_requests;
}

void ConnectProxy::serve(int client, size_t, std::stop_token stop)
{
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && readable(client, stop)) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0)
            break;
        head.append(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard lock(m_mu);
        // Without a line end find gives npos and the whole head is recorded, so a client that
        // leaves without sending adds an empty string.
        m_requests.push_back(head.substr(0, head.find("\r\n")));
    }
    std::string reply = m_statusLine + "\r\n\r\n";
    (void)!::write(client, reply.data(), reply.size());
    if (m_statusLine.find(" 200 ") != std::string::npos)
        relay(client, m_targetPort, stop);
}

StallAfterFirst::StallAfterFirst(int targetPort) : m_targetPort(targetPort)
{
    startAccepting();
}

StallAfterFirst::~StallAfterFirst()
{
    stopServing();
}

void StallAfterFirst::serve(int client, size_t index, std::stop_token stop)
{
    if (index == 0) {
        relay(client, m_targetPort, stop);
        return;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so only a stop request ends the wait; until then the socket
    // stays open and unread.
    cv.wait(lock, stop, [] { return false; });
}

} // namespace orvek::test
