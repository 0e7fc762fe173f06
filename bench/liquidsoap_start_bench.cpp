// Start-up cost of the engine controller: time from Controller::Start to the Icecast mount being
// live, against running liquidsoap by hand on the same script, alternating, on the same run.
// Usage: bench_liquidsoap_start [repetitions]   (run as an unprivileged user: liquidsoap refuses root)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/child_process.h"
#include "common/files.h"
#include "common/http_client.h"
#include "liquidsoap/controller.h"

using namespace std::chrono;
using namespace orvek;

namespace {

// Goes into both icecast.xml and the controller's IcecastConfig; the two must agree or Icecast
// turns the source away.
constexpr const char* kSourcePassword = "bench-source";

// Binds to port 0 so the kernel picks a free loopback port, reads the number back and closes the
// socket so that the real server can bind it. The port is free at the time of the call, not
// reserved.
int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool mountLive(const http::Client& client, int port, const std::string& mount)
{
    auto r = client.send({"GET", fmt::format("http://127.0.0.1:{}/status-json.xsl", port), {}, std::nullopt});
    return r && r->status == 200 &&
           r->body.find(fmt::format("\"listenurl\":\"http://127.0.0.1:{}{}\"", port, mount)) != std::string::npos;
}

// Polls every 20 ms until the mount's state is `live`; false when that takes over two minutes.
bool waitMount(const http::Client& client, int port, const std::string& mount, bool live)
{
    auto start = steady_clock::now();
    while (mountLive(client, port, mount) != live) {
        if (steady_clock::now() - start > 120s) {
            fmt::print(stderr, "bench: mount {} did not become {}\n", mount, live ? "live" : "free");
            return false;
        }
        // The pause bounds the resolution: a measured start can be late by up to about 20 ms plus
        // the time of one status request.
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Takes a copy, so sorting leaves the caller's run order alone. An even count averages the middle
// two: 1, 2, 3, 4 gives 2.5. The vector must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    const int reps = argc > 1 ? std::atoi(argv[1]) : 3;
    // Checked before anything is created; exit code 2 tells this refusal apart from a failed run,
    // which returns 1.
    if (::geteuid() == 0) {
        fmt::print(stderr, "liquidsoap refuses to run as root: run this as an unprivileged user\n");
        return 2;
    }
    // An empty TMPDIR counts as unset.
    const char* tmpdir = std::getenv("TMPDIR");
    std::string base = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/orvek-lqbench-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's writable buffer; base holds the
    // real path only after this call.
    if (!::mkdtemp(base.data()))
        return 1;
    const std::string dir = base;
    (void)files::makeDirs(dir + "/icecast-log");

    const int icePort = freePort();
    (void)files::writeFileInPlace(dir + "/icecast.xml", fmt::format(R"(<icecast>
  <location>bench</location><admin>bench@localhost</admin>
  <limits><sources>20</sources></limits>
  <authentication><source-password>{0}</source-password><admin-user>admin</admin-user><admin-password>{0}</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>{1}</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>1</fileserve>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>{2}/icecast-log</logdir><webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot></security>
</icecast>
)", kSourcePassword, icePort, dir), 0600);
    SpawnOptions quiet;
    quiet.stdoutMode = SpawnOptions::Stream::Null;
    quiet.stderrMode = SpawnOptions::Stream::Null;
    quiet.killOnDestroy = true;
    auto icecast = ChildProcess::spawn({"/usr/bin/icecast2", "-c", dir + "/icecast.xml"}, quiet);
    if (!icecast) {
        fmt::print(stderr, "{}\n", icecast.error().message());
        return 1;
    }
    http::Client client(2s);
    // Waits for Icecast to answer at all, with at most 500 sleeps of 20 ms, about 10 s. Any reply
    // ends the wait, whatever its status.
    for (int i = 0; i < 500 && !client.send({"GET", fmt::format("http://127.0.0.1:{}/status-json.xsl", icePort), {}, std::nullopt}); ++i)
        std::this_thread::sleep_for(20ms);

    config::Config c = config::DefaultConfig();
    c.MediaCacheDir = dir + "/data/media";
    c.LogDir = dir + "/data/logs";
    c.Profiles = {{"Bench", "https://api.example.test", "bench", "key", "live-secret"}};
    c.ActiveProfile = "Bench";
    // The controller is built on this shared object, and generate changes the port through the
    // same pointer.
    auto shared = std::make_shared<config::SharedConfig>(c);
    liquidsoap::Controller controller(shared);

    // Writes the engine script for one mount, with a fresh engine port each time. Both sides go
    // through it before their clock starts, so they run the same kind of script and its generation
    // is not timed.
    auto generate = [&](const std::string& mount) {
        shared->modify([](config::Config& cfg) { cfg.LiquidsoapPort = freePort(); });
        auto r = controller.GenerateConfigWithIcecast(
            "Bench Station", liquidsoap::IcecastConfig{"127.0.0.1", icePort, "source", kSourcePassword, mount});
        if (!r)
            fmt::print(stderr, "bench: {}\n", r.error().message());
        return bool(r);
    };

    std::vector<double> viaController, byHand;
    // Carries success through the chain of steps: once it is false, later steps are
    // short-circuited, the loop ends and the program returns 1 after cleaning up.
    bool ok = true;
    for (int i = 0; ok && i < reps; ++i) {
        // Mount names differ by side and by run, so a mount left from an earlier engine cannot be
        // taken for the new one.
        const std::string m1 = fmt::format("/ctl-{}", i);
        ok = generate(m1);
        auto t0 = steady_clock::now();
        // Start is skipped when generate failed; the clock then stops only once Icecast lists the
        // mount.
        ok = ok && controller.Start() && waitMount(client, icePort, m1, true);
        if (!ok)
            break;
        viaController.push_back(duration<double>(steady_clock::now() - t0).count());
        (void)controller.Stop();
        // Waits for the mount to go before the other side starts, so the last engine's stream is
        // off the server when the next is timed.
        ok = waitMount(client, icePort, m1, false);

        const std::string m2 = fmt::format("/hand-{}", i);
        ok = ok && generate(m2);
        if (!ok)
            break;
        // The clock restarts just before the spawn, so process creation counts here as it does
        // within Start.
        t0 = steady_clock::now();
        auto engine = ChildProcess::spawn({"liquidsoap", controller.configPath()});
        if (!engine) {
            fmt::print(stderr, "bench: {}\n", engine.error().message());
            ok = false;
            break;
        }
        ok = waitMount(client, icePort, m2, true);
        byHand.push_back(duration<double>(steady_clock::now() - t0).count());
        // The figure is already taken, so a hard kill is enough; wait then reaps the child before
        // the mount is checked to be gone.
        engine->signal(SIGKILL);
        (void)engine->wait();
        ok = ok && waitMount(client, icePort, m2, false);
        if (!ok)
            break;

        fmt::print("run {}: Controller::Start -> mount live {:.3f} s, liquidsoap by hand {:.3f} s\n", i + 1,
                   viaController.back(), byHand.back());
        std::fflush(stdout);
    }
    (void)controller.Stop();
    // Icecast keeps its logs in the temporary directory, so it is stopped and reaped before that
    // directory is removed.
    icecast->signal(SIGTERM);
    (void)icecast->wait();
    std::filesystem::remove_all(dir);
    if (!ok)
        return 1;

    const double a = median(viaController), b = median(byHand);
    // A ratio above 1 means the controller is slower: 2.10 s against 2.00 s gives 1.050, just
    // within the goal.
    fmt::print("median over {} runs: controller {:.3f} s, by hand {:.3f} s, ratio {:.3f} (goal <= 1.05)\n", reps, a,
               b, a / b);
    return 0;
}
