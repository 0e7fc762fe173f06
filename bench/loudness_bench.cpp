// Loudness measuring speed: a 60-second 128 kb/s MP3 of pink noise measured several times; prints
// how many times real time one core measures (audio seconds over the CPU seconds of the meter and
// its decoder together) and over the wall clock. Goal: at least 50x per core.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/child_process.h"
#include "media/loudness.h"

namespace {

double cpuSeconds()
{
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        ::getrusage(who, &u);
        total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    constexpr int kSeconds = 60, kRuns = 5;
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const std::string path = dir + "/loudness-bench.mp3";
    auto made = orvek::runCombinedOutput({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                          "anoisesrc=color=pink:amplitude=0.5", "-t", std::to_string(kSeconds), "-ac",
                                          "2", "-ar", "44100", "-c:a", "libmp3lame", "-b:a", "128k", path},
                                         std::chrono::seconds(120));
    if (!made || !made->status.success()) {
        std::fprintf(stderr, "ffmpeg could not make the test track\n");
        return 1;
    }
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) {
        auto measured = orvek::media::measureLoudness(path, {});
        if (!measured) {
            std::fprintf(stderr, "%s\n", measured.error().message().c_str());
            return 1;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpuSeconds() - cpu0;
    const double audio = static_cast<double>(kSeconds * kRuns);
    std::printf("[ measured ] loudness of a 128 kb/s MP3: %.0fx real time per core (%.0fx wall clock)\n", audio / cpu,
                audio / wall);
    std::remove(path.c_str());
    return audio / cpu >= 50 ? 0 : 2;
}
