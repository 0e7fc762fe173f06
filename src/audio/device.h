// Audio input devices: what the capture can take from, and where ffmpeg is.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvek::audio {

struct Device {
    std::string ID;      // what the capture program is told to open
    std::string Name;    // what the operator sees
    bool IsDefault = false;
    int SampleRate = 44100;
    int Channels = 2;

    bool operator==(const Device&) const = default;
};

// The ffmpeg next to this executable, else on PATH, else in the usual install folders.
Result<std::string> FindFFmpeg();
// FindFFmpeg's search over given places: the program's folder (when known), a PATH value, and
// fixed paths tried in order.
Result<std::string> findFFmpegIn(const std::optional<std::string>& programDir, std::string_view pathValue,
                                 const std::vector<std::string>& fixedPaths);

// ffmpeg's AVFoundation listing ("-f avfoundation -list_devices true -i ''"): the audio section.
std::vector<Device> parseMacOSDeviceListing(std::string_view output);
// ffmpeg's PulseAudio listing ("-sources pulse"): real inputs first, then monitors of outputs.
// An error when ffmpeg could not reach a sound server.
Result<std::vector<Device>> parseLinuxDeviceListing(std::string_view output);

// A listing run is ended after this long: a hung ffmpeg must not hold up the caller.
inline constexpr std::chrono::seconds kListingTimeout{10};

Result<std::vector<Device>> listMacOSDevices();
Result<std::vector<Device>> listLinuxDevices();

// This platform's input devices; what the desktop code calls.
Result<std::vector<Device>> listDevices();

} // namespace orvek::audio
