// macOS: AVFoundation inputs.
#include "audio/capture_command.h"
#include "audio/device.h"
#include "audio/platform.h"

#include <cstdint>
#include <vector>

#include <mach-o/dyld.h>

#include "common/files.h"

namespace orvek::audio {

Result<std::vector<Device>> listDevices()
{
    return listMacOSDevices();
}

Result<CaptureCommand> captureCommand(const Device& device, bool gstreamerAvailable)
{
    // osxaudiosrc cannot be told an AVFoundation index: GStreamer only for the default input.
    if (gstreamerAvailable && device.IsDefault)
        return gstreamerMacOSCommand();
    auto ffmpeg = FindFFmpeg();
    if (!ffmpeg)
        return std::unexpected(ffmpeg.error());
    return ffmpegMacOSCommand(*ffmpeg, device);
}

namespace platform {

std::optional<std::string> executableDir()
{
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0)
        return std::nullopt;
    return files::parentDir(std::string(buffer.data()));
}

} // namespace platform
} // namespace orvek::audio
