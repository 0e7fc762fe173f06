// The agent's own read-only view of audio-settings.json: it only needs the fade length.
#pragma once

#include <optional>
#include <string>

namespace orvek::agent {

struct AudioSettings {
    std::string DefaultDeviceID;
    std::string DefaultDeviceName;
    double FadeDuration = 0;
};

// Nothing when the home directory is unknown, the file cannot be read, or it does not decode
// (the last is logged). Never writes the file.
std::optional<AudioSettings> loadAudioSettings();

} // namespace orvek::agent
