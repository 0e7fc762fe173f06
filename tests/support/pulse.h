// PulseServer: a private PulseAudio with one null sink ("probe"), whose monitor is an input.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/child_process.h"
#include "support/temp_dir.h"

namespace orvek::test {

class PulseServer {
public:
    PulseServer();
    ~PulseServer();  // stops the server by PID
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts pulseaudio in the foreground with a private runtime folder and polls until its
    // socket answers. Empty on success, else what went wrong (with the server's log).
    std::string start();
    void stop();

    // Another null sink (its monitor is "<name>.monitor"); empty on success, else pactl's error.
    std::string addSink(const std::string& name, const std::string& description);
    // Unloads the null sink name (its monitor goes with it, and whatever played into it ends);
    // empty on success, else what went wrong.
    std::string removeSink(const std::string& name);
    // A source that plays what master plays, loaded and unloaded at will: it delivers its first
    // audio at once, as a real capture device does (a freshly loaded null sink renders nothing
    // for its first two seconds). Empty on success, else pactl's error.
    std::string addRemapSource(const std::string& name, const std::string& description,
                               const std::string& master = kMonitor);
    std::string removeSource(const std::string& name);
    // How long a recording of source waits for its first bytes (parec, 20 ms latency); empty when
    // none came within timeout.
    std::optional<std::chrono::milliseconds> firstBytes(const std::string& source,
                                                        std::chrono::milliseconds timeout) const;
    // How many clients of this server call themselves applicationName.
    int clientsNamed(const std::string& applicationName) const;

    // PULSE_SERVER's value for clients of this server.
    std::string serverAddress() const { return "unix:" + m_dir.path() + "/native"; }
    static constexpr const char* kSink = "probe";
    static constexpr const char* kMonitor = "probe.monitor";

private:
    // Unloads the module whose arguments hold argument; empty on success.
    std::string unloadModule(const std::string& module, const std::string& argument);

    TempDir m_dir;
    std::optional<ChildProcess> m_process;
};

} // namespace orvek::test
