/*
 * Asks lsof which processes listen on a TCP port and judges which of them may be a leftover
 * engine. listenersOnPort runs lsof with its output on a pipe, gathers the text until the pipe
 * closes, the deadline passes or a stop is requested, and has parseListenerFields turn it into one
 * record per process. isStaleEngine tests a single record against this process's own user and PID;
 * nothing here ends a listener.
 */
#include "agent/stale_listeners.h"

#include <cerrno>
#include <charconv>
#include <csignal>

#include <poll.h>
#include <unistd.h>

#include "common/child_process.h"
#include "common/timefmt.h"

namespace orvek::agent {
namespace {

// The whole text must be a number that fits T. An empty text leaves out as it was, but "12x"
// returns false with 12 already stored, so a caller must not use out after a failure.
template <class T>
bool parseNumber(std::string_view text, T& out)
{
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && ptr == text.data() + text.size();
}

} // namespace

std::vector<PortListener> parseListenerFields(std::string_view out)
{
    std::vector<PortListener> listeners;
    bool current = false; // the last "p" line parsed
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string_view::npos)
            end = out.size();
        std::string_view line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty())
            continue;
        std::string_view value = line.substr(1);
        switch (line[0]) {
        case 'p': {
            PortListener l;
            // A PID that is malformed or not positive clears current, so the lines after it are
            // dropped instead of overwriting the previous process: "p12", "cfoo", "px", "cbar"
            // gives one listener, 12 with command foo.
            current = parseNumber(value, l.pid) && l.pid > 0;
            if (current)
                listeners.push_back(l);
            break;
        }
        case 'c':
            if (current)
                listeners.back().command = std::string(value);
            break;
        case 'u':
            // A bad uid must not stay 0, the default, which is root's: for an agent run as root it
            // would pass as our own user in isStaleEngine.
            if (current && !parseNumber(value, listeners.back().uid))
                listeners.back().uid = static_cast<uid_t>(-1);
            break;
        case 'R':
            if (current)
                (void)parseNumber(value, listeners.back().parent);
            break;
        default:
            break; // f<fd> and anything newer lsof may add
        }
    }
    return listeners;
}

bool isStaleEngine(const PortListener& listener)
{
    // A missing R line leaves parent 0, which never equals our PID, so such a record is judged by
    // the other three tests alone.
    return listener.command == "liquidsoap" && listener.uid == ::getuid() && listener.pid != ::getpid() &&
           listener.parent != ::getpid();
}

Result<std::vector<PortListener>> listenersOnPort(int port, const ListenerLookup& lookup)
{
    SpawnOptions options;
    options.stdoutMode = SpawnOptions::Stream::Pipe;
    options.stderrMode = SpawnOptions::Stream::Null;
    // Each early return below destroys child; this option is what ends an lsof still running then.
    options.killOnDestroy = true;
    // -b: no kernel calls that can block on a hung mount; -w: no warnings; -n -P: no name
    // look-ups, which can stall; -F: one field a line.
    auto child = ChildProcess::spawn(
        {lookup.lsof, "-b", "-w", "-n", "-P", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-F", "pcuR"}, options);
    if (!child)
        return wrap("failed to look up the harbor port", child.error());

    const auto deadline = std::chrono::steady_clock::now() + lookup.timeout;
    std::string out;
    char buf[4096];
    for (;;) {
        if (lookup.cancel.stop_requested())
            return fail("harbor port look-up cancelled");
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return fail("{} did not finish within {}", lookup.lsof, time::formatDuration(lookup.timeout));
        // Short slices, so that a cancel is seen within a tenth of a second.
        const auto slice = std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1),
            std::chrono::milliseconds(100));
        pollfd pfd{child->stdoutFd(), POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(slice.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // A slice without data goes back to the top, where the cancel and the deadline are tested.
        if (ready <= 0)
            continue;
        ssize_t n = ::read(child->stdoutFd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    // Output closed: lsof is ending. It exits 1 when nothing matches.
    if (auto status = child->wait(); !status)
        return std::unexpected(status.error());
    auto listeners = parseListenerFields(out);
    std::erase_if(listeners, [](const PortListener& l) { return l.pid == ::getpid(); });
    return listeners;
}

} // namespace orvek::agent
