// The engine controller against the real programs: liquidsoap streaming into a private icecast2.
#include <atomic>
#include <csignal>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/child_process.h"
#include "common/files.h"
#include "liquidsoap/controller.h"
#include "support/icecast.h"
#include "support/temp_dir.h"

namespace orvek::liquidsoap {
namespace {

using namespace std::chrono_literals;

// Liquidsoap needs several seconds to start, more on a busy machine.
constexpr auto kEngineTimeout = 90s;

struct Output {
    ExitStatus status;
    std::string text;  // stdout and stderr
};

// Runs a program to its end (killed after timeout), collecting its output.
Output run(const std::vector<std::string>& argv, std::chrono::seconds timeout = 60s)
{
    SpawnOptions options;
    options.stdoutMode = SpawnOptions::Stream::Pipe;
    options.stderrMode = SpawnOptions::Stream::Pipe;
    options.killOnDestroy = true;
    auto child = ChildProcess::spawn(argv, options);
    if (!child)
        return {{false, 127, false}, child.error().message()};
    std::atomic<bool> done = false;
    std::thread watchdog([&] {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        if (!done)
            child->signal(SIGKILL);
    });
    std::string text;
    std::thread errReader([&] {
        char buf[4096];
        ssize_t n;
        std::string err;
        while ((n = ::read(child->stderrFd(), buf, sizeof buf)) > 0)
            err.append(buf, static_cast<size_t>(n));
        text += err;  // joined before text is read below
    });
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child->stdoutFd(), buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    errReader.join();
    auto status = child->wait();
    done = true;
    watchdog.join();
    return {status.value_or(ExitStatus{false, -1, false}), out + text};
}

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (::geteuid() == 0)
            return;
        s_icecast = new test::IcecastServer();
        s_startError = s_icecast->start();
    }
    static void TearDownTestSuite()
    {
        delete s_icecast;
        s_icecast = nullptr;
    }

    void SetUp() override
    {
        if (::geteuid() == 0)
            GTEST_SKIP() << "liquidsoap refuses to run as root: run these tests as an unprivileged user "
                            "(scripts/test does so when started as root)";
        ASSERT_EQ(s_startError, "") << "icecast2 did not start";
        config::Config c = config::DefaultConfig();
        c.MediaCacheDir = dir.path() + "/data/media";
        c.LogDir = dir.path() + "/data/logs";
        c.LiquidsoapPort = test::freePort();
        c.Profiles = {{"Main", "https://api.example.test", "itest", "key", "live-secret"}};
        c.ActiveProfile = "Main";
        shared = std::make_shared<config::SharedConfig>(c);
        controller = std::make_unique<Controller>(shared);
        static int counter = 0;
        mount = "/itest-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    }

    void TearDown() override
    {
        controller.reset();
        if (HasFailure() && files::exists(logPath()))
            std::cerr << "---- liquidsoap.log ----\n" << files::readFile(logPath()).value_or("") << "\n";
    }

    IcecastConfig target() const
    {
        return {"127.0.0.1", s_icecast->port(), "source", s_icecast->sourcePassword(), mount};
    }
    int harborPort() const
    {
        return shared->read([](const config::Config& c) { return c.LiquidsoapPort; });
    }
    std::string logPath() const { return dir.path() + "/data/logs/liquidsoap.log"; }
    std::string engineLog() const { return files::readFile(logPath()).value_or(""); }
    bool logShows(const std::string& fragment, std::chrono::milliseconds timeout = kEngineTimeout)
    {
        return pollUntil([&] { return engineLog().find(fragment) != std::string::npos; }, timeout);
    }
    bool mountListed() const
    {
        for (const auto& m : s_icecast->mounts())
            if (m == mount)
                return true;
        return false;
    }

    // Starts the engine on a freshly generated script and waits for the stream to be live.
    void startStreaming()
    {
        ASSERT_TRUE(controller->GenerateConfigWithIcecast("Integration Station", target()));
        ASSERT_TRUE(controller->Start());
        ASSERT_TRUE(s_icecast->waitForMount(mount, kEngineTimeout)) << "mount never appeared";
    }

    std::string makeTone(const std::string& name, int frequency)
    {
        std::string path = dir.path() + "/" + name;
        auto r = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                      fmt::format("sine=frequency={}:duration=4", frequency), "-ac", "2", "-ar", "44100",
                      "-b:a", "128k", path});
        EXPECT_TRUE(r.status.success()) << r.text;
        return path;
    }

    static inline test::IcecastServer* s_icecast = nullptr;
    static inline std::string s_startError;

    test::TempDir dir;
    std::shared_ptr<config::SharedConfig> shared;
    std::unique_ptr<Controller> controller;
    std::string mount;
};

TEST_F(EngineTest, StreamsTheFillerThenPicksUpARewrittenPlaylistWithoutRestart)
{
    startStreaming();
    const auto pid = std::get<std::int64_t>(controller->GetStatus()["pid"]);

    auto probe = run({"ffprobe", "-v", "error", "-rw_timeout", "20000000", "-show_entries",
                      "stream=codec_name,sample_rate,channels,bit_rate", "-of", "default=noprint_wrappers=1",
                      s_icecast->url(mount)});
    ASSERT_TRUE(probe.status.success()) << probe.text;
    EXPECT_NE(probe.text.find("codec_name=mp3\n"), std::string::npos) << probe.text;
    EXPECT_NE(probe.text.find("sample_rate=44100\n"), std::string::npos) << probe.text;
    EXPECT_NE(probe.text.find("channels=2\n"), std::string::npos) << probe.text;
    EXPECT_NE(probe.text.find("bit_rate=128000\n"), std::string::npos) << probe.text;

    // The playlist file is empty: the filler plays and the mount stays up.
    EXPECT_TRUE(logShows("Prepared \"" + controller->fallbackPath() + "\""));

    const std::string first = makeTone("one.mp3", 440);
    const std::string second = makeTone("two.mp3", 660);
    ASSERT_TRUE(files::writeFileInPlace(controller->GetPlaylistPath(), first + "\n" + second + "\n", 0644));
    EXPECT_TRUE(logShows("Reloading playlist with URI " + controller->GetPlaylistPath()));
    EXPECT_TRUE(pollUntil(
        [&] {
            const auto log = engineLog();
            return log.find("Prepared \"" + first + "\"") != std::string::npos ||
                   log.find("Prepared \"" + second + "\"") != std::string::npos;
        },
        kEngineTimeout));

    EXPECT_TRUE(controller->IsRunning());
    EXPECT_EQ(std::get<std::int64_t>(controller->GetStatus()["pid"]), pid);
    EXPECT_TRUE(mountListed());
}

TEST_F(EngineTest, LiveSourceNeedsTheHarborPasswordAndTakesOver)
{
    startStreaming();
    ASSERT_TRUE(logShows(fmt::format("Adding mountpoint '/live' on port {}", harborPort())));
    auto source = [&](const std::string& password, int seconds) {
        return std::vector<std::string>{
            "ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
            fmt::format("sine=frequency=300:duration={}", seconds), "-ac", "2", "-ar", "44100", "-b:a", "128k",
            "-f", "mp3", "-content_type", "audio/mpeg",
            fmt::format("icecast://source:{}@127.0.0.1:{}/live", password, harborPort())};
    };

    auto refused = run(source("wrong-secret", 5));
    EXPECT_FALSE(refused.status.success());
    EXPECT_NE(refused.text.find("401"), std::string::npos) << refused.text;
    EXPECT_EQ(engineLog().find("Switch to input.harbor"), std::string::npos);

    Output accepted;
    std::thread live([&] { accepted = run(source("live-secret", 12)); });
    EXPECT_TRUE(logShows("Switch to input.harbor"));
    live.join();
    EXPECT_TRUE(accepted.status.success()) << accepted.text;
    // Back to automation once the source has gone.
    EXPECT_TRUE(pollUntil(
        [&] {
            const auto log = engineLog();
            const auto takeover = log.find("Switch to input.harbor");
            return takeover != std::string::npos && log.find("Switch to crossfade", takeover) != std::string::npos;
        },
        kEngineTimeout));
    EXPECT_TRUE(controller->IsRunning());
}

TEST_F(EngineTest, StopEndsTheEngineAndAnOutsideKillIsReported)
{
    startStreaming();
    const auto pid = std::get<std::int64_t>(controller->GetStatus()["pid"]);
    ASSERT_TRUE(controller->Stop());
    EXPECT_FALSE(controller->IsRunning());
    auto status = controller->GetStatus();
    EXPECT_EQ(status["running"], StatusValue(false));
    EXPECT_EQ(status["pid"], StatusValue(pid));
    EXPECT_EQ(status.count("uptime_seconds"), 0u);
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the engine still runs after Stop";
    EXPECT_TRUE(pollUntil([&] { return !mountListed(); }, 30s));

    ASSERT_TRUE(controller->Start());
    const auto second = std::get<std::int64_t>(controller->GetStatus()["pid"]);
    ASSERT_NE(second, pid);
    testing::internal::CaptureStdout();
    ASSERT_EQ(::kill(static_cast<pid_t>(second), SIGKILL), 0);
    const bool idle = pollUntil([&] { return !controller->IsRunning(); }, 30s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(idle);
    EXPECT_NE(out.find("Liquidsoap process exited unexpectedly: signal: killed\n"), std::string::npos) << out;
    EXPECT_EQ(controller->GetStatus()["pid"], StatusValue(second));
}

TEST_F(EngineTest, HostileValuesStayInsideTheirLiterals)
{
    const std::vector<std::string> values = {
        "Evil \"Radio\" \\ back\\slash",
        "two\nlines\r\n\"); shutdown(); (\"",
        "interpolate #{shutdown()} here",
        std::string("nul\0tab\tdel\x7f", 12),
        "caf\xc3\xa9 \xf0\x9f\x93\xbb",
        "bad \xff byte",
    };

    // Every value written as a literal comes back byte for byte from the engine.
    std::string probe;
    for (size_t i = 0; i < values.size(); ++i)
        probe += fmt::format("file.write(data={}, {})\n", stringLiteral(values[i]),
                             stringLiteral(dir.path() + "/value-" + std::to_string(i)));
    test::writeFile(dir.path() + "/probe.liq", probe);
    // (With no output defined the engine ends with a failure status once the script has run.)
    auto probed = run({"liquidsoap", dir.path() + "/probe.liq"}, 120s);
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(files::readFile(dir.path() + "/value-" + std::to_string(i)).value_or("<missing>"), values[i])
            << i << "\n" << probed.text;

    // A whole script with such a station name and passwords passes the engine's check and has
    // exactly the lines of a plain one.
    ASSERT_TRUE(controller->GenerateConfigWithIcecast("Plain", target()));
    const auto plainLines = std::ranges::count(files::readFile(controller->configPath()).value_or(""), '\n');
    shared->modify([&](config::Config& c) { c.Profiles[0].APISecret = values[1] + values[2]; });
    IcecastConfig hostile = target();
    hostile.Password = values[0] + values[1];
    ASSERT_TRUE(controller->GenerateConfigWithIcecast(values[1] + values[2] + values[5], hostile));
    const std::string script = files::readFile(controller->configPath()).value_or("");
    EXPECT_EQ(std::ranges::count(script, '\n'), plainLines);
    auto checked = run({"liquidsoap", "--check", controller->configPath()}, 120s);
    EXPECT_TRUE(checked.status.success()) << checked.text << "\n" << script;
}

} // namespace
} // namespace orvek::liquidsoap
