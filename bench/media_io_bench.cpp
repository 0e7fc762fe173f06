// Media I/O benchmark: downloading and hashing one large file against curl and openssl on the
// same machine and run, then a steady-state pass over 5,000 current tracks of 1 MiB (with the
// verification record, and without it: the full re-hash). Prints figures and
// ratios; not a test (nothing here passes or fails).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/logger.h"
#include "common/text.h"
#include "media/media_sync.h"
#include "media/track.h"
#include "media/verified.h"

// Handed to posix_spawnp so that children inherit this process's environment, including the HOME
// that main sets.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using orvek::media::SyncService;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Returns the wall time of one call. Whatever the callable produces has to leave through its
// captures, as the hashing rounds do with out and ok.
template <class F>
double timeIt(F&& f)
{
    auto start = Clock::now();
    f();
    return seconds(Clock::now() - start);
}

[[noreturn]] void die(const std::string& message)
{
    std::printf("bench_media_io: %s\n", message.c_str()); // stderr carries the service's log lines
    std::exit(1);
}

// Runs argv; returns its stdout when capture is set. stdout otherwise goes to /dev/null.
struct Child {
    // Whoever spawns the child must reap it with wait below; its CPU time enters RUSAGE_CHILDREN
    // only then.
    pid_t pid = -1;
    // Read end of the child's stdout, owned and closed by the caller; it stays -1 without capture.
    int out = -1;
};

// Starts a program found through PATH and returns without waiting for it. A failed start ends the
// benchmark, so the returned pid is valid.
Child spawn(const std::vector<std::string>& args, bool capture)
{
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the spawn call; the cast only
    // satisfies the C signature.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (capture) {
        if (::pipe(fds) != 0)
            die("pipe failed");
        // File actions run in the child in the order added: the write end is first copied onto
        // stdout, then both original descriptors are closed.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    Child child;
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        die("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end. While it stayed open, the read loop in run
    // would never see end of file.
    if (capture) {
        ::close(fds[1]);
        child.out = fds[0];
    }
    return child;
}

// Reads byte by byte, so nothing after the newline is consumed. main uses it for the port the file
// server prints.
std::string readLine(int fd)
{
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// Returns the exit code, or -1 when the child was ended by a signal.
int wait(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads until end of file before waiting. The other order could hang: a child whose output fills
// the pipe blocks in write and never exits. A non-zero exit code ends the benchmark.
std::string run(const std::vector<std::string>& args)
{
    Child c = spawn(args, true);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c.out, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(c.out);
    if (wait(c.pid) != 0)
        die(args[0] + " failed");
    return out;
}

// Fills one block with random words and writes it over and over, changing only its first word,
// which is far cheaper than generating 1 GiB afresh. The same seed and size give the same file.
void writeRandomFile(const std::string& path, size_t bytes, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> block(1 << 17); // 1 MiB
    for (auto& w : block)
        w = rng();
    std::ofstream out(path, std::ios::binary);
    for (size_t done = 0; done < bytes;) {
        block[0] = rng(); // every block differs
        // The last block is cut to what is left: 2.5 MiB is written as 1 MiB, 1 MiB and 512 KiB.
        size_t n = std::min(bytes - done, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    // A stream error sticks, so one test after the loop covers the writes before it.
    if (!out)
        die("cannot write " + path);
}

// User plus system time. RUSAGE_CHILDREN counts only children already waited for, so take the
// second reading after run has returned.
double cpuSeconds(int who)
{
    rusage ru {};
    ::getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Linux gives ru_maxrss in KiB. It is a high-water mark that never falls, so the moment of reading
// decides which phases it covers.
long peakRssKiB()
{
    rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Sorts its own copy and takes the middle: 3, 1, 2 gives 2. An even count gives the upper of the
// middle two, and the vector must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A minimal back end: the track list and download addresses of one station.
class ApiServer {
public:
    // The list is serialised once, so a request costs a copy and not a fresh dump of 5,000 tracks.
    // Routes are registered and the port is bound before the thread starts, and the constructor
    // returns only when the server is running, so url can be used at once.
    ApiServer(std::string station, nlohmann::json tracks, std::string fileBase)
        : m_station(std::move(station)), m_tracks(std::move(tracks)), m_fileBase(std::move(fileBase))
    {
        m_body = nlohmann::json{{"data", m_tracks}}.dump();
        m_server.Get("/api/tracks/" + m_station, [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(m_body, "application/json");
        });
        m_server.Get("/api/tracks/" + m_station + R"(/([^/]+)/download)",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         // The id from the path is appended to the file base as it stands, so an
                         // id has to be the file's name on the file server, as big.bin is.
                         std::string id = req.matches[1];
                         res.set_content(nlohmann::json{{"data", {{"url", m_fileBase + id}}}}.dump(),
                                         "application/json");
                     });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop makes listen_after_bind return, and only then can join finish. Destroying the thread
    // object unjoined would terminate the process.
    ~ApiServer()
    {
        m_server.stop();
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    std::string m_station;
    nlohmann::json m_tracks;
    std::string m_fileBase;
    std::string m_body;
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

// Serves the folder given as its argument on a port the kernel picks, and prints that port as its
// first line. The flush matters: stdout is a pipe here, and the parent blocks until the line
// arrives.
const char* kFileServer = R"(
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=sys.argv[1]))
print(server.server_address[1], flush=True)
server.serve_forever()
)";

} // namespace

int main(int argc, char** argv)
{
    size_t sizeMiB = 1024;
    int steadyTracks = 5000;
    size_t steadyKiB = 1024;
    // Looks at neighbouring pairs, so an option without a value after it is ignored, as are
    // unknown words.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--size-mib") == 0)
            sizeMiB = std::strtoul(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--steady-tracks") == 0)
            steadyTracks = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--steady-kib") == 0)
            steadyKiB = std::strtoul(argv[i + 1], nullptr, 10);
    // The default 1024 MiB becomes 1,073,741,824 bytes.
    const size_t bytes = sizeMiB << 20;
    const double mib = static_cast<double>(sizeMiB);

    char tmpl[] = "/tmp/orvek-bench-XXXXXX";
    if (!::mkdtemp(tmpl))
        die("mkdtemp failed");
    const std::string root = tmpl;
    const std::string home = root + "/home";
    const std::string src = root + "/src";
    fs::create_directories(home);
    fs::create_directories(src);
    ::setenv("HOME", home.c_str(), 1);
    orvek::log::Capture quiet; // keep the figures readable: log lines stay in memory
    (void)quiet;

    std::printf("== media I/O benchmark (%zu MiB file, folder %s)\n", sizeMiB, root.c_str());
    const std::string big = src + "/big.bin";
    writeRandomFile(big, bytes, 42);

    // Hashing: openssl dgst vs verifyChecksum, both from the page cache; best of 3.
    std::string hex;
    std::vector<double> opensslTimes, ourHashTimes;
    for (int round = 0; round < 3; ++round) {
        std::string out;
        opensslTimes.push_back(timeIt([&] { out = run({"openssl", "dgst", "-sha256", big}); }));
        // openssl prints the file name, then "= " and the digest. Searching from the right keeps a
        // path with the same characters from confusing it; SHA-256 is 32 bytes, hence 64 hex
        // digits.
        hex = out.substr(out.rfind("= ") + 2, 64);
        bool ok = false;
        ourHashTimes.push_back(timeIt([&] { ok = SyncService::verifyChecksum(big, hex); }));
        if (!ok)
            die("verifyChecksum disagrees with openssl");
    }
    // Other load on the machine only adds time, so the fastest round is nearest to the real cost.
    double tOpenssl = *std::min_element(opensslTimes.begin(), opensslTimes.end());
    double tHash = *std::min_element(ourHashTimes.begin(), ourHashTimes.end());

    // Download: curl -s -o vs one sync pass of one track, from the same file server, taking
    // turns; best of 5 (the machine may be shared).
    Child fileServer = spawn({"python3", "-u", "-c", kFileServer, src}, true);
    // Blocks until the file server has bound its port, so no separate wait for its start is
    // needed.
    const std::string port = readLine(fileServer.out);
    const std::string fileBase = "http://127.0.0.1:" + port + "/";
    // The digest from openssl serves as the expected checksum of the one track.
    nlohmann::json one = nlohmann::json::array({{{"id", "big.bin"}, {"filename", "big.bin"}, {"checksum", hex}}});
    std::vector<double> curlTimes, syncTimes;
    // Starts above any real reading, so the first round replaces it.
    double curlCpu = 1e9, syncCpu = 1e9; // client CPU seconds (user + system), best round
    {
        // The scope ends the service and then the API server before the file server is stopped.
        ApiServer api("bench", one, fileBase);
        SyncService svc(api.url(), "bench-token", "bench");
        fs::create_directories(svc.GetMediaDir());
        const std::string target = svc.GetMediaDir() + "/big.bin";
        const std::string curlOut = root + "/curl.out";
        for (int round = 0; round < 5; ++round) {
            // curl is a child process while the sync pass runs inside this one, hence the two
            // different counters. The in-process API server's CPU falls on the sync side.
            double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
            curlTimes.push_back(timeIt([&] { run({"curl", "-s", "-o", curlOut, fileBase + "big.bin"}); }));
            curlCpu = std::min(curlCpu, cpuSeconds(RUSAGE_CHILDREN) - cpu0);
            fs::remove(curlOut);
            // Without this the next pass would find the track current and download nothing. In the
            // first round there is no such file, and remove just returns false.
            fs::remove(target);
            cpu0 = cpuSeconds(RUSAGE_SELF);
            syncTimes.push_back(timeIt([&] {
                if (!svc.Sync())
                    die("sync pass failed");
            }));
            syncCpu = std::min(syncCpu, cpuSeconds(RUSAGE_SELF) - cpu0);
            if (fs::file_size(target) != bytes)
                die("downloaded file has the wrong size");
        }
        fs::remove(target);
    }
    ::kill(fileServer.pid, SIGTERM);
    ::close(fileServer.out);
    // Reaps the server; the status is ignored, since SIGTERM makes it -1.
    wait(fileServer.pid);
    fs::remove(big);
    double tCurl = *std::min_element(curlTimes.begin(), curlTimes.end());
    double tSync = *std::min_element(syncTimes.begin(), syncTimes.end());
    // Read before the steady-state phase, whose track list and buffers would otherwise raise the
    // peak.
    long rss = peakRssKiB();

    std::printf("download  curl -s -o      %7.0f MiB/s  (%.2f s)\n", mib / tCurl, tCurl);
    // The ratio is curl's time over ours, so higher is better: 1.00 s against 1.10 s gives 0.91
    // and meets the goal.
    std::printf("download  sync pass       %7.0f MiB/s  (%.2f s)   ratio %.2f (goal >= 0.9)\n", mib / tSync,
                tSync, tCurl / tSync);
    std::printf("download  client CPU: curl %.2f s, sync pass %.2f s (hashing included); the file server "
                "runs beside both on the same cores\n", curlCpu, syncCpu);
    std::printf("hash      openssl dgst    %7.0f MiB/s  (%.2f s)\n", mib / tOpenssl, tOpenssl);
    std::printf("hash      verifyChecksum  %7.0f MiB/s  (%.2f s)   ratio %.2f (goal >= 0.9)\n", mib / tHash, tHash,
                tOpenssl / tHash);
    std::printf("peak RSS  %.1f MiB (goal < 64 MiB)\n", static_cast<double>(rss) / 1024.0);

    // Steady state: every track current.
    const int kTracks = steadyTracks;
    const size_t kTrackBytes = steadyKiB << 10;
    nlohmann::json list = nlohmann::json::array();
    // Path and digest of each track, kept for the pure hashing measurement below.
    std::vector<std::pair<std::string, std::string>> files;
    {
        // Constructed only to learn the station's media folder; no pass is run on it.
        SyncService probe("http://127.0.0.1:1", "t", "steady");
        const std::string dir = probe.GetMediaDir();
        fs::create_directories(dir);
        std::mt19937_64 rng(7);
        std::string content(kTrackBytes, '\0');
        for (int i = 0; i < kTracks; ++i) {
            for (auto& ch : content)
                ch = static_cast<char>(rng());
            std::string name = "track-" + std::to_string(i) + ".mp3";
            std::ofstream(dir + "/" + name, std::ios::binary) << content;
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            // Hashes the content still in memory, so set-up does not read the files back. size
            // comes back as 32 for SHA-256.
            EVP_Digest(content.data(), content.size(), digest, &size, EVP_sha256(), nullptr);
            std::string sum = orvek::text::hexDigest(digest, size);
            files.emplace_back(dir + "/" + name, sum);
            list.push_back({{"id", "t" + std::to_string(i)},
                            {"filename", "track-" + std::to_string(i) + ".mp3"},
                            {"file_size_bytes", kTrackBytes},
                            {"checksum", sum},
                            {"title", "Title " + std::to_string(i)},
                            {"artist", "Artist"},
                            {"duration_seconds", 180}});
        }
    }
    {
        // The download base points at port 1, where this program runs no server: the passes are
        // meant to find the tracks current and fetch none.
        ApiServer api("steady", list, "http://127.0.0.1:1/");
        SyncService svc(api.url(), "bench-token", "steady");
        const std::string record = orvek::media::verificationRecordPath("steady");
        std::vector<double> passTimes, fullTimes, listTimes, hashTimes;
        // Order matters within a round: the record is removed, the first pass hashes the files and
        // writes it, and the second pass then measures the case with a record.
        for (int round = 0; round < 3; ++round) {
            // Without the verification record every file is hashed (the pass writes it anew).
            fs::remove(record);
            fullTimes.push_back(timeIt([&] {
                if (!svc.Sync())
                    die("steady-state pass failed");
            }));
            passTimes.push_back(timeIt([&] {
                if (!svc.Sync())
                    die("steady-state pass failed");
            }));
            // Fetches and decodes the list alone, so that this share can be taken out of the full
            // pass.
            listTimes.push_back(timeIt([&] {
                orvek::http::Client client(std::chrono::seconds(30));
                orvek::http::Request request;
                request.url = api.url() + "/api/tracks/steady";
                auto reply = client.send(request);
                if (!reply || !orvek::media::decodeTrackList(reply->body))
                    die("list fetch failed");
            }));
            // Hashes the same files one after another without the sync service's other work; this
            // is the hashing share of the full pass.
            hashTimes.push_back(timeIt([&] {
                for (const auto& [path, sum] : files)
                    if (!SyncService::verifyChecksum(path, sum))
                        die("steady-state file not current");
            }));
        }
        // Searches the captured log, since Sync's own result does not tell whether anything was
        // downloaded.
        if (!quiet.contains("✓ All tracks up to date"))
            die("steady-state pass downloaded something");
        double pass = median(passTimes), full = median(fullTimes), lst = median(listTimes), hash = median(hashTimes);
        // The rest is what remains of the full pass: 3,000 ms less 20 ms of list and 2,900 ms of
        // hashing leaves 80 ms. The medians are taken separately, so noise can push a small rest
        // below zero.
        std::printf("steady    %d current tracks of %zu KiB, full re-hash (no record): pass %.1f ms = list "
                    "fetch+decode %.1f ms + hashing %.1f ms + rest %.1f ms\n",
                    kTracks, kTrackBytes >> 10, full * 1e3, lst * 1e3, hash * 1e3, (full - lst - hash) * 1e3);
        // Scaled to 1,000 tracks so that runs with another --steady-tracks compare: 50 ms over
        // 5,000 tracks prints 10.0 ms.
        std::printf("steady    with the verification record: pass %.1f ms (%.1f ms per 1,000 tracks), "
                    "ratio %.3f of the full re-hash (goal <= 0.05)\n",
                    pass * 1e3, pass * 1e3 * 1000.0 / kTracks, pass / full);
    }

    fs::remove_all(root);
    return 0;
}
