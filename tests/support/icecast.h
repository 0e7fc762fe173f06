// IcecastServer: a private icecast2 on 127.0.0.1 and a free port for tests that stream to it.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "support/temp_dir.h"

namespace orvek::test {

class IcecastServer {
public:
    explicit IcecastServer(std::string sourcePassword = "ice-source-pw");
    ~IcecastServer();  // stops the server by PID
    IcecastServer(const IcecastServer&) = delete;
    IcecastServer& operator=(const IcecastServer&) = delete;

    // Writes the config, starts /usr/bin/icecast2 and polls until it answers. Empty on success,
    // else what went wrong (with the server's error log). start, stop and restart run one at a
    // time; the status calls below may run on another thread meanwhile.
    std::string start();
    void stop();
    // Stopped and started again on the same port (a restarted server that has lost its mounts).
    std::string restart();

    int port() const { return m_port.load(); }
    const std::string& sourcePassword() const { return m_password; }
    std::string url(const std::string& mount = "") const;

    // /status-json.xsl, parsed; nothing when the server does not answer.
    std::optional<nlohmann::json> status() const;
    // The mounts listed in the status ("source" is absent, one object or an array).
    std::vector<std::string> mounts() const;
    // The stream title Icecast shows for mount ("" when none); nothing while it is not listed.
    std::optional<std::string> titleOf(const std::string& mount) const;
    // Whether the status lists mount now (a source is streaming to it).
    bool isListed(const std::string& mount) const;
    // Polls the status until mount is listed (true) or the time is up (false).
    bool waitForMount(const std::string& mount, std::chrono::milliseconds timeout) const;
    std::string errorLog() const;

private:
    std::string startLocked(int port);
    void stopLocked();

    TempDir m_dir;
    std::string m_password;
    // Read by a test's watcher thread while the test's own thread restarts the server.
    std::atomic<int> m_port = 0;
    std::mutex m_lifecycle;  // guards m_process
    std::optional<ChildProcess> m_process;
};

} // namespace orvek::test
