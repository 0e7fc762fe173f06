// Linux: PulseAudio sources (also served by PipeWire's pulse server).
#include "audio/capture_command.h"
#include "audio/device.h"
#include "audio/platform.h"

#include <climits>

#include <unistd.h>

#include "common/files.h"

namespace orvek::audio {

Result<std::vector<Device>> listDevices()
{
    return listLinuxDevices();
}

// With GStreamer available every device goes to it; FFmpeg is looked for only otherwise, so its
// absence is an error only then.
Result<CaptureCommand> captureCommand(const Device& device, bool gstreamerAvailable)
{
    if (gstreamerAvailable)
        return gstreamerLinuxCommand(device);
    auto ffmpeg = FindFFmpeg();
    if (!ffmpeg)
        return std::unexpected(ffmpeg.error());
    return ffmpegLinuxCommand(*ffmpeg, device);
}

namespace platform {

std::optional<std::string> executableDir()
{
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the returned count n must bound the string built
    // below.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // A failure's -1 must stop here: cast to size_t it would become a huge length.
    if (n <= 0)
        return std::nullopt;
    return files::parentDir(std::string(buffer, static_cast<size_t>(n)));
}

} // namespace platform
} // namespace orvek::audio
