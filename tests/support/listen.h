// What a listener hears: a stream (or file) decoded by ffmpeg and its silences measured.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"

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

// A listener that stays on a stream and notes, as it hears it, when a sine tone comes and goes
// (ffmpeg: a narrow band-pass around the tone, then silencedetect). The times are this process's
// clock: once past what the server sends a new listener first, the listener hears in real time.
class ToneWatch {
public:
    ToneWatch(const std::string& url, int frequency);
    ~ToneWatch(); // kills the listener
    ToneWatch(const ToneWatch&) = delete;
    ToneWatch& operator=(const ToneWatch&) = delete;

    // True once the tone has been missing (so what the server sent first is behind).
    bool waitGone(std::chrono::milliseconds timeout);
    // The first time the tone was heard at or after since, waiting up to timeout for it.
    std::optional<std::chrono::steady_clock::time_point> heardAfter(std::chrono::steady_clock::time_point since,
                                                                    std::chrono::milliseconds timeout);
    std::string output() const;

private:
    void read();

    std::optional<ChildProcess> m_process;
    std::thread m_reader;
    mutable std::mutex m_mu;
    std::condition_variable m_changed;
    bool m_gone = false;
    std::vector<std::chrono::steady_clock::time_point> m_heard;
    std::string m_output;
};

} // namespace orvek::test
