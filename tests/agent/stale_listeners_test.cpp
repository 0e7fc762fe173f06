#include "agent/stale_listeners.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/child_process.h"
#include "support/temp_dir.h"

namespace orvek::agent {
namespace {

// A node process that prints "up" once its socket is ready and then stays.
ChildProcess startNode(const std::string& script)
{
    SpawnOptions options;
    options.stdoutMode = SpawnOptions::Stream::Pipe;
    options.killOnDestroy = true;
    auto child = ChildProcess::spawn({"node", "-e", script}, options);
    if (!child)
        throw std::runtime_error(child.error().message());
    std::string out;
    char buf[64];
    while (out.find("up") == std::string::npos) {
        ssize_t n = ::read(child->stdoutFd(), buf, sizeof buf);
        if (n <= 0)
            throw std::runtime_error("node ended before its socket was ready: " + out);
        out.append(buf, static_cast<size_t>(n));
    }
    return std::move(*child);
}

TEST(StaleListeners, OnlyTheListenerIsFoundAndEnded)
{
    const int port = test::freePort();
    auto listener = startNode(fmt::format(
        "require('net').createServer(() => {{}}).listen({}, '127.0.0.1', () => console.log('up'))", port));
    auto client = startNode(fmt::format(
        "require('net').connect({}, '127.0.0.1', () => console.log('up')); setInterval(() => {{}}, 1e6)", port));

    auto pids = listenersOnPort(port);
    ASSERT_TRUE(pids) << pids.error().message();
    EXPECT_EQ(*pids, std::vector<pid_t>{listener.pid()});

    EXPECT_TRUE(killProcesses(*pids));
    auto ended = listener.wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->text(), "signal: killed");
    EXPECT_FALSE(client.tryWait().value().has_value()) << "the connected client was ended too";

    pids = listenersOnPort(port);
    ASSERT_TRUE(pids);
    EXPECT_TRUE(pids->empty());
    EXPECT_FALSE(killProcesses(*pids));
}

} // namespace
} // namespace orvek::agent
