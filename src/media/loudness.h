// Loudness: each verified track measured once (integrated loudness and true peak, ITU-R BS.1770
// as EBU R 128 uses it), kept by checksum, and turned into the gain the engine applies so that
// every track plays at the same loudness.
//
// The record is kept at <data dir>/loudness/<station>.json, replaced atomically:
//   {"version": 1, "station_id": "...",
//    "tracks": {"<sha256>": {"integrated_lufs": -14.21, "true_peak_dbtp": -0.35}
//               | {"error": "why it could not be measured"}}}
// A track whose checksum changes is measured again; one that left the station's list leaves the
// record with it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace orvek::media {

// Peaks are kept at or below this after the gain (dBTP).
inline constexpr double kLoudnessPeakCeiling = -1.0;
// The target when the setting is absent (LUFS); 0 turns loudness off.
inline constexpr double kDefaultLoudnessTarget = -18.0;

struct Loudness {
    double integratedLUFS = 0; // -inf: silence throughout
    double truePeakDBTP = 0;   // -inf: silence throughout
    bool operator==(const Loudness&) const = default;
};

// Decodes path with the ffmpeg program (a 48 kHz stereo float stream) and measures it. Stopping
// ends the decoder at once and gives the error "measurement cancelled".
Result<Loudness> measureLoudness(const std::string& path, std::stop_token stop, const std::string& ffmpeg = "ffmpeg");

// target − integrated, lowered so that the true peak stays at kLoudnessPeakCeiling; nothing for
// a silent track (it plays at unity).
std::optional<double> gainFor(const Loudness& loudness, double target);

class LoudnessRecord {
public:
    static constexpr int kVersion = 1;

    // A missing file gives an empty record silently; an unreadable, corrupt, foreign-version or
    // other station's one gives an empty record and one warning line.
    static LoudnessRecord load(const std::string& path, const std::string& stationID);

    bool has(const std::string& checksum) const { return m_tracks.contains(checksum); }
    // The measurement, or nothing (not measured, or it could not be).
    std::optional<Loudness> get(const std::string& checksum) const;
    void set(const std::string& checksum, const Loudness& loudness);
    void setFailed(const std::string& checksum, const std::string& why);
    void keepOnly(const std::set<std::string>& checksums);

    // Writes the record atomically, unless the file already holds it.
    Status save() const;

private:
    struct Entry {
        std::optional<Loudness> loudness;
        std::string error;
    };
    std::string m_path;
    std::string m_stationID;
    std::map<std::string, Entry> m_tracks;
};

// <data dir>/loudness/<station>.json
std::string loudnessRecordPath(const std::string& stationID);

// The gain of each measured track of the station's media folder, by file name: what the
// engine's playlist carries.
std::map<std::string, double> loudnessGains(const std::string& stationID, double target);

struct MeasureOptions {
    std::string ffmpeg = "ffmpeg";
    // Called before each track's measurement (done so far, of total) and once at the end.
    std::function<void(int done, int total)> progress;
};

// Measures every verified track of the station's folder that the record lacks, one at a time,
// each decoded at low CPU and I/O priority on a thread of its own (the calling thread keeps its
// priority; the callbacks run on it), saving the record as it goes. Returns how many tracks were measured
// (failures included); stops between reads when stop is requested.
int measureLibrary(const std::string& stationID, const std::string& mediaDir, std::stop_token stop,
                   const MeasureOptions& options = {});

} // namespace orvek::media
