/*
 * Makes test audio and measures it by running ffmpeg as a child process with a time limit. Two
 * functions turn a generated source into a file, one returns such a file as bytes, and one reads
 * loudness figures back from the text that ffmpeg prints.
 */
#include "support/tone.h"

#include "common/child_process.h"
#include "common/files.h"

namespace orvek::test {

bool makeTone(const std::string& path, int frequency, int seconds)
{
    // -y overwrites an existing file without asking, and -nostdin keeps ffmpeg from reading the
    // test's standard input.
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                  "-i", "sine=frequency=" + std::to_string(frequency) + ":duration=" + std::to_string(seconds),
                                  "-ac", "2", "-ar", "44100"};
    if (path.ends_with(".mp3"))
        argv.insert(argv.end(), {"-b:a", "128k"});
    argv.push_back(path);
    auto run = runCombinedOutput(argv, std::chrono::seconds(60));
    return run && run->status.success();
}

bool makeTrack(const std::string& path, const std::string& source, int seconds)
{
    auto run = runCombinedOutput({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  source, "-t", std::to_string(seconds), "-ac", "2", "-ar", "44100", "-c:a", "libmp3lame",
                                  "-b:a", "128k", path},
                                 std::chrono::seconds(60));
    return run && run->status.success();
}

std::optional<MeasuredLoudness> ffmpegLoudness(const std::string& path, const std::string& filtersBefore)
{
    // The null output decodes the file without writing one. filtersBefore stands directly in front
    // of ebur128, so it has to end with a comma unless it is empty.
    auto run = runCombinedOutput({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", path, "-af",
                                  filtersBefore + "ebur128=peak=true", "-f", "null", "-"},
                                 std::chrono::seconds(120));
    if (!run || !run->status.success())
        return std::nullopt;
    // The summary comes last: "I:         -14.2 LUFS" ... "Peak:        -0.5 dBFS".
    const std::string& out = run->output;
    const size_t summary = out.rfind("Summary:");
    if (summary == std::string::npos)
        return std::nullopt;
    auto value = [&](const std::string& key) -> std::optional<double> {
        // Starts at the summary, because running figures logged before it can hold the same keys.
        // The search minds the case, so "Peak:" passes over the heading "True peak:".
        const size_t at = out.find(key, summary);
        if (at == std::string::npos)
            return std::nullopt;
        try {
            // stod skips the padding and stops at the unit: "         -14.2 LUFS" gives -14.2. It
            // throws when no number follows, which then counts as a missing value.
            return std::stod(out.substr(at + key.size()));
        } catch (...) {
            return std::nullopt;
        }
    };
    auto integrated = value("I:");
    auto peak = value("Peak:");
    if (!integrated || !peak)
        return std::nullopt;
    return MeasuredLoudness{*integrated, *peak};
}

std::string toneTrack(const std::string& dir)
{
    const std::string path = dir + "/tone.mp3";
    if (!makeTone(path, 440, 4))
        return "";
    return files::readFile(path).value_or("");
}

} // namespace orvek::test
