// The capture service's runs, watcher and stop, with /bin/sh scripts standing in for the encoder.
#include <atomic>
#include <csignal>
#include <mutex>

#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/capture.h"
#include "audio/harbor_source.h"
#include "common/files.h"
#include "common/logger.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace orvek::audio {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassword = "harbor-pass";

// A service whose every run is `sh -c script`; each run appends its PID to a file first.
class CaptureTest : public ::testing::Test {
protected:
    std::unique_ptr<CaptureService> makeService(std::string script, CaptureOptions options = {})
    {
        options.detectGStreamer = [] { return false; };
        options.buildCommand = [this, script](const Device&, bool) -> Result<CaptureCommand> {
            ++builds;
            if (failBuildsFrom && builds >= failBuildsFrom)
                return fail("no encoder today");
            CaptureCommand c;
            c.Program = "/bin/sh";
            c.Args = {"-c", "echo $$ >> \"$0\"; " + script, pids.path() + "/pids"};
            return c;
        };
        return NewCaptureService(device, harborURL, kPassword, std::move(options));
    }

    std::vector<pid_t> startedPids() const
    {
        std::vector<pid_t> out;
        auto text = files::readFile(pids.path() + "/pids").value_or("");
        for (size_t pos = 0; pos < text.size();) {
            auto nl = text.find('\n', pos);
            if (nl == std::string::npos)
                break;
            out.push_back(std::stoi(text.substr(pos, nl - pos)));
            pos = nl + 1;
        }
        return out;
    }
    bool waitForRuns(size_t n) const
    {
        return test::eventually([&] { return startedPids().size() >= n; }, 10s);
    }
    static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

    Device device{"mic-1", "Studio Mic", false, 44100, 2};
    std::string harborURL = "http://localhost:8123/live";
    test::TempDir pids;
    log::Capture logged;
    int builds = 0;
    int failBuildsFrom = 0;
};

TEST_F(CaptureTest, StartLogsWithoutThePasswordAndRefusesASecondStart)
{
    // The script echoes a line holding the password to stderr, split over two writes.
    auto service = makeService("printf 'Output #0, mp3, to harbor-' >&2; sleep 0.2; "
                               "printf 'pass:\\n' >&2; exec sleep 30");
    ASSERT_TRUE(service->Start());
    EXPECT_TRUE(service->IsCapturing());
    auto again = service->Start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "already capturing");

    ASSERT_TRUE(test::eventually([&] { return logged.contains("[ffmpeg] Output #0"); }));
    EXPECT_TRUE(logged.contains("[Audio Capture] Starting capture from device: Studio Mic (ID: mic-1)"));
    EXPECT_TRUE(logged.contains("[Audio Capture] Streaming to: http://localhost:8123/live"));
    EXPECT_TRUE(logged.contains("[Audio Capture] Command: /bin/sh [-c "));
    EXPECT_TRUE(logged.contains("[ffmpeg] Output #0, mp3, to "))
        << logged.text();
    EXPECT_THAT(logged.text(), Not(HasSubstr(kPassword)));
}

// A live input that answers the source request with a given status and then takes the stream.
class FakeHarbor {
public:
    explicit FakeHarbor(int status) : m_status(status)
    {
        m_fd = test::listenOnLoopback(4, m_port);
        if (m_fd < 0)
            throw std::runtime_error("no harbor socket");
        m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~FakeHarbor()
    {
        m_thread.request_stop();
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread = {};
        ::close(m_fd);
    }
    int port() const { return m_port; }
    std::string request() const
    {
        std::lock_guard lock(m_mu);
        return m_request;
    }
    size_t bytes() const { return m_bytes.load(); }

private:
    void serve(std::stop_token stop)
    {
        while (!stop.stop_requested()) {
            int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            std::string head;
            char buf[4096];
            ssize_t n = 0;
            while (head.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0)
                head.append(buf, static_cast<size_t>(n));
            const size_t end = head.find("\r\n\r\n");
            {
                std::lock_guard lock(m_mu);
                m_request = head.substr(0, end);
            }
            const std::string reply = fmt::format("HTTP/1.0 {} {}\r\n\r\n", m_status, m_status == 200 ? "OK" : "No");
            (void)::write(c, reply.data(), reply.size());
            if (m_status == 200) {
                if (end != std::string::npos)
                    m_bytes += head.size() - end - 4;
                while ((n = ::read(c, buf, sizeof buf)) > 0)
                    m_bytes += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }

    int m_status;
    int m_fd = -1;
    int m_port = 0;
    mutable std::mutex m_mu;
    std::string m_request;
    std::atomic<size_t> m_bytes{0};
    std::jthread m_thread;
};

// The encoder's output goes to the live input over the service's own source connection: the
// password never reaches the program, and the engine's answer decides what the service reports.
TEST_F(CaptureTest, TheStreamGoesToTheLiveInputWhichMayRefuseIt)
{
    const std::string encoder = "while :; do printf 'mp3-frames'; sleep 0.02; done";
    {
        FakeHarbor harbor(200);
        harborURL = fmt::format("http://127.0.0.1:{}/live", harbor.port());
        auto service = makeService(encoder);
        EXPECT_EQ(service->GetLiveStatus().State, LiveState::Starting);
        ASSERT_TRUE(service->Start());
        ASSERT_TRUE(test::eventually([&] { return service->GetLiveStatus().State == LiveState::Live; }));
        ASSERT_TRUE(test::eventually([&] { return harbor.bytes() >= 100; }));
        EXPECT_THAT(harbor.request(), HasSubstr("SOURCE /live HTTP/1.0"));
        EXPECT_THAT(harbor.request(), HasSubstr("Authorization: " + basicAuthorization("source", kPassword)));
        const pid_t pid = startedPids().at(0);
        const std::string cmdline = files::readFile(fmt::format("/proc/{}/cmdline", pid)).value_or("");
        const std::string environ = files::readFile(fmt::format("/proc/{}/environ", pid)).value_or("");
        EXPECT_FALSE(cmdline.empty());
        EXPECT_EQ(cmdline.find(kPassword), std::string::npos);
        EXPECT_EQ(environ.find(kPassword), std::string::npos);
        ASSERT_TRUE(service->Stop());
        EXPECT_EQ(service->GetLiveStatus(), (LiveStatus{LiveState::Ended, "stopped"}));
    }
    {
        // A refused password ends the capture for good: trying again would be refused again.
        FakeHarbor harbor(401);
        harborURL = fmt::format("http://127.0.0.1:{}/live", harbor.port());
        CaptureOptions options;
        options.reconnectDelay = 50ms;
        auto service = makeService(encoder, options);
        const size_t runs = startedPids().size();
        ASSERT_TRUE(service->Start());
        ASSERT_TRUE(test::eventually([&] { return service->GetLiveStatus().State == LiveState::Ended; }));
        EXPECT_EQ(service->GetLiveStatus().Reason,
                  "The engine did not take the live stream: the engine's live input refused the password");
        EXPECT_FALSE(service->IsCapturing());
        EXPECT_TRUE(test::holdsFor(300ms, [&] { return startedPids().size() == runs + 1; }));
    }
    {
        // Nothing listening (the engine is down): the capture's one restart follows.
        harborURL = fmt::format("http://127.0.0.1:{}/live", test::freePort());
        CaptureOptions options;
        options.reconnectDelay = 30s;
        auto service = makeService(encoder, options);
        ASSERT_TRUE(service->Start());
        ASSERT_TRUE(test::eventually([&] { return service->GetLiveStatus().State == LiveState::Reconnecting; }));
        EXPECT_THAT(service->GetLiveStatus().Reason, HasSubstr("cannot connect to 127.0.0.1:"));
    }
}

TEST_F(CaptureTest, KilledProcessIsRestartedAfterFiveSecondsOnce)
{
    auto service = makeService("exec sleep 30");
    ASSERT_TRUE(service->Start());
    ASSERT_TRUE(waitForRuns(1));
    const auto killedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(startedPids()[0], SIGKILL), 0);

    ASSERT_TRUE(test::eventually([&] { return startedPids().size() == 2; }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - killedAt, 4500ms);
    ASSERT_TRUE(test::eventually([&] { return logged.contains("✓ Auto-reconnected successfully"); }));
    EXPECT_TRUE(service->IsCapturing());
    const auto lines = logged.text();
    EXPECT_THAT(lines, HasSubstr("[Audio Capture] Process exited unexpectedly: signal: killed\n"
                                 "[Audio Capture] Auto-reconnecting in 5 seconds...\n"));
    EXPECT_THAT(lines, HasSubstr("[Audio Capture] Attempting to restart...\n"));
}

TEST_F(CaptureTest, WatcherCases)
{
    struct Case {
        std::string name;
        std::string script;
        bool killFromOutside;
        int failBuildsFrom;
        bool stopDuringPause;
        size_t wantRuns;
        std::string wantLog;     // empty: nothing logged after the start
    };
    const Case cases[] = {
        {"clean exit is not restarted", "exit 0", false, 0, false, 1, ""},
        {"failed restart is not retried", "exec sleep 30", true, 2, false, 1,
         "[Audio Capture] Auto-reconnect failed: no encoder today"},
        {"stop during the pause prevents the restart", "exec sleep 30", true, 0, true, 1, ""},
        {"exit status is reported", "exit 3", false, 0, true, 1, "Process exited unexpectedly: exit status 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((pids.path() + "/pids").c_str());
        logged.clear();
        builds = 0;
        failBuildsFrom = c.failBuildsFrom;
        CaptureOptions options;
        options.reconnectDelay = 1s;
        auto service = makeService(c.script, options);
        ASSERT_TRUE(service->Start());
        ASSERT_TRUE(waitForRuns(1));
        if (c.killFromOutside)
            ::kill(startedPids()[0], SIGKILL);
        ASSERT_TRUE(test::eventually([&] { return !service->IsCapturing(); }));
        if (c.stopDuringPause) {
            ASSERT_TRUE(service->Stop());
        }
        // Twice the pause: a restart would have happened by now.
        EXPECT_TRUE(test::holdsFor(2s, [&] { return startedPids().size() == c.wantRuns; }));
        if (c.wantLog.empty())
            EXPECT_FALSE(logged.contains("Attempting to restart")) << logged.text();
        else
            EXPECT_TRUE(logged.contains(c.wantLog)) << logged.text();
        if (c.script == "exit 0") {
            EXPECT_FALSE(logged.contains("exited unexpectedly"));
        }
    }
}

TEST_F(CaptureTest, StopInterruptsThenKillsAProcessThatIgnoresIt)
{
    // Obeys the interrupt: Stop returns as soon as the process has ended.
    {
        CaptureOptions options;
        options.stopGrace = 20s;
        auto service = makeService("exec sleep 30", options);
        ASSERT_TRUE(service->Start());
        ASSERT_TRUE(waitForRuns(1));
        const auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE(service->Stop());
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
        EXPECT_FALSE(service->IsCapturing());
        EXPECT_FALSE(alive(startedPids()[0]));
        EXPECT_TRUE(logged.contains("[Audio Capture] Stopping audio capture..."));
        EXPECT_TRUE(logged.contains("[Audio Capture] ✓ Audio capture stopped"));
        EXPECT_FALSE(logged.contains("exited unexpectedly"));
    }
    // Ignores it: killed once the grace period is over, and not restarted.
    ::unlink((pids.path() + "/pids").c_str());
    CaptureOptions options;
    options.stopGrace = 500ms;
    options.reconnectDelay = 200ms;
    auto service = makeService("trap '' INT; while :; do sleep 0.05; done", options);
    ASSERT_TRUE(service->Start());
    ASSERT_TRUE(waitForRuns(1));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(service->Stop());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 500ms);
    const pid_t pid = startedPids()[0];
    EXPECT_TRUE(test::eventually([&] { return !alive(pid); }));
    EXPECT_TRUE(test::holdsFor(600ms, [&] { return startedPids().size() == 1; }));

    // Stopping an idle service logs nothing.
    logged.clear();
    ASSERT_TRUE(service->Stop());
    EXPECT_EQ(logged.text(), "");
}

TEST_F(CaptureTest, StartFailuresLeaveTheServiceIdle)
{
    auto service = NewCaptureService(device, "http://localhost:8123/live", kPassword,
                                      CaptureOptions{[](const Device&, bool) {
                                                         CaptureCommand c;
                                                         c.Program = "/nonexistent/encoder";
                                                         return Result<CaptureCommand>(c);
                                                     },
                                                     [] { return false; }});
    auto started = service->Start();
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message(), ::testing::StartsWith("failed to start audio capture: "));
    EXPECT_FALSE(service->IsCapturing());

    auto badHarbor = NewCaptureService(device, "http://localhost:0/live", kPassword, CaptureOptions{{}, [] { return false; }});
    EXPECT_FALSE(badHarbor->Start());
}

TEST_F(CaptureTest, DestroyingAServiceEndsItsProcessAndAPendingReconnect)
{
    CaptureOptions options;
    options.reconnectDelay = 30s;
    auto service = makeService("exec sleep 30", options);
    ASSERT_TRUE(service->Start());
    ASSERT_TRUE(waitForRuns(1));
    ::kill(startedPids()[0], SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return logged.contains("Auto-reconnecting in 5 seconds"); }));
    const auto before = std::chrono::steady_clock::now();
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(startedPids().size(), 1u);

    auto running = makeService("exec sleep 30");
    ASSERT_TRUE(running->Start());
    ASSERT_TRUE(waitForRuns(2));
    running.reset();
    EXPECT_FALSE(alive(startedPids()[1]));
}

} // namespace
} // namespace orvek::audio
