// A virtual X display for tests that need a real window system, and reading a child's output.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "support/run_program.h"

namespace orvek::test {

// An Xvfb server on a display number it chose itself; ended with the object. It must not reset
// when its last client leaves: it refuses connections while it does.
class VirtualDisplay {
public:
    static std::optional<VirtualDisplay> start()
    {
        SpawnOptions options;
        options.stdoutMode = SpawnOptions::Stream::Pipe;
        options.stderrMode = SpawnOptions::Stream::Null;
        options.killOnDestroy = true;
        auto child = ChildProcess::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                                          "-noreset"},
                                         options);
        if (!child)
            return std::nullopt;
        std::string number;
        pollfd p{child->stdoutFd(), POLLIN, 0};
        while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
            char buf[16];
            ssize_t n = ::read(child->stdoutFd(), buf, sizeof buf);
            if (n <= 0)
                break;
            number.append(buf, static_cast<size_t>(n));
        }
        if (number.find('\n') == std::string::npos)
            return std::nullopt;
        number.pop_back();
        return VirtualDisplay(std::move(*child), ":" + number);
    }

    const std::string& name() const { return m_name; }

    ProgramResult xdotool(std::vector<std::string> args) const
    {
        static const std::string tool = lookPath("xdotool").value_or("xdotool");
        args.insert(args.begin(), tool);
        return runProgram(args, {{"DISPLAY", m_name}});
    }

    // The first visible window whose title is exactly title, polled for up to 20 s; empty when
    // none came.
    std::string findWindow(const std::string& title) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            auto r = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
            std::string window = r.out.substr(0, r.out.find('\n'));
            if ((r.status == 0 && !window.empty()) || std::chrono::steady_clock::now() > deadline)
                return r.status == 0 ? window : std::string();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

private:
    VirtualDisplay(ChildProcess server, std::string name) : m_server(std::move(server)), m_name(std::move(name)) {}
    ChildProcess m_server;
    std::string m_name;
};

// Reads fd until its text holds needle or timeout passes; appends what it read to text.
inline bool readUntil(int fd, std::string& text, const std::string& needle, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

} // namespace orvek::test
