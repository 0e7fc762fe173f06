// AudioSettings: audio-settings.json, the desktop side's reader and writer.
#pragma once

#include <optional>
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

// The data folder's audio-settings.json (see DataLayout).
std::string getAudioSettingsPath();

// What the file holds, read once for both of its readers.
struct AudioSettingsFile {
    AudioSettings settings;        // the file's values over the defaults
    bool found = false;            // the file was there and could be read
    std::optional<Error> problem;  // the first key (or the text) that did not decode
    // The same for the keys the engine is started with (devices, fade, loudness).
    std::optional<Error> engineProblem;
    bool fadeGiven = false;        // the file names a fade of its own
};
AudioSettingsFile readAudioSettings();

// The settings window's reading. Never fails: a missing file gives the defaults; a malformed one
// is logged and whatever decoded is kept (a key of the wrong type keeps its default).
AudioSettings loadAudioSettings();

// What the agent takes at each start. The engine keeps its own default fade unless the file
// decoded whole and gives one above 0; an undecodable file is a warning and gives the defaults.
struct EngineAudioSettings {
    std::optional<double> fade;
    double loudnessTarget = kDefaultLoudnessTarget; // LUFS; 0: off
};
EngineAudioSettings engineAudioSettings();
Status saveAudioSettings(const AudioSettings& settings);

// The file text: seven keys in order, two-space indentation, numbers in their shortest form.
Result<std::string> encodeAudioSettings(const AudioSettings& settings);

} // namespace orvek::config
