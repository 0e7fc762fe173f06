/*
 * Checks how processes listening on a TCP port are looked up, and the rule that tells a leftover
 * engine from everything else. The first test runs real node processes as listener and client, so
 * it needs node and a working look-up program. The second feeds field text to the parser and
 * hand-made listeners to the rule, with no process involved. The third swaps in a look-up program
 * that hangs, to show that a time limit and a stop token each end the wait.
 */
#include "agent/stale_listeners.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/child_process.h"
#include "support/temp_dir.h"

namespace orvek::agent {
namespace {

using namespace std::chrono_literals;

// A node process that prints "up" once its socket is ready and then stays.
ChildProcess startNode(const std::string& script)
{
    SpawnOptions options;
    options.stdoutMode = SpawnOptions::Stream::Pipe;
    options.killOnDestroy = true;
    auto child = ChildProcess::spawn({"node", "-e", script}, options);
    if (!child)
        throw std::runtime_error(child.error().message());
    // Output is gathered across reads, since one read may deliver only part of "up".
    std::string out;
    char buf[64];
    while (out.find("up") == std::string::npos) {
        ssize_t n = ::read(child->stdoutFd(), buf, sizeof buf);
        // Zero means node closed its output, usually by exiting; without this check the loop would
        // spin for good.
        if (n <= 0)
            throw std::runtime_error("node ended before its socket was ready: " + out);
        out.append(buf, static_cast<size_t>(n));
    }
    return std::move(*child);
}

TEST(StaleListeners, OnlyTheListenerIsFoundWithItsOwner)
{
    const int port = test::freePort();
    auto listener = startNode(fmt::format(
        "require('net').createServer(() => {{}}).listen({}, '127.0.0.1', () => console.log('up'))", port));
    // The client holds a socket on the same port, so a look-up that counted connections too would
    // find two entries instead of one.
    auto client = startNode(fmt::format(
        "require('net').connect({}, '127.0.0.1', () => console.log('up')); setInterval(() => {{}}, 1e6)", port));

    auto found = listenersOnPort(port);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    const PortListener& l = found->front();
    EXPECT_EQ(l.pid, listener.pid());
    EXPECT_EQ(l.parent, ::getpid());
    EXPECT_EQ(l.uid, ::getuid());
    EXPECT_EQ(l.command, "node");
    EXPECT_FALSE(isStaleEngine(l)) << "neither liquidsoap nor someone else's child";

    listener.signal(SIGKILL);
    (void)listener.wait();
    found = listenersOnPort(port);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
}

TEST(StaleListeners, FieldsAndWhoCountsAsStale)
{
    const pid_t me = ::getpid();
    const uid_t uid = ::getuid();
    // Three records go in and two come out: "pbad" has no numeric pid, so its "cx" is dropped with
    // it. Process 77 has two f lines but still gives one entry.
    auto parsed = parseListenerFields(fmt::format("p4242\ncliquidsoap\nu{}\nR1\nf5\n"
                                                  "pbad\ncx\n"
                                                  "p77\ncsshd\nu0\nR1\nf3\nf4\n",
                                                  uid));
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0], (PortListener{4242, 1, uid, "liquidsoap"}));
    EXPECT_EQ(parsed[1], (PortListener{77, 1, 0, "sshd"}));

    struct Case {
        const char* what;
        PortListener listener;
        bool stale;
    };
    // Each false row differs from the first in a single field, so a failure points at the
    // condition that broke.
    const Case cases[] = {
        {"a leftover engine of ours", {4242, 1, uid, "liquidsoap"}, true},
        {"our own engine (a child)", {4242, me, uid, "liquidsoap"}, false},
        {"another user's engine", {4242, 1, uid + 1, "liquidsoap"}, false},
        {"another program", {4242, 1, uid, "nginx"}, false},
        {"this process", {me, 1, uid, "liquidsoap"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isStaleEngine(c.listener), c.stale) << c.what;
}

TEST(StaleListeners, AHungLookupIsBoundedAndCancellable)
{
    test::TempDir dir;
    const std::string hung = dir.path() + "/lsof";
    // With exec the sleep takes over the shell's pid, so ending the started process leaves no
    // sleeping child behind.
    test::writeFile(hung, "#!/bin/sh\nexec sleep 30\n");
    ASSERT_EQ(::chmod(hung.c_str(), 0755), 0);

    auto began = std::chrono::steady_clock::now();
    auto found = listenersOnPort(test::freePort(), {.lsof = hung, .timeout = 300ms});
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), hung + " did not finish within 300ms");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

    std::stop_source cancel;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel.request_stop();
    });
    began = std::chrono::steady_clock::now();
    // The 60s limit is longer than the 30s sleep, so only the stop request after 100ms can end
    // this within 5s.
    found = listenersOnPort(test::freePort(), {.lsof = hung, .timeout = 60s, .cancel = cancel.get_token()});
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "harbor port look-up cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

} // namespace
} // namespace orvek::agent
