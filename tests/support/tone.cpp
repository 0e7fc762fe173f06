#include "support/tone.h"

#include "common/child_process.h"
#include "common/files.h"

namespace orvek::test {

bool makeTone(const std::string& path, int frequency, int seconds)
{
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                  "-i", "sine=frequency=" + std::to_string(frequency) + ":duration=" + std::to_string(seconds),
                                  "-ac", "2", "-ar", "44100"};
    if (path.ends_with(".mp3"))
        argv.insert(argv.end(), {"-b:a", "128k"});
    argv.push_back(path);
    auto run = runCombinedOutput(argv, std::chrono::seconds(60));
    return run && run->status.success();
}

std::string toneTrack(const std::string& dir)
{
    const std::string path = dir + "/tone.mp3";
    if (!makeTone(path, 440, 4))
        return "";
    return files::readFile(path).value_or("");
}

} // namespace orvek::test
