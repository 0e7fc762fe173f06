// The agent's own read-only view of audio-settings.json: it only needs the fade length.
#pragma once

#include <optional>
#include <string>

namespace orvek::agent {

struct AudioSettings {
    std::string DefaultDeviceID;
    std::string DefaultDeviceName;
    double FadeDuration = 0;
    double LoudnessTargetLUFS = -18.0; // 0: off
};

// Nothing when the home directory is unknown, the file cannot be read, or it does not decode
// (the last is logged). Never writes the file.
std::optional<AudioSettings> loadAudioSettings();

// The loudness every track is played at (LUFS), or 0 when that is off: the setting, -18 when it
// is absent; a value that is not a negative number turns it off.
double loudnessTarget(const std::optional<AudioSettings>& settings);

} // namespace orvek::agent
