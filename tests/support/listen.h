// What a listener hears: a stream (or file) decoded by ffmpeg and its silences measured.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvek::test {

struct Silence {
    double start = 0;    // seconds into the listening
    double duration = 0; // seconds; up to the end when it had not ended
};

struct Heard {
    bool ok = false;        // ffmpeg read the stream
    double seconds = 0;     // how much was heard
    std::vector<Silence> silences; // below -50 dBFS for at least half a second
    std::string output;     // ffmpeg's report, for failures

    double longestSilence() const;
    double silentSeconds() const;
    // Sound during the last `tail` seconds of the listening.
    bool soundAtTheEnd(double tail) const;
};

// Listens to url for the given time (ffmpeg's silencedetect at -50 dB, 0.5 s).
Heard listen(const std::string& url, std::chrono::seconds length);

// A 44.1 kHz stereo MP3 of silence.
bool makeSilence(const std::string& path, int seconds);

} // namespace orvek::test
