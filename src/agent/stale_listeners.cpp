#include "agent/stale_listeners.h"

#include <charconv>
#include <csignal>
#include <string>

#include <unistd.h>

#include "common/child_process.h"

namespace orvek::agent {

Result<std::vector<pid_t>> listenersOnPort(int port)
{
    SpawnOptions options;
    options.stdoutMode = SpawnOptions::Stream::Pipe;
    options.stderrMode = SpawnOptions::Stream::Null;
    // -t: process IDs only; -n -P: no name look-ups, which can stall.
    auto child = ChildProcess::spawn({"lsof", "-t", "-n", "-P", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN"}, options);
    if (!child)
        return std::unexpected(child.error());
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(child->stdoutFd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    auto status = child->wait();
    if (!status)
        return std::unexpected(status.error());
    // lsof ends with status 1 when nothing matches.
    std::vector<pid_t> pids;
    const pid_t self = ::getpid();
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        pid_t pid = 0;
        auto [ptr, ec] = std::from_chars(out.data() + pos, out.data() + end, pid);
        if (ec == std::errc{} && ptr == out.data() + end && pid > 0 && pid != self)
            pids.push_back(pid);
        pos = end + 1;
    }
    return pids;
}

bool killProcesses(const std::vector<pid_t>& pids)
{
    bool any = false;
    for (pid_t pid : pids)
        any |= ::kill(pid, SIGKILL) == 0;
    return any;
}

} // namespace orvek::agent
