// Test audio made with ffmpeg: a sine tone as a file.
#pragma once

#include <optional>
#include <string>

namespace orvek::test {

// Writes a 44.1 kHz stereo sine tone to path (the format follows the extension: .mp3 at 128 kb/s,
// .wav as PCM). False when ffmpeg failed.
bool makeTone(const std::string& path, int frequency, int seconds);

// A 4-second 440 Hz MP3 made in dir, as bytes ("" when ffmpeg failed): a short real track.
std::string toneTrack(const std::string& dir);

// A 44.1 kHz stereo 128 kb/s MP3 of seconds of an ffmpeg source filter graph, e.g.
// "anoisesrc=color=pink:amplitude=0.3" or "sine=frequency=500,volume=-20dB".
bool makeTrack(const std::string& path, const std::string& source, int seconds);

// What ffmpeg's own ebur128 filter reports for a file, after the filters before (e.g.
// "bandpass=f=500:w=20,"): integrated loudness (LUFS) and true peak (dBFS).
struct MeasuredLoudness {
    double integrated = 0;
    double truePeak = 0;
};
std::optional<MeasuredLoudness> ffmpegLoudness(const std::string& path, const std::string& filtersBefore = "");

} // namespace orvek::test
