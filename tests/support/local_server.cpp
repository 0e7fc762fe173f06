/*
 * Runs an httplib server on a background thread. start() binds in the caller, so the port is known
 * before the thread begins to listen, and stop() ends the listening before it joins.
 */
#include "support/local_server.h"

#include <chrono>
#include <stdexcept>

namespace orvek::test {

LocalServer::LocalServer() = default;

LocalServer::~LocalServer() { stop(); }

void LocalServer::start()
{
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("LocalServer: cannot bind 127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LocalServer::stop()
{
    if (m_thread.joinable()) {
        m_server.stop();
        m_thread.join();
    }
}

} // namespace orvek::test
