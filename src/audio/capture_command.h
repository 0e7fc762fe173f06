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

struct CaptureCommand {
    std::string Program;             // a path, or a name looked up in PATH
    std::vector<std::string> Args;
    bool UsesGStreamer = false;
    std::vector<std::string> LoggedArgs;  // Args with the harbor password masked
};

inline constexpr std::string_view kPasswordMask = "********";

// A password as it goes into an icecast:// address: percent-encoded, which ffmpeg decodes, so
// "@", "/", "%" and the like reach the harbor unchanged.
std::string escapeUserInfo(std::string_view text);

// The "[a b c]" form of the logged arguments.
std::string loggedArguments(const CaptureCommand& command);

// macOS: AVFoundation input ":<ID>"; GStreamer's osxaudiosrc takes the system default input.
CaptureCommand ffmpegMacOSCommand(const std::string& ffmpeg, const Device& device, const HarborAddress& harbor,
                                  std::string_view password);
CaptureCommand gstreamerMacOSCommand(const HarborAddress& harbor, std::string_view password);

// Linux: a PulseAudio source by name, for both programs.
CaptureCommand ffmpegLinuxCommand(const std::string& ffmpeg, const Device& device, const HarborAddress& harbor,
                                  std::string_view password);
CaptureCommand gstreamerLinuxCommand(const Device& device, const HarborAddress& harbor, std::string_view password);

// This platform's command for the device: GStreamer when it is available and can name the
// device, else ffmpeg (found by FindFFmpeg, whose error is returned unchanged).
Result<CaptureCommand> captureCommand(const Device& device, const HarborAddress& harbor, std::string_view password,
                                      bool gstreamerAvailable);

} // namespace orvek::audio
