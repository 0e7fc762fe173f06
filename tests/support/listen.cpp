#include "support/listen.h"

#include <algorithm>
#include <regex>

#include "common/child_process.h"

namespace orvek::test {

double Heard::longestSilence() const
{
    double longest = 0;
    for (const auto& s : silences)
        longest = std::max(longest, s.duration);
    return longest;
}

double Heard::silentSeconds() const
{
    double total = 0;
    for (const auto& s : silences)
        total += s.duration;
    return total;
}

bool Heard::soundAtTheEnd(double tail) const
{
    for (const auto& s : silences)
        if (s.start + s.duration > seconds - tail)
            return false;
    return true;
}

Heard listen(const std::string& url, std::chrono::seconds length)
{
    Heard heard;
    const std::string t = std::to_string(length.count());
    auto run = runCombinedOutput({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-rw_timeout", "20000000", "-i", url,
                                  "-t", t, "-af", "silencedetect=noise=-50dB:d=0.5", "-f", "null", "-"},
                                 length + std::chrono::seconds(60));
    if (!run)
        return heard;
    heard.output = run->output;
    heard.ok = run->status.success();
    // "silence_start: 12.3", "silence_end: 15.6 | silence_duration: 3.3", "time=00:00:40.00"
    static const std::regex start(R"(silence_start: (-?[0-9.]+))");
    static const std::regex end(R"(silence_end: (-?[0-9.]+) \| silence_duration: ([0-9.]+))");
    static const std::regex time(R"(time=([0-9]+):([0-9]+):([0-9.]+))");
    for (std::sregex_iterator it(heard.output.begin(), heard.output.end(), time), stop; it != stop; ++it)
        heard.seconds = std::stod((*it)[1]) * 3600 + std::stod((*it)[2]) * 60 + std::stod((*it)[3]);
    std::vector<double> starts;
    for (std::sregex_iterator it(heard.output.begin(), heard.output.end(), start), stop; it != stop; ++it)
        starts.push_back(std::stod((*it)[1]));
    size_t i = 0;
    for (std::sregex_iterator it(heard.output.begin(), heard.output.end(), end), stop; it != stop; ++it, ++i)
        heard.silences.push_back({i < starts.size() ? starts[i] : 0, std::stod((*it)[2])});
    if (i < starts.size()) // still silent when the listening ended
        heard.silences.push_back({starts[i], heard.seconds - starts[i]});
    return heard;
}

bool makeSilence(const std::string& path, int seconds)
{
    auto run = runCombinedOutput({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "anullsrc=r=44100:cl=stereo", "-t", std::to_string(seconds), "-b:a", "128k", path},
                                 std::chrono::seconds(60));
    return run && run->status.success();
}

} // namespace orvek::test
