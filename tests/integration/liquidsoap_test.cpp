// The engine controller against the real programs: liquidsoap streaming into a private icecast2.
#include <atomic>
#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/child_process.h"
#include "audio/harbor_source.h"
#include "common/files.h"
#include "liquidsoap/controller.h"
#include "support/engine_log.h"
#include "support/icecast.h"
#include "support/temp_dir.h"
#include "engine_fixture.h"

namespace orvek::liquidsoap {
namespace {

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
    EXPECT_EQ(test::liveSwitches(engineLog()).toLive, 0u);

    Output accepted;
    std::thread live([&] { accepted = run(source("live-secret", 12)); });
    EXPECT_TRUE(pollUntil([&] { return test::liveSwitches(engineLog()).toLive == 1; }, kEngineTimeout));
    live.join();
    EXPECT_TRUE(accepted.status.success()) << accepted.text;
    // Back to automation once the source has gone.
    EXPECT_TRUE(pollUntil([&] { return test::liveSwitches(engineLog()).backAfterLast; }, kEngineTimeout));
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

// Past its bound the engine's log moves to one old copy and starts again; the engine goes on
// writing at the start of the emptied file.
TEST_F(EngineTest, TheEnginesLogStaysBounded)
{
    ControllerOptions options;
    options.logLimit = 1024;
    options.logCheckEvery = 300ms;
    controller = std::make_unique<Controller>(shared, options);
    startStreaming();
    const std::string old = logPath() + ".1";
    ASSERT_TRUE(pollUntil([&] { return files::exists(old); }, kEngineTimeout)) << engineLog();
    const std::string before = "Reloading playlist with URI " + controller->GetPlaylistPath();
    ASSERT_TRUE(files::writeFileInPlace(controller->GetPlaylistPath(), makeTone("one.mp3", 440) + "\n", 0644));
    // The line may already have moved on to the old copy when it is looked for.
    EXPECT_TRUE(pollUntil(
        [&] { return (engineLog() + files::readFile(old).value_or("")).find(before) != std::string::npos; },
        kEngineTimeout));
    const std::string text = engineLog();
    EXPECT_EQ(text.find('\0'), std::string::npos) << "the engine wrote past a hole";
    EXPECT_LT(text.size(), 64u * 1024);
    EXPECT_TRUE(controller->IsRunning());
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

    // With the tracks' loudness gains, too.
    controller->SetLoudness(true);
    ASSERT_TRUE(controller->GenerateConfigWithIcecast(values[1] + values[2] + values[5], hostile));
    const std::string gained = files::readFile(controller->configPath()).value_or("");
    EXPECT_NE(gained.find("amplify(override=\"liq_amplify\""), std::string::npos);
    checked = run({"liquidsoap", "--check", controller->configPath()}, 120s);
    EXPECT_TRUE(checked.status.success()) << checked.text << "\n" << gained;
}

// What the harbor makes of a live source from that address with that password: "taken",
// "refused" or "unreachable".
std::string liveSourceFrom(const std::string& host, int port, const std::string& password)
{
    auto source = audio::HarborSource::connect({host, port, "/live"}, password, 5s);
    if (source) {
        source->shutdown();
        return "taken";
    }
    return source.error().refused ? "refused" : "unreachable";
}

// The machine's first IPv4 address that is not the loopback one; empty when it has none.
std::string outsideAddress()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return "";
    std::string found;
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// The live input: this computer only by default; open to others when asked, with its own
// password and never the API secret.
TEST_F(EngineTest, TheLiveInputIsClosedToStrangers)
{
    const std::string outside = outsideAddress();
    if (outside.empty())
        GTEST_SKIP() << "no address but the loopback one to try from";
    auto tryAs = [&](const std::string& host, const std::string& password) { return liveSourceFrom(host, harborPort(), password); };
    startStreaming();
    EXPECT_EQ(tryAs("127.0.0.1", "live-secret"), "taken");
    EXPECT_EQ(tryAs(outside, "live-secret"), "unreachable");
    EXPECT_EQ(tryAs("127.0.0.1", "api-secret"), "refused");
    ASSERT_TRUE(controller->Stop());
    ASSERT_TRUE(pollUntil([&] { return !mountListed(); }, 10s)); // the next start's mount is its own

    shared->modify([](config::Config& c) { c.AcceptRemoteLive = true; });
    startStreaming();
    EXPECT_EQ(tryAs(outside, "live-secret"), "taken");
    EXPECT_EQ(tryAs(outside, "api-secret"), "refused");
    EXPECT_EQ(files::readFile(controller->configPath()).value_or("").find("api-secret"), std::string::npos);
}

// Every engine start takes the live input of now: other computers shut out before the engine
// ended and was started again (as the supervisor does), and a start from the script kept for a
// start without the back end, which let everybody in with the password of its day. The desktop's
// own live source, with the password of now, is taken each time.
TEST_F(EngineTest, EveryStartListensWhereTheSettingsSayNow)
{
    const std::string outside = outsideAddress();
    if (outside.empty())
        GTEST_SKIP() << "no address but the loopback one to try from";
    auto tryAs = [&](const std::string& host, const std::string& password) { return liveSourceFrom(host, harborPort(), password); };
    auto takenHere = [&](const std::string& password) {
        return pollUntil([&] { return tryAs("127.0.0.1", password) == "taken"; }, kEngineTimeout);
    };
    shared->modify([](config::Config& c) { c.AcceptRemoteLive = true; });
    startStreaming();
    ASSERT_TRUE(takenHere("live-secret"));
    EXPECT_EQ(tryAs(outside, "live-secret"), "taken");
    const std::string kept = files::readFile(controller->configPath()).value_or("");

    // Shut out; then the engine dies and is started again on the script it had.
    shared->modify([](config::Config& c) { c.AcceptRemoteLive = false; });
    const auto pid = std::get<std::int64_t>(controller->GetStatus()["pid"]);
    testing::internal::CaptureStdout(); // the controller says the engine ended
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    const bool ended = pollUntil([&] { return !controller->IsRunning(); }, 30s);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(pollUntil([&] { return !mountListed(); }, 30s));
    ASSERT_TRUE(controller->Start());
    ASSERT_TRUE(takenHere("live-secret"));
    EXPECT_EQ(tryAs(outside, "live-secret"), "unreachable");
    ASSERT_TRUE(controller->Stop());
    ASSERT_TRUE(pollUntil([&] { return !mountListed(); }, 30s));

    // Without the back end, from the kept script; a new password was made since.
    shared->modify([](config::Config& c) { c.Profiles[0].HarborPassword = "new-live-secret"; });
    ASSERT_TRUE(controller->UseScript(kept, target()));
    ASSERT_TRUE(controller->Start());
    ASSERT_TRUE(takenHere("new-live-secret"));
    EXPECT_EQ(tryAs("127.0.0.1", "live-secret"), "refused");
    EXPECT_EQ(tryAs(outside, "new-live-secret"), "unreachable");
}

} // namespace
} // namespace orvek::liquidsoap
