// HarborSource: the agent's own source connection to the engine's live input. The capture
// program encodes to its standard output and the agent sends that stream on, so the harbor
// password never appears in a command line, and the agent knows at once whether the engine
// took the stream or refused it.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "audio/capture_command.h"
#include "common/error.h"
#include "common/fd.h"

namespace orvek::audio {

// Why a connection failed: refused means the engine answered and said no (a wrong password,
// a mount already taken), which trying again will not change.
struct SourceError {
    bool refused = false;
    Error error;
};

class HarborSource {
public:
    // Connects as the source client "source" with password, on the Icecast SOURCE request, and
    // waits for the engine's answer; all within timeout.
    static std::expected<HarborSource, SourceError> connect(const HarborAddress& harbor, std::string_view password,
                                                            std::chrono::milliseconds timeout);

    // Sends all of data; fails once the engine has closed the connection.
    Status send(std::string_view data);
    // Any thread: ends the connection, so a send in progress returns.
    void shutdown();

private:
    explicit HarborSource(FileDescriptor fd) : m_fd(std::move(fd)) {}
    FileDescriptor m_fd;
};

// The live input's metadata update ("/admin/metadata?mode=updinfo", as Icecast has it), with the
// source's credentials: listeners' players show title as what is playing.
Status sendHarborMetadata(const HarborAddress& harbor, std::string_view password, std::string_view title,
                          std::chrono::milliseconds timeout);

// "Basic <base64 of user:password>".
std::string basicAuthorization(std::string_view user, std::string_view password);

} // namespace orvek::audio
