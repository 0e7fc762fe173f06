// A first sync over a shaped line: the development back end's file route with a round trip and a
// total rate, where one connection gets only part of the line (as one TCP flow over that round
// trip does), the pass's wall time with 1 and with 4 transfers as a share of the link's capacity,
// and the bytes fetched twice per cut with a cut every 10 MB.
//   bench_download [files=200] [megabytes=4] [rtt_ms=50] [total_mbit=40] [per_connection_mbit=10]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "common/files.h"
#include "common/http_client.h"
#include "media/media_sync.h"

#ifndef ORVEK_SOURCE_DIR
#error "ORVEK_SOURCE_DIR must name the source tree"
#endif

using namespace orvek;
namespace fs = std::filesystem;

namespace {

// Sends one JSON request and returns the parsed reply. A transport error or a status other than
// 200 ends the process, so callers index the result without checking it. Leaving out the body
// argument sends an empty body, as the GET of the link's figures does.
nlohmann::json call(const std::string& base, const std::string& method, const std::string& path,
                    const nlohmann::json& body = nullptr)
{
    http::Client client(std::chrono::seconds(30));
    http::Request request{method, base + path, {{"Content-Type", "application/json"}}, {}};
    if (!body.is_null())
        request.body = body.dump();
    auto reply = client.send(request);
    if (!reply || reply->status != 200) {
        std::fprintf(stderr, "%s %s failed\n", method.c_str(), path.c_str());
        std::exit(1);
    }
    return nlohmann::json::parse(reply->body);
}

} // namespace

int main(int argc, char** argv)
{
    // A missing argument takes the fallback; text that is not a number becomes 0, as atoi returns.
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    const int files = arg(1, 200), megabytes = arg(2, 4), rtt = arg(3, 50), total = arg(4, 40), perConnection = arg(5, 10);

    const fs::path dir = fs::temp_directory_path() / fmt::format("orvek-download-bench-{}", ::getpid());
    fs::create_directories(dir / "station" / "media");
    // The fixed seed gives the same file contents on every run with the same arguments.
    std::mt19937 rng(7);
    std::string bytes(static_cast<size_t>(megabytes) << 20, '\0');
    for (int i = 0; i < files; ++i) {
        // The one buffer is refilled for each track, so the files differ in content while memory
        // stays at one file's size.
        for (char& c : bytes)
            c = static_cast<char>(rng());
        (void)files::writeFileInPlace((dir / "station" / "media" / fmt::format("track{:03}.mp3", i)).string(), bytes, 0644);
    }
    (void)files::writeFileInPlace((dir / "station" / "station.json").string(),
                                  R"({"station_id":"bench","api_key":"k","api_secret":"s","media_dir":"media"})", 0644);

    // stdout is piped because the server's first line carries its address, which is read below.
    SpawnOptions quiet;
    quiet.stdoutMode = SpawnOptions::Stream::Pipe;
    quiet.stderrMode = SpawnOptions::Stream::Null;
    quiet.killOnDestroy = true;
    auto server = ChildProcess::spawn({"node", ORVEK_SOURCE_DIR "/devstation/server.js", "--station",
                                       (dir / "station" / "station.json").string(), "--quiet", "--exit-with-parent"},
                                      quiet);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().message().c_str());
        return 1;
    }
    std::string line;
    char c;
    // Reading a byte at a time stops exactly at the newline; end of file ends the loop too.
    while (::read(server->stdoutFd(), &c, 1) == 1 && c != '\n')
        line += c;
    // The address is the last word of the line. Without a space, rfind gives npos, and npos + 1
    // wraps to 0, so the whole line is taken.
    const std::string base = line.substr(line.rfind(' ') + 1);
    const std::string token = call(base, "POST", "/api/agents/auth", {{"apiKey", "k"}, {"apiSecret", "s"}})["data"]["token"];

    // With the default 40 Mbit/s this is 5,000,000 bytes a second.
    const double capacity = total * 1e6 / 8; // bytes a second
    // The defaults give 200 * 4,194,304 = 838,860,800 bytes, about 168 s at full capacity. One
    // connection held to 10 Mbit/s can reach at most 0.25 of it.
    const double allBytes = static_cast<double>(files) * static_cast<double>(megabytes << 20);
    std::printf("%d files of %d MiB, round trip %d ms, %d Mbit/s in all, %d Mbit/s a connection\n", files, megabytes,
                rtt, total, perConnection);
    // Runs one sync into a home directory named after both parameters, such as home-4-10, so the
    // three passes do not share one. HOME is set before the service is constructed.
    auto pass = [&](int parallel, int cutEveryMB) {
        const fs::path home = dir / fmt::format("home-{}-{}", parallel, cutEveryMB);
        setenv("HOME", home.c_str(), 1);
        // The link is shaped anew before each pass: 40 Mbit/s is sent as 40,000 kbps, and a cut
        // every 10 MB as 10 << 20 = 10,485,760 bytes. Zero stands for no cuts.
        call(base, "POST", "/dev/link",
             {{"delay_ms", rtt}, {"total_rate_kbps", total * 1000}, {"rate_kbps", perConnection * 1000},
              {"cut_every_bytes", cutEveryMB << 20}});
        media::SyncService::Options options;
        options.downloadParallel = parallel;
        media::SyncService sync(base, token, "bench", options);
        fs::create_directories(sync.GetMediaDir());
        const auto began = std::chrono::steady_clock::now();
        // A failed pass is reported on stderr, but its figures are still printed, so look there
        // before using them.
        if (!sync.Sync())
            std::fprintf(stderr, "the pass failed\n");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const auto stats = call(base, "GET", "/dev/link");
        const double sent = stats["bytes_sent"].get<double>();
        // The share is the payload over what the line could carry in that time: 838,860,800 bytes
        // in 200 s at 5,000,000 bytes a second prints 0.84.
        std::printf("%d transfer%s%s: %.1f s, %.2f of the link's capacity", parallel, parallel == 1 ? "" : "s",
                    cutEveryMB ? fmt::format(", a cut every {} MB", cutEveryMB).c_str() : "", seconds,
                    allBytes / (capacity * seconds));
        // Bytes sent beyond the payload count as fetched twice: 1,600,000 extra over 80 cuts gives
        // 20,000 per cut. The max keeps the division defined when no cut happened.
        if (cutEveryMB)
            std::printf(", %d cuts, %.0f bytes fetched twice per cut", stats["cuts"].get<int>(),
                        (sent - allBytes) / std::max(1, stats["cuts"].get<int>()));
        std::printf("\n");
        std::fflush(stdout);
    };
    pass(1, 0);
    pass(4, 0);
    pass(4, 10);
    fs::remove_all(dir);
    return 0;
}
