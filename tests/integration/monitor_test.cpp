// The agent as a station's monitoring sees it: its status endpoint, -status and the service
// manager's notifications, with the real engine, icecast2 and the development back end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include <chrono>
#include <iostream>
#include <thread>

#include <gmock/gmock.h>

#include "agent_cli_fixture.h"
#include "common/child_process.h"
#include "common/http_client.h"
#include "support/loopback.h"
#include "support/run_program.h"

namespace orvek {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

using test::connectLoopback;
using test::loopback;

struct Answer {
    long status = 0;
    std::string body;
};

class Monitor : public AgentCli {
protected:
    void SetUp() override
    {
        AgentCli::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        setConfig("status_port", statusPort);
    }

    Answer get(const std::string& path) const
    {
        http::Client client(std::chrono::seconds(5));
        auto reply = client.send({.url = fmt::format("http://127.0.0.1:{}{}", statusPort, path)});
        return reply ? Answer{reply->status, reply->body} : Answer{};
    }

    // -status as an operator runs it: same home, same config.
    test::ProgramResult status() const
    {
        return test::runProgram({ORVEK_STREAMER_EXE, "-status", "-config", dir.path() + "/config.json"},
                                {{"HOME", home}});
    }

    // The value of one metric line ("name value"), or -1.
    double metric(const std::string& text, const std::string& name) const
    {
        const std::string key = "\n" + name + " ";
        const size_t at = text.find(key);
        return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size()));
    }
    double metric(const std::string& name) const { return metric(get("/metrics").body, name); }

    // What a client that does not speak HTTP gets: the bytes before the close.
    std::string sendRaw(const std::string& bytes) const
    {
        const int fd = connectLoopback(statusPort);
        std::string got;
        if (fd >= 0) {
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[512];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                got.append(buf, static_cast<size_t>(n));
            ::close(fd);
        }
        return got;
    }

    const int statusPort = test::freePort();
};

TEST_F(Monitor, HealthMetricsAndStatusFollowTheStation)
{
    const auto promtool = lookPath("promtool");
    ASSERT_TRUE(promtool) << "promtool is needed (Debian's prometheus package; scripts/setup installs it)";
    auto none = status();
    EXPECT_EQ(none.status, 2) << none.out << none.err;
    EXPECT_THAT(none.err, HasSubstr("No OrvekStreamer agent is running for " + data));

    auto agent = startOnAir();
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(test::eventually([&] { return get("/healthz").status == 200; }, 30s)) << dump();
    EXPECT_EQ(nlohmann::json::parse(get("/healthz").body)["status"], "on air");
    ASSERT_TRUE(test::eventually([&] { return metric("orvek_media_tracks_verified") == 3; }, 30s)) << dump();

    // The endpoint's answer time, as a monitor sees it.
    const auto asked = Clock::now();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(get("/healthz").status, 200);
    std::cerr << "[ measured ] /healthz answer time: "
              << std::chrono::duration<double, std::milli>(Clock::now() - asked).count() / 20 << " ms\n";

    const std::string metrics = get("/metrics").body;
    const auto checked = test::runProgram({*promtool, "check", "metrics"}, {}, metrics);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err << metrics;
    EXPECT_EQ(metric(metrics, "orvek_on_air"), 1);
    EXPECT_EQ(metric(metrics, "orvek_engine_starts_total"), 1);
    EXPECT_EQ(metric(metrics, "orvek_sign_ins_total"), 1);
    EXPECT_EQ(metric(metrics, "orvek_channel_up"), 1);
    EXPECT_GT(metric(metrics, "orvek_media_downloaded_bytes_total"), 0);
    EXPECT_TRUE(test::eventually([&] { return metric("orvek_last_heartbeat_timestamp_seconds") > 0; }, 10s));
    std::cerr << "[ measured ] /metrics on air:\n" << metrics;

    // -status: exit 0 on air, a few lines, and not a word in the agent's day log.
    const size_t logged = log().size();
    auto onAir = status();
    EXPECT_EQ(onAir.status, 0) << onAir.out << onAir.err;
    EXPECT_THAT(onAir.out, HasSubstr("On air: yes\n"));
    EXPECT_THAT(onAir.out, HasSubstr("Last sync: "));
    std::cerr << "[ measured ] -status on air:\n" << onAir.out;
    EXPECT_EQ(log().size(), logged);

    // Nothing secret in any answer; nothing else answered; what is not HTTP is closed.
    for (const char* path : {"/healthz", "/metrics", "/status"})
        for (const std::string& secret : {station.apiSecret, station.icecastPassword})
            EXPECT_THAT(get(path).body, Not(HasSubstr(secret))) << path;
    EXPECT_EQ(get("/").status, 404);
    EXPECT_EQ(get("/metrics/../config.json").status, 404);
    EXPECT_EQ(sendRaw("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"), "");

    // The engine killed: 503 with the reason within seconds, then back; the counters moved.
    const pid_t engine = enginePid();
    ASSERT_NE(engine, 0);
    const auto killed = Clock::now();
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { return get("/healthz").status == 503; }, 5s)) << dump();
    std::cerr << "[ measured ] engine killed to /healthz 503: "
              << std::chrono::duration<double>(Clock::now() - killed).count() << " s\n";
    auto down = status();
    EXPECT_EQ(down.status, 1) << down.out;
    EXPECT_THAT(down.out, HasSubstr("On air: no (engine"));
    std::cerr << "[ measured ] -status off air:\n" << down.out;
    ASSERT_TRUE(test::eventually([&] { return get("/healthz").status == 200; }, 60s)) << dump();
    EXPECT_EQ(metric("orvek_engine_restarts_total"), 1);
    EXPECT_EQ(metric("orvek_engine_starts_total"), 2);

    // A back-end outage: the channel drops with its token; the agent signs in and builds it again.
    ds->fault({{"drop_sockets", true}, {"revoke_tokens", true}});
    ASSERT_TRUE(test::eventually([&] { return metric("orvek_channel_rebuilds_total") == 1; }, 30s)) << dump();
    EXPECT_EQ(metric("orvek_sign_ins_total"), 2);
    EXPECT_TRUE(test::eventually([&] { return metric("orvek_channel_up") == 1; }, 10s));

    stopAgent(*agent);
    auto gone = status();
    EXPECT_EQ(gone.status, 2) << gone.out << gone.err;
}

// Any local user can flood the endpoint with idle connections, and keep at it. With the agent's
// descriptors as tight as a unit could set them, the engine killed during the flood is started
// again (its script, log and process need descriptors); once the flood ends -status answers.
TEST_F(Monitor, AFloodOfTheEndpointLeavesTheAgentItsWork)
{
    constexpr int kLimit = 128, kFlood = 1000;
    SpawnOptions options;
    options.extraEnv = {{"HOME", home}};
    options.stdoutMode = SpawnOptions::Stream::Null;
    options.killOnDestroy = true;
    auto agent = ChildProcess::spawn({"prlimit", fmt::format("--nofile={0}:{0}", kLimit), "--", ORVEK_STREAMER_EXE,
                                      "-cli", "-config", dir.path() + "/config.json"},
                                     options);
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
    ASSERT_TRUE(test::eventually([&] { return get("/healthz").status == 200; }, 30s)) << dump();
    auto descriptors = [&] {
        int n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", agent->pid())))
            ++n;
        return n;
    };
    const int before = descriptors();

    // The flood: every connection the agent closes is opened again at once.
    std::atomic<bool> flooding{true};
    std::atomic<int> reopened{0};
    std::thread flooder([&] {
        std::vector<pollfd> conns;
        auto open = [&] { return connectLoopback(statusPort); };
        for (int i = 0; i < kFlood; ++i)
            conns.push_back({open(), POLLIN, 0});
        while (flooding) {
            if (::poll(conns.data(), conns.size(), 100) <= 0)
                continue;
            for (auto& c : conns)
                if (c.revents) {
                    ::close(c.fd);
                    c.fd = open();
                    c.revents = 0;
                    ++reopened;
                }
            std::this_thread::sleep_for(50ms); // at it, but not spinning on a shared machine
        }
        for (auto& c : conns)
            ::close(c.fd);
    });
    ASSERT_TRUE(test::eventually([&] { return reopened >= kFlood; }, 30s)) << "the agent closed no connection";
    const int during = descriptors();

    const pid_t engine = enginePid();
    ASSERT_NE(engine, 0);
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    EXPECT_TRUE(test::eventually([&] { return !mountListed(); }, 30s));
    EXPECT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
    EXPECT_NE(enginePid(), engine);
    EXPECT_EQ(logCount("Too many open files"), 0u) << dump();
    std::cerr << "[ measured ] agent with nofile " << kLimit << " under a flood of " << kFlood
              << " idle connections (" << reopened << " reopened): " << before << " descriptors before, " << during
              << " during; the killed engine was started again\n";
    flooding = false;
    flooder.join();

    ASSERT_TRUE(test::eventually([&] { return get("/healthz").status == 200; }, 30s)) << dump();
    auto st = status();
    EXPECT_EQ(st.status, 0) << st.out << st.err;
    stopAgent(*agent);
}

// Everything below the threshold is silence: the stream is dead air and the station is not
// heard, however much the engine plays.
TEST_F(Monitor, DeadAirIsNotOnAir)
{
    setConfig("dead_air_seconds", 2);
    setConfig("dead_air_threshold_db", 0.0);
    auto agent = startOnAir();
    ASSERT_TRUE(agent) << agent.error().message();
    Answer health;
    ASSERT_TRUE(test::eventually([&] { return (health = get("/healthz")).status == 503 && health.body.find("dead air") != std::string::npos; }, 30s))
        << health.body << dump();
    EXPECT_EQ(metric("orvek_dead_air"), 1);
    EXPECT_TRUE(test::eventually([&] { return metric("orvek_dead_air_seconds_total") >= 1; }, 10s));
    auto st = status();
    EXPECT_EQ(st.status, 1) << st.out;
    EXPECT_THAT(st.out, HasSubstr("On air: no (dead air for "));
    stopAgent(*agent);
}

// Under a service manager: READY once the first track is on air though the pass goes on, the
// watchdog pinged at half its interval, a status line; a status port already taken costs one
// log line and nothing else.
TEST_F(Monitor, TellsTheServiceManager)
{
    // The port is taken (as by another station's agent on this server).
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(statusPort);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 4), 0);

    const std::string socketPath = dir.path() + "/notify";
    int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof un.sun_path);
    std::strcpy(un.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
    timeval tv{0, 200'000};
    ::setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct Message {
        Clock::time_point at;
        std::string text;
    };
    std::vector<Message> got;
    auto receive = [&](std::chrono::milliseconds length) {
        for (auto end = Clock::now() + length; Clock::now() < end;) {
            char buf[4096];
            ssize_t n = ::recv(notify, buf, sizeof buf, 0);
            if (n > 0)
                got.push_back({Clock::now(), std::string(buf, static_cast<size_t>(n))});
        }
    };
    auto count = [&](const std::string& prefix) {
        return std::count_if(got.begin(), got.end(), [&](const Message& m) { return m.text.starts_with(prefix); });
    };

    // The pass holds on its last track long after the first one is on air.
    ds->fault({{"route", "GET /files/Three.mp3"}, {"delay_ms", 15000}});
    SpawnOptions options;
    options.extraEnv = {{"HOME", home}, {"NOTIFY_SOCKET", socketPath}, {"WATCHDOG_USEC", "2000000"}};
    options.stdoutMode = SpawnOptions::Stream::Null;
    options.killOnDestroy = true;
    auto agent = ChildProcess::spawn({ORVEK_STREAMER_EXE, "-cli", "-config", dir.path() + "/config.json"}, options);
    ASSERT_TRUE(agent) << agent.error().message();
    const auto started = Clock::now();
    for (auto end = started + 60s; count("READY=1") == 0 && Clock::now() < end;)
        receive(200ms);
    ASSERT_EQ(count("READY=1"), 1) << dump();
    EXPECT_EQ(logCount("✓ Downloaded 3 tracks"), 0u) << "ready only after the whole pass";
    EXPECT_TRUE(mountListed());
    std::cerr << "[ measured ] start to READY=1: " << std::chrono::duration<double>(Clock::now() - started).count()
              << " s\n";

    receive(5s);
    EXPECT_EQ(count("READY=1"), 1);
    std::vector<Clock::time_point> pings;
    for (const auto& m : got)
        if (m.text == "WATCHDOG=1")
            pings.push_back(m.at);
    ASSERT_GE(pings.size(), 4u);
    for (size_t i = 1; i < pings.size(); ++i)
        EXPECT_LT(pings[i] - pings[i - 1], 1500ms) << "a ping missed at half the interval";
    EXPECT_EQ(logCount(fmt::format("Status endpoint off: cannot listen on 127.0.0.1:{}", statusPort)), 1u) << dump();

    agent->signal(SIGTERM);
    EXPECT_TRUE(agent->wait().value_or(ExitStatus{}).success()) << dump();
    receive(300ms);
    EXPECT_EQ(count("STOPPING=1"), 1);
    ::close(notify);
    ::close(taken);
}

} // namespace
} // namespace orvek
