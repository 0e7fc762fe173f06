// The capture service's runs, watcher and stop, with /bin/sh scripts standing in for the encoder.
#include <atomic>
#include <condition_variable>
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
#include "support/logs.h"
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
        if (!options.deviceAvailable)
            options.deviceAvailable = [this](const Device&) { return devicePresent.load(); };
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
    std::atomic<bool> devicePresent{true};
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

// A live input that answers the source request with a given status and then takes the stream
// (the first one cut after cutAfter bytes, when given); metadata updates (GET) are answered 200.
// Like the engine's, it turns a source away (403) while another one still holds the mount.
class FakeHarbor {
public:
    explicit FakeHarbor(int status, size_t cutAfter = 0) : m_status(status), m_cutAfter(cutAfter)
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
    size_t sources() const { return m_sources.load(); }
    size_t turnedAway() const { return m_turnedAway.load(); }
    std::vector<std::string> metadataRequests() const
    {
        std::lock_guard lock(m_mu);
        return m_metadata;
    }

private:
    // Each connection on a thread of its own: a metadata update comes while a stream is open.
    void serve(std::stop_token stop)
    {
        std::vector<std::jthread> connections;
        while (!stop.stop_requested()) {
            int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0)
                break;
            {
                std::lock_guard lock(m_mu);
                m_open.push_back(c);
            }
            connections.emplace_back([this, c] { take(c); });
        }
        {
            std::lock_guard lock(m_mu);
            for (int c : m_open)
                ::shutdown(c, SHUT_RDWR);
        }
        connections.clear();
    }

    void take(int c)
    {
        std::string head;
        char buf[4096];
        ssize_t n = 0;
        while (head.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0)
            head.append(buf, static_cast<size_t>(n));
        const size_t end = head.find("\r\n\r\n");
        if (head.starts_with("GET ")) {
            {
                std::lock_guard lock(m_mu);
                m_metadata.push_back(head.substr(0, end));
            }
            (void)::write(c, "HTTP/1.0 200 OK\r\n\r\n", 19);
        } else {
            {
                std::lock_guard lock(m_mu);
                m_request = head.substr(0, end);
            }
            const bool busy = m_status == 200 && m_streaming++ > 0;
            if (busy) {
                --m_streaming;
                ++m_turnedAway;
            }
            const int status = busy ? 403 : m_status;
            const std::string reply = fmt::format("HTTP/1.0 {} {}\r\n\r\n", status, status == 200 ? "OK" : "No");
            (void)::write(c, reply.data(), reply.size());
            if (status == 200) {
                const bool cut = m_sources++ == 0 && m_cutAfter > 0;
                size_t taken = end != std::string::npos ? head.size() - end - 4 : 0;
                m_bytes += taken;
                while ((!cut || taken < m_cutAfter) && (n = ::read(c, buf, sizeof buf)) > 0) {
                    taken += static_cast<size_t>(n);
                    m_bytes += static_cast<size_t>(n);
                }
                --m_streaming; // the mount is free again
            }
        }
        std::lock_guard lock(m_mu);
        std::erase(m_open, c);
        ::close(c);
    }

    int m_status;
    size_t m_cutAfter;
    std::atomic<size_t> m_sources{0};
    std::atomic<int> m_streaming{0};
    std::atomic<size_t> m_turnedAway{0};
    std::vector<std::string> m_metadata;
    std::vector<int> m_open; // connections being served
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
        options.retryFirst = 50ms;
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
        // Nothing listening (the engine is down): the capture goes on, and is kept, while the
        // connection is tried again on the back-off.
        harborURL = fmt::format("http://127.0.0.1:{}/live", test::freePort());
        test::TempDir shows;
        auto recording = Recording::create(shows.file("show.mp3"));
        ASSERT_TRUE(recording);
        CaptureOptions options;
        options.retryFirst = 30s;
        options.recording = *recording;
        auto service = makeService(encoder, options);
        ASSERT_TRUE(service->Start());
        ASSERT_TRUE(test::eventually([&] { return service->GetLiveStatus().State == LiveState::Reconnecting; }));
        EXPECT_THAT(service->GetLiveStatus().Reason, HasSubstr("cannot connect to 127.0.0.1:"));
        ASSERT_TRUE(test::eventually([&] { return (*recording)->progress().Bytes >= 200; }));
        EXPECT_TRUE(service->IsCapturing());
        EXPECT_EQ(startedPids().size(), 3u);
    }
}

// A stream the engine drops is sent again at once on a new connection, the capture program
// untouched; the show's title goes with each connection, and again with each change.
TEST_F(CaptureTest, ADroppedStreamIsSentAgainWithItsTitle)
{
    FakeHarbor harbor(200, 300);
    harborURL = fmt::format("http://127.0.0.1:{}/live", harbor.port());
    CaptureOptions options;
    options.title = std::make_shared<ShowTitle>();
    options.title->set("Morning Show — live");
    auto service = makeService("while :; do printf 'mp3-frames'; sleep 0.02; done", options);
    ASSERT_TRUE(service->Start());
    ASSERT_TRUE(test::eventually([&] { return harbor.sources() == 2 && harbor.bytes() >= 500; }));
    ASSERT_TRUE(test::eventually([&] { return service->GetLiveStatus().State == LiveState::Live; }));
    EXPECT_EQ(startedPids().size(), 1u);
    EXPECT_TRUE(logged.contains("[Audio Capture] ❌ Live stream to the engine lost: ")) << logged.text();
    EXPECT_TRUE(logged.contains("[Audio Capture] ✓ The engine took the live stream again after 0s")) << logged.text();

    options.title->set("Afternoon");
    ASSERT_TRUE(test::eventually([&] { return service->TitleOnAir() == "Afternoon"; }));
    const auto sent = harbor.metadataRequests();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_THAT(sent[0], HasSubstr("GET /admin/metadata?mount=%2Flive&mode=updinfo&song=Morning%20Show%20%E2%80%94%20live "
                                   "HTTP/1.0"));
    EXPECT_THAT(sent[0], HasSubstr("Authorization: " + basicAuthorization("source", kPassword)));
    EXPECT_THAT(sent[1], HasSubstr("song=Morning%20Show%20%E2%80%94%20live ")); // the second connection
    EXPECT_THAT(sent.back(), HasSubstr("song=Afternoon "));
    EXPECT_EQ(test::countLines(logged, "[Audio Capture] Show title on air: Afternoon"), 1u);
}

// The device went away: the session waits for it (saying so), and starts again once it is there.
TEST_F(CaptureTest, ALostInputIsWaitedForAndTakenBackWhenItReturns)
{
    CaptureOptions options;
    options.devicePoll = 50ms;
    options.retryFirst = 30s; // a restart with the device present would not come within the test
    auto service = makeService("exec sleep 30", options);
    ASSERT_TRUE(service->Start());
    ASSERT_TRUE(waitForRuns(1));
    devicePresent = false;
    ::kill(startedPids()[0], SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return service->GetLiveStatus().State == LiveState::InputLost; }));
    EXPECT_EQ(service->GetLiveStatus().Reason, "Studio Mic");
    EXPECT_TRUE(test::holdsFor(300ms, [&] { return startedPids().size() == 1; }));
    devicePresent = true;
    ASSERT_TRUE(waitForRuns(2));
    // The program may write its PID before the service has taken it as its run.
    EXPECT_TRUE(test::eventually([&] { return service->IsCapturing(); }));
    EXPECT_EQ(test::countLines(logged, "[Audio Capture] Input lost: Studio Mic — waiting for it (the capture program "
                                       "ended (signal: killed))"),
              1u)
        << logged.text();
    EXPECT_EQ(test::countLines(logged, "[Audio Capture] ✓ Input back: Studio Mic after 0s"), 1u) << logged.text();

    // Stopped while waiting: no start follows.
    devicePresent = false;
    ::kill(startedPids()[1], SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return service->GetLiveStatus().State == LiveState::InputLost; }));
    ASSERT_TRUE(service->Stop());
    EXPECT_EQ(service->GetLiveStatus(), (LiveStatus{LiveState::Ended, "stopped"}));
    devicePresent = true;
    EXPECT_TRUE(test::holdsFor(300ms, [&] { return startedPids().size() == 2; }));
}

// Holds the threads that pass it while it is closed.
class Gate {
public:
    void close()
    {
        std::lock_guard lock(m_mu);
        m_closed = true;
    }
    void open()
    {
        std::lock_guard lock(m_mu);
        m_closed = false;
        m_cv.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(m_mu);
        if (!m_closed)
            return;
        ++m_held;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return !m_closed; });
        --m_held;
    }
    bool holdsOne(std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(m_mu);
        return m_cv.wait_for(lock, timeout, [&] { return m_held > 0; });
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_closed = false;
    int m_held = 0;
};

// The program is killed while the forwarder still has its output to send and the connection to the
// live input open. The next program must not meet the input still taken by the dead one (the
// engine turns a second source away, which would end the session for good): the dead run's
// connection is ended first, and only then is the program started again.
TEST_F(CaptureTest, AProgramKilledWhileTheForwarderHoldsItsConnectionIsStartedAgain)
{
    FakeHarbor harbor(200);
    harborURL = fmt::format("http://127.0.0.1:{}/live", harbor.port());
    Gate forwarder;
    CaptureOptions options;
    options.retryFirst = 100ms; // shorter than the forwarder is held
    options.atStep = [&](CaptureStep step) {
        if (step == CaptureStep::ForwarderSending)
            forwarder.pass();
    };
    auto service = makeService("while :; do printf 'mp3-frames'; sleep 0.02; done", options);
    ASSERT_TRUE(service->Start());
    ASSERT_TRUE(test::eventually([&] { return service->GetLiveStatus().State == LiveState::Live; }));

    forwarder.close();
    ASSERT_TRUE(forwarder.holdsOne());
    ASSERT_EQ(::kill(startedPids().at(0), SIGKILL), 0);
    EXPECT_TRUE(test::eventually([&] { return !service->IsCapturing(); }));
    // Held past the back-off: no program runs, and IsCapturing says so.
    EXPECT_TRUE(test::holdsFor(600ms, [&] { return !service->IsCapturing() && startedPids().size() == 1; }));
    forwarder.open();

    ASSERT_TRUE(waitForRuns(2));
    ASSERT_TRUE(test::eventually([&] { return service->GetLiveStatus().State == LiveState::Live; }))
        << logged.text();
    EXPECT_TRUE(service->IsCapturing());
    EXPECT_EQ(harbor.turnedAway(), 0u);
    EXPECT_EQ(harbor.sources(), 2u);
    ASSERT_TRUE(service->Stop());
    EXPECT_FALSE(service->IsCapturing());
}

// A Stop that comes while a restart's program is being started: the restart is dropped, its
// program ended, and IsCapturing stays false once Stop has returned.
TEST_F(CaptureTest, AStopDuringARestartWins)
{
    Gate restart;
    restart.close();
    CaptureOptions options;
    options.retryFirst = 50ms;
    options.atStep = [&](CaptureStep step) {
        if (step == CaptureStep::RestartSpawned)
            restart.pass();
    };
    auto service = makeService("exec sleep 30", options);
    ASSERT_TRUE(service->Start());
    ASSERT_TRUE(waitForRuns(1));
    ASSERT_EQ(::kill(startedPids()[0], SIGKILL), 0);
    ASSERT_TRUE(restart.holdsOne());
    ASSERT_TRUE(waitForRuns(2));
    EXPECT_FALSE(service->IsCapturing());

    ASSERT_TRUE(service->Stop());
    EXPECT_FALSE(service->IsCapturing());
    restart.open();
    EXPECT_TRUE(test::eventually([&] { return !alive(startedPids()[1]); }));
    EXPECT_TRUE(test::holdsFor(300ms, [&] { return !service->IsCapturing() && startedPids().size() == 2; }));
    EXPECT_EQ(service->GetLiveStatus(), (LiveStatus{LiveState::Ended, "stopped"}));
    EXPECT_TRUE(logged.contains("[Audio Capture] Restart dropped: the capture was stopped")) << logged.text();
}

// The recording's disk hangs (a stalled network share) mid-show: the stream to the engine goes on,
// the recording stops with its message, and Stop and the recording's end do not wait for the disk.
TEST_F(CaptureTest, AHungRecordingDiskNeitherHoldsTheStreamNorTheStop)
{
    FakeHarbor harbor(200);
    harborURL = fmt::format("http://127.0.0.1:{}/live", harbor.port());
    std::mutex mu;
    std::condition_variable cv;
    bool hang = false;
    test::TempDir shows;
    RecordingOptions kept;
    kept.queueLimit = 256; // about half a second of the stand-in's stream
    kept.finishWait = 300ms;
    kept.writeCall = [&](int fd, const void* data, size_t size) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !hang; });
        return ::write(fd, data, size);
    };
    auto recording = Recording::create(shows.file("show.mp3"), kept);
    ASSERT_TRUE(recording);
    CaptureOptions options;
    options.recording = *recording;
    auto service = makeService("while :; do printf 'mp3-frames'; sleep 0.02; done", options);
    ASSERT_TRUE(service->Start());
    ASSERT_TRUE(test::eventually([&] { return service->GetLiveStatus().State == LiveState::Live; }));
    ASSERT_TRUE(test::eventually([&] { return (*recording)->progress().Bytes > 0; }));
    {
        std::lock_guard lock(mu);
        hang = true;
    }
    // The stream's longest pause while the disk hangs, sampled every 10 ms for at least 2 s and
    // until the recording has stopped.
    auto last = harbor.bytes();
    auto lastGrew = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    for (const auto from = lastGrew, until = from + 20s;
         std::chrono::steady_clock::now() < until &&
         (std::chrono::steady_clock::now() < from + 2s || (*recording)->progress().Stopped.empty());) {
        std::this_thread::sleep_for(10ms);
        const auto now = std::chrono::steady_clock::now();
        if (harbor.bytes() != last) {
            last = harbor.bytes();
            lastGrew = now;
        }
        longest = std::max(longest, now - lastGrew);
    }
    EXPECT_EQ(service->GetLiveStatus().State, LiveState::Live);
    EXPECT_EQ((*recording)->progress().Stopped, "the disk does not keep up with the show");
    EXPECT_TRUE(service->Stop());
    EXPECT_FALSE(service->IsCapturing());
    const auto finished = (*recording)->finish();
    ASSERT_FALSE(finished);
    EXPECT_THAT(finished.error().message(), ::testing::StartsWith("the disk did not answer; the show is kept as "));
    EXPECT_EQ(test::countLines(logged, "[Recording] ❌ Recording stopped: the disk does not keep up with the show ("), 1u)
        << logged.text();
    std::cerr << "[ measured ] the stream's longest pause with the recording's disk hung: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms\n";
    // The write held on the recording's thread returns once the disk answers (and nothing follows).
    const auto stuckAt = (*recording)->progress().Bytes;
    {
        std::lock_guard lock(mu);
        hang = false;
        cv.notify_all();
    }
    EXPECT_TRUE(test::eventually([&] { return (*recording)->progress().Bytes > stuckAt; }));
}

// A capture program that ends unasked, its device there, is started again on the back-off.
TEST_F(CaptureTest, AnEndedProgramIsStartedAgainOnTheBackOff)
{
    CaptureOptions options;
    options.retryFirst = 200ms;
    options.retryCap = 400ms;
    auto service = makeService("exec sleep 30", options);
    ASSERT_TRUE(service->Start());
    for (size_t run = 1; run <= 3; ++run) {
        ASSERT_TRUE(waitForRuns(run));
        const auto killedAt = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(startedPids()[run - 1], SIGKILL), 0);
        ASSERT_TRUE(waitForRuns(run + 1));
        EXPECT_GE(std::chrono::steady_clock::now() - killedAt, run == 1 ? 200ms : 400ms);
    }
    // The program may write its PID before the service has taken it as its run.
    EXPECT_TRUE(test::eventually([&] { return service->IsCapturing(); }));
    EXPECT_TRUE(logged.contains("[Audio Capture] Capture ended unexpectedly (the capture program ended (signal: "
                                "killed)); starting it again in 200ms"))
        << logged.text();
    EXPECT_EQ(test::countLines(logged, "starting it again in 400ms"), 2u) << logged.text();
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
        std::string wantLog;
        LiveStatus wantStatus;
    };
    const Case cases[] = {
        {"a program that ends by itself is started again too", "exit 0", false, 0, false, 2,
         "Capture ended unexpectedly (the capture program ended (exit status 0))", {LiveState::Starting, ""}},
        {"a failed start ends the session", "exec sleep 30", true, 2, false, 1,
         "[Audio Capture] ❌ The capture could not be started again: no encoder today",
         {LiveState::Ended, "it could not be started again: no encoder today"}},
        {"a stop during the pause prevents the start", "exec sleep 30", true, 0, true, 1, "",
         {LiveState::Ended, "stopped"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((pids.path() + "/pids").c_str());
        logged.clear();
        builds = 0;
        failBuildsFrom = c.failBuildsFrom;
        CaptureOptions options;
        options.retryFirst = 1s;
        auto service = makeService(c.script, options);
        ASSERT_TRUE(service->Start());
        ASSERT_TRUE(waitForRuns(1));
        if (c.killFromOutside)
            ::kill(startedPids()[0], SIGKILL);
        ASSERT_TRUE(test::eventually([&] { return logged.contains("Capture ended unexpectedly"); }));
        if (c.stopDuringPause) {
            ASSERT_TRUE(service->Stop());
        }
        // Twice the pause: a start would have happened by now.
        EXPECT_TRUE(test::eventually([&] { return startedPids().size() >= c.wantRuns; }, 2s));
        EXPECT_TRUE(test::holdsFor(1500ms, [&] { return startedPids().size() <= c.wantRuns; }));
        if (c.wantLog.empty())
            EXPECT_FALSE(logged.contains("could not be started again")) << logged.text();
        else
            EXPECT_TRUE(logged.contains(c.wantLog)) << logged.text();
        if (c.wantStatus.State != LiveState::Starting) {
            EXPECT_EQ(service->GetLiveStatus(), c.wantStatus);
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
    options.retryFirst = 200ms;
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
    options.retryFirst = 30s;
    auto service = makeService("exec sleep 30", options);
    ASSERT_TRUE(service->Start());
    ASSERT_TRUE(waitForRuns(1));
    ::kill(startedPids()[0], SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return logged.contains("starting it again in 30s"); }));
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
