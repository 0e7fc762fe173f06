// On air means heard: the real executable, engine and icecast2, listened to from outside.
#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/listen.h"
#include "agent_cli_fixture.h"

namespace orvek {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Between the engine and Icecast: relays each source connection until hang(), which leaves the
// connections open then unread (Icecast loses them) as a sink that stops reading does. The
// engine's writes block once the small buffers between are full. Later connections are relayed.
class HangingSink {
public:
    explicit HangingSink(int target) : m_target(target)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        // Small buffers and segments, inherited by the accepted connections: a hung connection
        // fills within seconds (the engine's send buffer grows with the segment size).
        const int small = 4096;
        ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const int segment = 536;
        ::setsockopt(m_listen, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 8) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        m_thread = std::jthread([this](std::stop_token stop) { relay(stop); });
    }
    ~HangingSink()
    {
        m_thread = {};
        for (int fd : m_hung)
            ::close(fd);
        ::close(m_listen);
    }
    int port() const { return m_port; }
    void hang() { m_hang = true; }

private:
    struct Pair {
        int engine;
        int icecast;
    };

    int connectTarget() const
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(m_target));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void relay(std::stop_token stop)
    {
        std::vector<Pair> pairs;
        char buffer[16384];
        while (!stop.stop_requested()) {
            if (m_hang.exchange(false)) {
                for (const Pair& p : pairs) {
                    ::close(p.icecast);
                    m_hung.push_back(p.engine);
                }
                pairs.clear();
            }
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (const Pair& p : pairs) {
                fds.push_back({p.engine, POLLIN, 0});
                fds.push_back({p.icecast, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            std::vector<Pair> kept;
            for (size_t i = 0; i < pairs.size(); ++i) {
                bool open = true;
                for (int side = 0; side < 2 && open; ++side) {
                    if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const int from = side == 0 ? pairs[i].engine : pairs[i].icecast;
                    const int to = side == 0 ? pairs[i].icecast : pairs[i].engine;
                    const ssize_t n = ::read(from, buffer, sizeof buffer);
                    open = n > 0 && ::send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
                }
                if (open) {
                    kept.push_back(pairs[i]);
                } else {
                    ::close(pairs[i].engine);
                    ::close(pairs[i].icecast);
                }
            }
            pairs = std::move(kept);
            if (fds[0].revents & POLLIN) {
                const int engine = ::accept(m_listen, nullptr, nullptr);
                const int icecast = engine >= 0 ? connectTarget() : -1;
                if (icecast >= 0)
                    pairs.push_back({engine, icecast});
                else if (engine >= 0)
                    ::close(engine);
            }
        }
        for (const Pair& p : pairs) {
            ::close(p.engine);
            ::close(p.icecast);
        }
    }

    int m_target;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_hang = false;
    std::vector<int> m_hung; // the relay's until it ends
    std::jthread m_thread;
};

class OnAir : public AgentCli {
protected:
    void SetUp() override
    {
        AgentCli::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        setConfig("dead_air_seconds", 3);
    }

    std::string track(const std::string& name, int frequency, int seconds)
    {
        const std::string path = dir.path() + "/" + name;
        const bool made = frequency > 0 ? test::makeTone(path, frequency, seconds) : test::makeSilence(path, seconds);
        EXPECT_TRUE(made) << name;
        return files::readFile(path).value_or("");
    }

    // The station's status reports as they arrive: the last one's streaming flag.
    std::optional<bool> lastStreaming() const
    {
        auto reports = ds->eventsNamed("agent:status");
        if (reports.empty())
            return std::nullopt;
        return reports.back()["streaming"].get<bool>();
    }
};

// A silent track is skipped a few seconds into its silence; a playlist of nothing but silence
// gives way to the filler.
TEST_F(OnAir, SilentTracksAreSkippedAndAllSilenceGivesWayToTheFiller)
{
    station.mediaFiles = {{"A Tone.mp3", track("a.mp3", 440, 6)},
                          {"Silence.mp3", track("s.mp3", 0, 60)},
                          {"B Tone.mp3", track("b.mp3", 660, 6)}};
    station.playlistsJson = R"([
        {"id": "default", "name": "Default", "tracks": [{"filename": "A Tone.mp3"}, {"filename": "Silence.mp3"}, {"filename": "B Tone.mp3"}]},
        {"id": "silent", "name": "Silent", "tracks": [{"filename": "Silence.mp3"}]}])";
    test::writeStation(dir.path() + "/station", station);
    auto agent = startOnAir();
    ASSERT_TRUE(agent) << agent.error().message();

    // Shuffled, the silent track comes up within a few tracks; what is heard of it is the
    // dead-air time and a crossfade, not its minute.
    const auto heard = test::listen(icecast.url(station.icecastMount), 45s);
    ASSERT_TRUE(heard.ok) << heard.output;
    ASSERT_GE(logCount("Dead air in automation: a track was silent for 3s; skipped to the next one"), 1u) << dump();
    std::cerr << "[ measured ] longest silence heard with a silent track in the playlist (dead air 3 s): "
              << heard.longestSilence() << " s\n";
    EXPECT_LT(heard.longestSilence(), 7.0) << heard.output;

    // Nothing but silence: once a skip has not brought sound within 2 s, the filler plays. The
    // new playlist begins at the next track boundary, within the listening.
    ds->emit("command:update_playlist", R"({"playlistId":"silent"})");
    const auto switched = test::listen(icecast.url(station.icecastMount), 25s);
    ASSERT_TRUE(switched.ok) << switched.output;
    std::cerr << "[ measured ] longest silence heard after a switch to a playlist of nothing but silence (dead air "
                 "3 s): "
              << switched.longestSilence() << " s\n";
    EXPECT_LT(switched.longestSilence(), 3.0 + 3.0) << switched.output << dump();
    ASSERT_TRUE(test::eventually([&] { return logCount("Dead air in automation") >= 3; }, 60s)) << dump();
    const auto filler = test::listen(icecast.url(station.icecastMount), 20s);
    ASSERT_TRUE(filler.ok) << filler.output;
    std::cerr << "[ measured ] silence heard in 20 s of a playlist of nothing but silence: " << filler.silentSeconds()
              << " s\n";
    EXPECT_LT(filler.silentSeconds(), 8.0) << filler.output << dump();
    EXPECT_TRUE(filler.soundAtTheEnd(3)) << filler.output << dump();
    EXPECT_TRUE(mountListed());

    stopAgent(*agent);
}

// A live source that falls silent hands the station back to automation and takes it back once
// it has sound again.
TEST_F(OnAir, ASilentLiveSourceHandsBackToAutomation)
{
    auto agent = startOnAir();
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ Agent is running") == 1; }, 30s)) << dump();

    // 8 s of sound, 12 s of silence, 10 s of sound.
    std::atomic<bool> fed = false;
    std::thread feeder([&] {
        (void)runCombinedOutput(
            {"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
             "aevalsrc=if(between(t\\,8\\,20)\\,0\\,0.4*sin(2*PI*300*t)):s=44100:c=stereo:d=30", "-b:a", "128k",
             "-f", "mp3", "-content_type", "audio/mpeg",
             fmt::format("icecast://source:{}@127.0.0.1:{}/live", harborPassword(), station.harborPort)},
            90s);
        fed = true;
    });
    const auto heard = test::listen(icecast.url(station.icecastMount), 32s);
    feeder.join();
    ASSERT_TRUE(heard.ok) << heard.output;
    EXPECT_EQ(logCount("🔴 A live source is on the harbor: live on air"), 1u) << dump();
    EXPECT_EQ(logCount("Dead air: the live source has been silent for 3s; automation on air until it has sound again"),
              1u)
        << dump();
    EXPECT_EQ(logCount("Live source has sound again after 1"), 1u) << dump(); // 12 s of silence
    ASSERT_TRUE(test::eventually([&] { return logCount("Live source left the harbor: automation on air") == 1; }, 20s))
        << dump();
    // The live source's 12 silent seconds reach listeners only until automation takes over.
    std::cerr << "[ measured ] longest silence heard with a live source silent for 12 s (dead air 3 s): "
              << heard.longestSilence() << " s\n";
    EXPECT_LT(heard.longestSilence(), 7.0) << heard.output;
    const std::string text = log();
    const size_t live = text.find("mode=live");
    const size_t handedBack = text.find("mode=auto", live);
    ASSERT_NE(live, std::string::npos) << dump();
    ASSERT_NE(handedBack, std::string::npos) << dump();
    EXPECT_NE(text.find("mode=live", handedBack), std::string::npos) << dump();

    stopAgent(*agent);
}

// A stopped engine is ended and back on air; an Icecast that restarts is reached again by the
// engine itself. Meanwhile the station is never told "streaming" while the mount is missing.
TEST_F(OnAir, AStoppedEngineAndARestartedIcecast)
{
    auto agent = startOnAir();
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ On air: the stream reached Icecast") == 1; }, 30s)) << dump();

    // Every status report that arrives while the mount has been missing for over 3 s. Icecast
    // lists a source a moment after it took it (the engine says connected at once): a report
    // counts only when the mount is still missing a second after it came.
    std::atomic<bool> watching = true;
    std::atomic<int> lies = 0;
    std::atomic<int> listings = 0; // how often the watcher found the mount listed
    std::thread watcher([&] {
        std::optional<Clock::time_point> missingSince;
        bool suspect = false;          // a "streaming" report came while the mount was missing
        Clock::time_point suspectAt{}; // then
        size_t seen = ds->eventsNamed("agent:status").size();
        while (watching) {
            // Reports are taken before the mount is looked at: the report of a reconnect must
            // not be judged against a listing read before the engine got its mount back.
            auto reports = ds->eventsNamed("agent:status");
            const bool listed = mountListed();
            if (listed) {
                missingSince.reset();
                suspect = false;
                ++listings;
            } else if (!missingSince) {
                missingSince = Clock::now();
            }
            for (; seen < reports.size(); ++seen)
                if (missingSince && Clock::now() - *missingSince > 3s && reports[seen]["streaming"] == true && !suspect) {
                    suspect = true;
                    suspectAt = Clock::now();
                }
            if (suspect && Clock::now() - suspectAt > 1s) {
                ++lies;
                suspect = false;
            }
            std::this_thread::sleep_for(100ms);
        }
    });

    pid_t pid = 0;
    ASSERT_TRUE(test::eventually([&] { return (pid = enginePid()) != 0; }, 20s));
    const auto stopped = Clock::now();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(test::eventually([&] { return logCount("Engine not responding (no sign of life for 5s)") == 1; }, 30s))
        << dump();
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ On air: the stream reached Icecast") == 2; }, 60s)) << dump();
    const double backOnAir = secondsSince(stopped);
    std::cerr << "[ measured ] engine stopped with SIGSTOP to on air again: " << backOnAir << " s\n";
    EXPECT_TRUE(icecast.waitForMount(station.icecastMount, 10s));
    EXPECT_NE(::kill(pid, 0), 0) << "the stopped engine was left behind";

    pid_t running = 0;
    ASSERT_TRUE(test::eventually([&] { return (running = enginePid()) != 0 && running != pid; }, 20s));
    // The watcher has seen the mount back before Icecast goes: else the restarted engine's
    // report would be judged against a mount missing since the stop.
    const int listedBefore = listings;
    ASSERT_TRUE(test::eventually([&] { return listings > listedBefore; }, 10s));
    const auto down = Clock::now();
    ASSERT_EQ(icecast.restart(), "");
    ASSERT_TRUE(test::eventually([&] { return logCount("Not reaching Icecast: ") >= 1; }, 30s)) << dump();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, 60s)) << dump();
    std::cerr << "[ measured ] Icecast restarted to on air again: " << secondsSince(down) << " s\n";
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ On air: the stream reached Icecast") == 3; }, 30s)) << dump();
    EXPECT_EQ(::kill(running, 0), 0) << "the agent restarted the engine" << dump();
    EXPECT_EQ(enginePid(), running) << dump();

    // The reports caught up with the mount on both outages.
    ASSERT_TRUE(test::eventually([&] { return lastStreaming() == true; }, 20s));
    watching = false;
    watcher.join();
    EXPECT_EQ(lies, 0) << dump();

    stopAgent(*agent);
}

// An output blocked on its sink stops the engine's streaming clock while the process and its
// threads run on: the engine is ended as not responding, and back on air.
TEST_F(OnAir, AnEngineWhoseOutputIsBlockedIsEndedAndBackOnAir)
{
    HangingSink sink(icecast.port());
    ASSERT_GT(sink.port(), 0);
    station.icecastPort = sink.port();
    test::writeStation(dir.path() + "/station", station);
    auto agent = startOnAir();
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ On air: the stream reached Icecast") == 1; }, 30s)) << dump();

    const auto hung = Clock::now();
    sink.hang();
    ASSERT_TRUE(test::eventually([&] { return logCount("Engine not responding (no sign of life for 5s)") == 1; }, 90s))
        << dump();
    const double noticed = secondsSince(hung);
    ASSERT_TRUE(test::eventually([&] { return logCount("✓ On air: the stream reached Icecast") == 2; }, 60s)) << dump();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, 30s)) << dump();
    const double back = secondsSince(hung);
    // The clock stops once the buffers between engine and sink are full, 5 s before the notice.
    std::cerr << "[ measured ] sink stopped reading: engine not responding after " << noticed
              << " s, on air again after " << back << " s; from the stopped clock (about " << noticed - 5
              << " s in) to on air: " << back - (noticed - 5) << " s\n";

    stopAgent(*agent);
}

// No streaming configuration and nothing kept: no engine pointed anywhere until it comes.
TEST_F(OnAir, WithoutAStreamingConfigurationNoEngineStartsUntilItComes)
{
    ds->fault({{"route", "GET /api/agent/config"}, {"status", 503}});
    auto agent = startAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    ASSERT_TRUE(test::eventually([&] { return logCount("Fetching the streaming configuration again in") >= 3; }, 60s))
        << dump();
    EXPECT_EQ(logCount("✓ Liquidsoap process started"), 0u) << dump();
    EXPECT_THAT(log(), Not(HasSubstr("localhost:8000")));
    EXPECT_THAT(log(), HasSubstr("streaming=false"));
    EXPECT_FALSE(mountListed());

    ds->fault({{"clear", true}});
    const auto cleared = Clock::now();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
    std::cerr << "[ measured ] configuration back to on air: " << secondsSince(cleared) << " s\n";

    stopAgent(*agent);
}

// A refused key or secret is not an outage: said as such, and with nothing kept the start fails.
TEST_F(OnAir, ARefusedSignInWithNothingKept)
{
    station.apiSecret = "another-secret";
    test::writeStation(dir.path() + "/station", station);
    auto agent = startAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    auto ended = agent->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 1) << ended->text() << dump();
    EXPECT_EQ(logCount("Sign-in refused: check the API key and secret"), 1u) << dump();
}

// Time to air with a cached library, against the engine's own start on the same script.
TEST_F(OnAir, TimeToAirWithACachedLibrary)
{
    auto runOnce = [&]() -> double {
        const auto started = Clock::now();
        auto agent = startAgent();
        EXPECT_TRUE(agent) << agent.error().message();
        EXPECT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout)) << dump();
        const double took = secondsSince(started);
        EXPECT_TRUE(test::eventually([&] { return log().find("✓ Agent is running") != std::string::npos; }, 30s));
        agent->signal(SIGTERM);
        EXPECT_TRUE(agent->wait().value_or(ExitStatus{}).success()) << dump();
        EXPECT_TRUE(test::eventually([&] { return !mountListed(); }, 20s));
        return took;
    };
    (void)runOnce(); // downloads the library
    const double agentStart = runOnce();

    // The engine alone on the script the agent generated.
    const std::string script = data + "/liquidsoap/station.liq";
    ASSERT_TRUE(files::exists(script));
    SpawnOptions quiet;
    quiet.stdoutMode = SpawnOptions::Stream::Null;
    quiet.killOnDestroy = true;
    const auto started = Clock::now();
    auto engine = ChildProcess::spawn({"liquidsoap", script}, quiet);
    ASSERT_TRUE(engine) << engine.error().message();
    ASSERT_TRUE(icecast.waitForMount(station.icecastMount, kEngineTimeout));
    const double engineStart = secondsSince(started);
    engine->signal(SIGTERM);
    (void)engine->wait();
    std::cerr << "[ measured ] time to air, cached library: agent " << agentStart << " s, the engine alone "
              << engineStart << " s, difference " << agentStart - engineStart << " s\n";
}

} // namespace
} // namespace orvek
