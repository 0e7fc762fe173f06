// Test audio made with ffmpeg: a sine tone as a file.
#pragma once

#include <string>

namespace orvek::test {

// Writes a 44.1 kHz stereo sine tone to path (the format follows the extension: .mp3 at 128 kb/s,
// .wav as PCM). False when ffmpeg failed.
bool makeTone(const std::string& path, int frequency, int seconds);

// A 4-second 440 Hz MP3 made in dir, as bytes ("" when ffmpeg failed): a short real track.
std::string toneTrack(const std::string& dir);

} // namespace orvek::test
