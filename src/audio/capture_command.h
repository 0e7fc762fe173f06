// The capture programs' command lines: ffmpeg or gst-launch-1.0, per platform backend.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "audio/device.h"
#include "common/error.h"

namespace orvek::audio {

inline constexpr std::string_view kDefaultHarborURL = "http://localhost:8001/live";

// Where the engine's live input listens, taken from an address such as
// http://localhost:8001/live. A missing port is 8001, a missing mount "/live".
struct HarborAddress {
    std::string Host = "localhost";
    int Port = 8001;
    std::string Mount = "/live";

    bool operator==(const HarborAddress&) const = default;
};

Result<HarborAddress> parseHarborURL(std::string_view url);
// http://localhost:<port>/live for the configured harbor port (0 means the default 8001).
std::string harborURLForPort(int port);

// A capture program: it encodes the device to MP3 on its standard output, which the capture
// service sends to the engine's live input. Its arguments carry no address and no password.
struct CaptureCommand {
    std::string Program;             // a path, or a name looked up in PATH
    std::vector<std::string> Args;
    bool UsesGStreamer = false;
};

// The "[a b c]" form of the arguments.
std::string loggedArguments(const CaptureCommand& command);

// macOS: AVFoundation input ":<ID>"; GStreamer's osxaudiosrc takes the system default input.
CaptureCommand ffmpegMacOSCommand(const std::string& ffmpeg, const Device& device);
CaptureCommand gstreamerMacOSCommand();

// Linux: a PulseAudio source by name, for both programs.
CaptureCommand ffmpegLinuxCommand(const std::string& ffmpeg, const Device& device);
CaptureCommand gstreamerLinuxCommand(const Device& device);

// This platform's command for the device: GStreamer when it is available and can name the
// device, else ffmpeg (found by FindFFmpeg, whose error is returned unchanged).
Result<CaptureCommand> captureCommand(const Device& device, bool gstreamerAvailable);

} // namespace orvek::audio
