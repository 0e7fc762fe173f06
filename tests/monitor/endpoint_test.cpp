// The status endpoint against what any local program or web page can send it: floods of idle
// connections, a process short of descriptors, requests addressed to another name; and -status
// against a port that another program answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "monitor/endpoint.h"
#include "monitor/status_query.h"
#include "support/local_server.h"
#include "support/loopback.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace orvek::monitor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

using test::connectLoopback;

// Sends the bytes on a connected socket and reads until the endpoint closes it.
std::string talk(int fd, const std::string& bytes)
{
    std::string got;
    if (fd < 0)
        return "(no connection)";
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
    if (n < 0 && errno != ECONNRESET) // a close with the request unread is a reset
        got += "(no close)";
    ::close(fd);
    return got;
}

std::string get(int port, const std::string& path, const std::string& host)
{
    return talk(connectLoopback(port), "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
}

int descriptorsOpen()
{
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n - 1; // the iterator's own
}

// The process's descriptor limit lowered for the test, as a tight unit would set it.
class LowDescriptorLimit {
public:
    explicit LowDescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_old);
        rlimit low = m_old;
        low.rlim_cur = soft;
        m_ok = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_old); }
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    bool m_ok = false;
};

// Another local process that opens `count` idle connections when told and holds them until
// told again; forked before the test lowers its own limit.
class Flooder {
public:
    Flooder(int port, int count)
    {
        if (::pipe(m_go) != 0 || ::pipe(m_done) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) { // only async-signal-safe calls from here
            ::close(m_go[1]);
            ::close(m_done[0]);
            char c = 0;
            if (::read(m_go[0], &c, 1) != 1 || c != 'g')
                ::_exit(1);
            int made = 0;
            for (int i = 0; i < count; ++i)
                if (connectLoopback(port) >= 0)
                    ++made;
            (void)::write(m_done[1], &made, sizeof made);
            (void)::read(m_go[0], &c, 1); // until the test closes its end
            ::_exit(0);
        }
        ::close(m_go[0]);
        ::close(m_done[1]);
    }
    ~Flooder() { release(); }

    // Connects them all; returns how many connected.
    int flood()
    {
        int made = -1;
        if (m_pid <= 0 || ::write(m_go[1], "g", 1) != 1 || ::read(m_done[0], &made, sizeof made) != sizeof made)
            return -1;
        return made;
    }
    void release()
    {
        if (m_pid <= 0)
            return;
        ::close(m_go[1]);
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_done[0]);
        m_pid = 0;
    }

private:
    pid_t m_pid = 0;
    int m_go[2] = {-1, -1};
    int m_done[2] = {-1, -1};
};

Snapshot sample()
{
    Snapshot s;
    s.version = "1.0.0";
    s.stationID = "station-1";
    s.dataDir = "/home/radio/.orvek-streamer";
    s.pid = 4242;
    s.at = std::chrono::system_clock::now();
    return s;
}

// A local user's flood of idle connections takes at most the cap of the endpoint's sessions;
// the rest are closed as they come, and the agent's process keeps its descriptors: it opens and
// writes files throughout, and the endpoint answers again once the flood has gone.
TEST(EndpointFlood, IdleConnectionsOverTheCapAreClosedAndTheProcessKeepsItsDescriptors)
{
    constexpr int kFlood = 300;
    constexpr int kCap = 8;
    const int port = test::freePort();
    Flooder flooder(port, kFlood);
    test::TempDir dir;
    Endpoint endpoint(port, sample, {.maxSessions = kCap, .requestTime = 60s}); // no session ends by itself
    ASSERT_TRUE(endpoint.listening());
    LowDescriptorLimit limit(64);
    ASSERT_TRUE(limit.ok());
    const int before = descriptorsOpen();

    ASSERT_EQ(flooder.flood(), kFlood);
    ASSERT_TRUE(test::eventually([&] { return endpoint.counts().refused >= kFlood - kCap; }))
        << "refused " << endpoint.counts().refused;
    EXPECT_EQ(endpoint.counts().open, kCap);
    EXPECT_EQ(endpoint.counts().acceptFailures, 0u);
    const int during = descriptorsOpen();
    EXPECT_LE(during - before, kCap + 1);

    // The agent's own work: files opened and written while the flood holds its sessions.
    std::vector<int> files;
    for (int i = 0; i < 32; ++i) {
        int fd = ::open(dir.file(std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << "file " << i << ": " << std::strerror(errno);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        files.push_back(fd);
    }
    for (int fd : files)
        ::close(fd);
    // One more connection, a proper request: closed without an answer.
    EXPECT_EQ(get(port, "/status", fmt::format("127.0.0.1:{}", port)), "");

    std::cerr << "[ measured ] flood of " << kFlood << " idle connections, nofile 64: descriptors " << before
              << " before, " << during << " during (cap " << kCap << "), " << endpoint.counts().refused
              << " connections closed at once, 32 of 32 files opened\n";

    flooder.release();
    ASSERT_TRUE(test::eventually([&] { return endpoint.counts().open == 0; }));
    EXPECT_THAT(get(port, "/status", fmt::format("127.0.0.1:{}", port)), StartsWith("HTTP/1.1 200 OK\r\n"));
}

// With the process's descriptors all but gone the endpoint is the one that gives way: a failed
// accept is tried again after a pause, not at once; a connection that would take one of the
// last quarter is closed; with descriptors back it answers.
TEST(EndpointFlood, ShortOfDescriptorsItPausesAndGivesWay)
{
    const int port = test::freePort();
    Endpoint endpoint(port, sample);
    ASSERT_TRUE(endpoint.listening());
    LowDescriptorLimit limit(64);
    ASSERT_TRUE(limit.ok());
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ASSERT_GE(fillers.size(), 2u);
    auto freeOne = [&] {
        ::close(fillers.back());
        fillers.pop_back();
    };

    // The client takes the last descriptor: the endpoint has none to accept it with.
    freeOne();
    const int client = connectLoopback(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(test::eventually([&] { return endpoint.counts().acceptFailures >= 1; }));
    const auto failures0 = endpoint.counts().acceptFailures;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(1s); // the span over which failed accepts are counted
    const auto failures = endpoint.counts().acceptFailures - failures0;
    const double span = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_LE(failures, span / 0.1 + 2) << "accept tried again without a pause";
    std::cerr << "[ measured ] out of descriptors: " << failures << " failed accepts in " << span << " s\n";

    // One descriptor back, at the top of the table: the endpoint closes the connection at once.
    const auto refused = endpoint.counts().refused;
    freeOne();
    EXPECT_EQ(talk(client, fmt::format("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port)), "");
    EXPECT_EQ(endpoint.counts().refused, refused + 1);

    for (int fd : fillers)
        ::close(fd);
    EXPECT_THAT(get(port, "/healthz", fmt::format("127.0.0.1:{}", port)), StartsWith("HTTP/1.1 503"));
}

// Data only for a request addressed to the endpoint's own address: a web page that rebinds its
// name to 127.0.0.1 sends its own name. /healthz answers any Host, with the verdict alone.
TEST(Endpoint, AnswersDataOnlyToRequestsAddressedToItself)
{
    const int port = test::freePort();
    Endpoint endpoint(port, sample);
    ASSERT_TRUE(endpoint.listening());
    const std::string self = fmt::format("127.0.0.1:{}", port);
    struct Case {
        std::string host; // the Host lines as sent
        bool here;
    };
    const std::vector<Case> cases = {
        {"Host: " + self + "\r\n", true},
        {fmt::format("Host: localhost:{}\r\n", port), true},
        {fmt::format("Host: LocalHost:{}\r\n", port), true},
        {fmt::format("Host: rebound.example:{}\r\n", port), false},
        {fmt::format("Host: 127.0.0.1:{}\r\n", port + 1), false},
        {"Host: 127.0.0.1\r\n", false},
        {"Host: localhost\r\n", false},
        {"", false},
        {"Host: " + self + "\r\nHost: rebound.example\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        for (const char* path : {"/status", "/metrics", "/healthz"}) {
            SCOPED_TRACE(path);
            const std::string version = c.host.empty() ? "HTTP/1.0" : "HTTP/1.1";
            const std::string got =
                talk(connectLoopback(port), fmt::format("GET {} {}\r\n{}\r\n", path, version, c.host));
            if (std::string_view(path) == "/healthz") {
                EXPECT_THAT(got, HasSubstr(" 503 Service Unavailable\r\n")); // sample() is stopped
                EXPECT_THAT(got, HasSubstr("\"status\":\"off air\""));
                EXPECT_EQ(got.find("\"reason\"") != std::string::npos, c.here);
            } else if (c.here) {
                EXPECT_THAT(got, HasSubstr(" 200 OK\r\n"));
            } else {
                EXPECT_THAT(got, HasSubstr(" 403 Forbidden\r\n"));
                EXPECT_THAT(got, Not(HasSubstr("station-1")));
                EXPECT_THAT(got, Not(HasSubstr("orvek_")));
            }
        }
    }
}

// -status trusts an answer only from the process that holds the data folder's lock: another
// program on the port (or one answering in its own way) is no agent.
TEST(StatusQuery, TrustsOnlyTheLockHoldersAnswer)
{
    const std::string folder = "/home/radio/.orvek-streamer";
    // What the server answers, set between requests by this thread and read by the server's.
    std::mutex bodyMu;
    nlohmann::json body;
    test::LocalServer server;
    server.server().Get("/status", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(bodyMu);
        res.set_content(body.dump(), "application/json");
    });
    server.start();
    const nlohmann::json genuine = statusJson(sample());
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        pid_t holder;
        int exit;
        bool trusted;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"the agent", [](nlohmann::json&) {}, 4242, 1, true, "(pid 4242), station station-1\n"},
        {"the agent on air", [](nlohmann::json& b) { b["on_air"] = true; }, 4242, 0, true, "On air: yes\n"},
        {"another program, an agent runs", [](nlohmann::json& b) { b["pid"] = 999; b["on_air"] = true; }, 4242, 1, false,
         fmt::format("OrvekStreamer Agent (pid 4242) runs for {}, but 127.0.0.1:{} answered for pid 999, which "
                     "does not hold the data folder's lock\n", folder, server.port())},
        {"another program, none runs", [](nlohmann::json& b) { b["pid"] = 999; b["on_air"] = true; }, 0, 2, false,
         "No OrvekStreamer agent is running for " + folder + "\n"},
        {"the holder's pid as text", [](nlohmann::json& b) { b["pid"] = "4242"; }, 4242, 1, false, "answered for pid 0"},
        {"a folder that is no text", [](nlohmann::json& b) { b["data_dir"] = 7; }, 4242, 1, false,
         "is the status endpoint of the agent of \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(bodyMu);
            body = genuine;
            c.edit(body);
        }
        std::ostringstream out, err;
        EXPECT_EQ(printStatus(server.port(), folder, [&] { return c.holder; }, out, err), c.exit);
        EXPECT_THAT(out.str() + err.str(), HasSubstr(c.says));
        EXPECT_EQ(out.str().empty(), !c.trusted) << out.str();
        EXPECT_EQ(err.str().empty(), c.trusted) << err.str();
    }
}

} // namespace
} // namespace orvek::monitor
