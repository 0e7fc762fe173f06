// M3U writing of a 10,000-entry weighted playlist (1,000 tracks of weight 10): the text alone,
// and GenerateM3U with the existence tests and the file write.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "common/logger.h"
#include "media/m3u.h"
#include "media/playlist.h"

namespace {

namespace fs = std::filesystem;
using orvek::media::Playlist;
using orvek::media::PlaylistTrack;

// The weights add up to 1,000 * 10 = 10,000, the entry count the benchmarks are about. Both
// benchmarks use this list, so their times can be compared.
Playlist weightedPlaylist()
{
    Playlist p{.ID = "bench", .Name = "Bench", .RotationMode = "weighted"};
    for (int i = 0; i < 1000; ++i)
        p.Tracks.push_back(PlaylistTrack{.Weight = 10,
                                         .Filename = "track-" + std::to_string(i) + ".mp3",
                                         .Title = "Title " + std::to_string(i),
                                         .Artist = "Artist",
                                         .Duration = 180});
    return p;
}

void BM_BuildM3U(benchmark::State& state)
{
    Playlist p = weightedPlaylist();
    int entries = 0;
    for (auto _ : state) {
        // The callback gives a constant answer without touching the disk, which leaves only the
        // building of the text in the timing.
        auto m3u = orvek::media::buildM3U(p, "/home/user/.orvek-streamer/media/station",
                                          [](const std::string&) { return false; });
        entries = m3u.entries;
        // Keeps the compiler from dropping the work because its result is otherwise unused.
        benchmark::DoNotOptimize(m3u.text.data());
    }
    // Reported beside the time, so a change in how weights expand shows up as a changed count.
    state.counters["entries"] = entries;
}
BENCHMARK(BM_BuildM3U)->Unit(benchmark::kMillisecond);

// Sets up a temporary home with a file for each track outside the timed loop. HOME is set before
// the manager is constructed, so that what it places under the home directory lands in the
// temporary tree.
void BM_GenerateM3U(benchmark::State& state)
{
    char tmpl[] = "/tmp/orvek-m3u-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string root = tmpl;
    ::setenv("HOME", root.c_str(), 1);
    std::string media = root + "/media";
    fs::create_directories(media);
    Playlist p = weightedPlaylist();
    // One byte is enough here: the files only have to exist under the playlist's names.
    for (const auto& t : p.Tracks)
        std::ofstream(media + "/" + t.Filename) << "x";
    orvek::log::Capture quiet;
    orvek::media::PlaylistManager manager("http://127.0.0.1:1", "t", "station", media);
    for (auto _ : state) {
        auto path = manager.GenerateM3U(p);
        if (!path)
            state.SkipWithError(path.error().message().c_str());
    }
    fs::remove_all(root);
}
BENCHMARK(BM_GenerateM3U)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
