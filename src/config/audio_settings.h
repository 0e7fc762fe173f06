// AudioSettings: audio-settings.json, the desktop side's reader and writer.
#pragma once

#include <string>

#include "common/error.h"

namespace orvek::config {

inline constexpr double kDefaultFadeDuration = 2.0;
// Every automation track is played at this loudness (LUFS); 0 turns that off.
inline constexpr double kDefaultLoudnessTarget = -18.0;

struct AudioSettings {
    std::string DefaultDeviceID;
    std::string DefaultDeviceName;
    double FadeDuration = kDefaultFadeDuration;
    bool AutoStartLive = false;
    double LoudnessTargetLUFS = kDefaultLoudnessTarget;
    // Every live show is kept as an MP3 in RecordingFolder (empty: the music folder's
    // "OrvekStreamer"), one folder per station.
    bool RecordShows = true;
    std::string RecordingFolder;

    bool operator==(const AudioSettings&) const = default;
};

// The data directory's audio-settings.json, or ".orvek-audio-settings.json" (relative to the
// working directory) when the home directory cannot be determined.
std::string getAudioSettingsPath();

// Never fails: a missing file gives the defaults; a malformed one is logged and whatever
// decoded is kept (a key of the wrong type keeps its default).
AudioSettings loadAudioSettings();
Status saveAudioSettings(const AudioSettings& settings);

// The file text: seven keys in order, two-space indentation, numbers in their shortest form.
Result<std::string> encodeAudioSettings(const AudioSettings& settings);

} // namespace orvek::config
