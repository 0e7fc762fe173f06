// Recording: one live show kept on this computer, the MP3 stream exactly as the capture sends it
// to the engine. Written to "<file>.part" and renamed to its name when the show ends, so a file
// without ".part" is always a finished show. A write that fails (a full disk) ends the recording,
// never the show; so does a disk that stops answering (a stalled network share): the file is
// written on a thread of its own through a bounded queue, and the stream never waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

#include "common/error.h"

namespace orvek::audio {

// Counts the MPEG audio (layer III) frames of a stream fed in pieces of any size, skipping a
// leading ID3v2 tag and anything between frames, for the stream's playing time.
class Mp3Clock {
public:
    void feed(std::string_view data);
    std::chrono::milliseconds length() const;
    uint64_t frames() const { return m_frames; }

private:
    std::string m_head; // the start of a header (or of the ID3 tag) not yet complete
    uint64_t m_skip = 0; // bytes of the current frame or tag still to come
    uint64_t m_frames = 0;
    uint64_t m_samples = 0;
    int m_rate = 0;
    bool m_started = false; // an ID3 tag is looked for only at the very start
};

// "<folder>/<station>/<YYYY-MM-DD HH-MM>.mp3" in local time. The station's name is made a plain
// folder name (no separators, no control characters, never "." or "..").
std::string recordingPath(const std::string& folder, std::string_view station,
                          std::chrono::system_clock::time_point start);

struct RecordingProgress {
    uint64_t Bytes = 0;
    std::chrono::milliseconds Length{0};
    std::string Stopped; // why the recording ended early; empty while it runs (or ended normally)
    std::string Path;    // where it is written (".part" until finished), or its final name
    bool Finished = false;
};

struct RecordingOptions {
    // What is not on the disk yet may grow to this; beyond it the recording stops (about a minute
    // of a 128 kbps stream by default).
    size_t queueLimit = 1 << 20;
    // How long finish() waits for the disk to take what is queued.
    std::chrono::milliseconds finishWait{3000};
    // The file's write(2); a stand-in in tests.
    std::function<ssize_t(int fd, const void* data, size_t size)> writeCall;
};

class Recording {
public:
    // Creates the folders and "<path>.part"; a name already taken (a finished file or another
    // show's part) gets " (2)", " (3)" … before ".mp3".
    static Result<std::shared_ptr<Recording>> create(const std::string& path, RecordingOptions options = {});
    ~Recording(); // finishes
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Any thread; never waits for the disk. After a failed write, or once the queue is full,
    // nothing more is written.
    void write(std::string_view data);
    // Waits for the queue to reach the disk (at most finishWait), closes the file and gives it its
    // name, never one a finished show already has. Once; later calls return the first outcome.
    Status finish();
    // Never waits for the disk.
    RecordingProgress progress() const;

    struct State;

private:
    explicit Recording(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state; // shared with the writer thread, which may outlive this
    std::mutex m_finishMu;
    std::optional<Status> m_finished;
};

} // namespace orvek::audio
