#include "audio/recording.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace orvek::audio {
namespace {

// Layer III only: what both capture programs make.
struct FrameHeader {
    uint32_t bytes = 0;
    uint32_t samples = 0;
    int rate = 0;
};

std::optional<FrameHeader> parseHeader(const unsigned char* h)
{
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return std::nullopt;
    const int version = (h[1] >> 3) & 3; // 0: 2.5, 2: 2, 3: 1
    const int layer = (h[1] >> 1) & 3;   // 1: layer III
    const int bitrateIndex = h[2] >> 4;
    const int rateIndex = (h[2] >> 2) & 3;
    const int padding = (h[2] >> 1) & 1;
    if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return std::nullopt;
    static constexpr int kBitrates1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr int kBitrates2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr int kRates[] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const int kbps = mpeg1 ? kBitrates1[bitrateIndex] : kBitrates2[bitrateIndex];
    const int rate = kRates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const uint32_t samples = mpeg1 ? 1152 : 576;
    const uint32_t bytes = samples / 8 * kbps * 1000 / rate + padding;
    return FrameHeader{bytes, samples, rate};
}

std::string plainFolderName(std::string_view station)
{
    std::string name;
    for (char c : station)
        name += (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '_' : c;
    if (name.empty() || name == "." || name == "..")
        name = "Station";
    return name;
}

bool diskFull(int err)
{
    return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

std::string numberedName(const std::string& stem, int n)
{
    return n == 1 ? stem + ".mp3" : fmt::format("{} ({}).mp3", stem, n);
}

// Moves from to name, never over an existing file: a show finished meanwhile under the same
// name keeps it, and this one takes the next free " (n)". Where the filesystem cannot rename
// without replacing, a hard link and an unlink do the same; where it has no links either, the
// name is checked first (a narrow window, on such disks only).
Result<std::string> giveName(const std::string& from, const std::string& name)
{
    const std::string stem = name.ends_with(".mp3") ? name.substr(0, name.size() - 4) : name;
    int last = 0;
    for (int n = 1; n < 1000; ++n) {
        const std::string to = name.ends_with(".mp3") ? numberedName(stem, n) : (n == 1 ? name : fmt::format("{} ({})", name, n));
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return to;
        last = errno;
        if (last == EEXIST)
            continue;
        if (last == EINVAL || last == ENOSYS || last == ENOTSUP) {
            if (::link(from.c_str(), to.c_str()) == 0) {
                ::unlink(from.c_str());
                return to;
            }
            last = errno;
            if (last == EEXIST)
                continue;
            if (last == EPERM || last == ENOTSUP || last == EOPNOTSUPP || last == ENOSYS) {
                if (files::exists(to))
                    continue;
                if (::rename(from.c_str(), to.c_str()) == 0)
                    return to;
                last = errno;
            }
        }
        break;
    }
    return std::unexpected(files::systemError("rename", from, last));
}

} // namespace

void Mp3Clock::feed(std::string_view data)
{
    while (!data.empty()) {
        if (m_skip > 0) {
            const size_t n = std::min<uint64_t>(m_skip, data.size());
            m_skip -= n;
            data.remove_prefix(n);
            continue;
        }
        const bool tag = !m_started && (m_head.empty() ? data[0] == 'I' : m_head[0] == 'I');
        const size_t want = tag ? 10 : 4;
        const size_t n = std::min(want - m_head.size(), data.size());
        m_head.append(data.substr(0, n));
        data.remove_prefix(n);
        if (m_head.size() < want)
            return;
        const auto* h = reinterpret_cast<const unsigned char*>(m_head.data());
        if (tag) {
            m_started = true;
            if (m_head.compare(0, 3, "ID3") == 0) {
                // The tag's size: four bytes of seven bits each, after the ten-byte header.
                m_skip = ((h[6] & 0x7FULL) << 21 | (h[7] & 0x7FULL) << 14 | (h[8] & 0x7FULL) << 7 | (h[9] & 0x7FULL)) +
                         ((h[5] & 0x10) ? 10 : 0);
                m_head.clear();
                continue;
            }
            // Not a tag after all: look for a frame in what was read.
            std::string rest = m_head;
            m_head.clear();
            feed(rest);
            continue;
        }
        m_started = true;
        if (auto frame = parseHeader(h)) {
            ++m_frames;
            m_samples += frame->samples;
            m_rate = frame->rate;
            m_skip = frame->bytes > 4 ? frame->bytes - 4 : 0;
            m_head.clear();
        } else {
            m_head.erase(0, 1); // not in step with the frames: look one byte further
        }
    }
}

std::chrono::milliseconds Mp3Clock::length() const
{
    return std::chrono::milliseconds(m_rate > 0 ? m_samples * 1000 / static_cast<uint64_t>(m_rate) : 0);
}

std::string recordingPath(const std::string& folder, std::string_view station,
                          std::chrono::system_clock::time_point start)
{
    std::string clock = time::formatTimeOfDay(start).substr(0, 5);
    clock[2] = '-';
    return files::joinPath({folder, plainFolderName(station), time::formatDate(start) + " " + clock + ".mp3"});
}

struct Recording::State {
    RecordingOptions options;
    std::string path; // the name it was created for
    FileDescriptor fd; // the writer's; closed by it

    mutable std::mutex mu; // never held across a write to the disk
    std::condition_variable cv;
    std::deque<std::string> queue;
    size_t queued = 0;        // bytes in queue
    bool closing = false;     // no more data comes: the writer ends once the queue is written
    bool writerDone = false;  // the writer has written what it will and closed the file
    uint64_t bytes = 0;       // on the disk
    Mp3Clock clock;
    std::string stopped;
    std::string finalPath; // once finished

    // Under mu: ends the recording early, with its one message.
    void stop(std::string why)
    {
        if (!stopped.empty())
            return;
        stopped = std::move(why);
        queue.clear();
        queued = 0;
        ORVEK_LOG("[Recording] ❌ Recording stopped: {} ({}); the show goes on", stopped, text::forLog(path + ".part"));
        cv.notify_all();
    }

    ssize_t writeSome(const char* data, size_t size)
    {
        return options.writeCall ? options.writeCall(fd.get(), data, size) : ::write(fd.get(), data, size);
    }

    // The writer thread: the only one that touches the file until it is done with it.
    void writeQueued()
    {
        std::unique_lock lock(mu);
        for (;;) {
            cv.wait(lock, [&] { return !queue.empty() || closing; });
            if (queue.empty() || !stopped.empty())
                break;
            std::string chunk = std::move(queue.front());
            queue.pop_front();
            queued -= chunk.size();
            lock.unlock();
            std::string_view data(chunk);
            int err = 0;
            while (!data.empty()) {
                ssize_t n = writeSome(data.data(), data.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    err = n < 0 ? errno : ENOSPC;
                    break;
                }
                {
                    std::lock_guard counted(mu);
                    clock.feed(data.substr(0, static_cast<size_t>(n)));
                    bytes += static_cast<uint64_t>(n);
                }
                data.remove_prefix(static_cast<size_t>(n));
            }
            lock.lock();
            if (err != 0)
                stop(diskFull(err) ? "the disk is full" : files::systemError("write", path + ".part", err).message());
        }
        lock.unlock();
        if (::fsync(fd.get()) != 0 && errno != EINVAL && !diskFull(errno)) {
            lock.lock();
            stop(files::systemError("sync", path + ".part", errno).message());
            lock.unlock();
        }
        fd.reset();
        lock.lock();
        writerDone = true;
        cv.notify_all();
    }
};

Result<std::shared_ptr<Recording>> Recording::create(const std::string& path, RecordingOptions options)
{
    if (auto made = files::makeDirs(files::parentDir(path)); !made)
        return wrap("cannot make the recording's folder", made.error());
    const std::string stem = path.size() > 4 && path.ends_with(".mp3") ? path.substr(0, path.size() - 4) : path;
    for (int n = 1; n < 1000; ++n) {
        const std::string name = numberedName(stem, n);
        if (files::exists(name))
            continue;
        const std::string part = name + ".part";
        FileDescriptor fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd) {
            auto state = std::make_shared<State>();
            state->options = std::move(options);
            state->path = name;
            state->fd = std::move(fd);
            std::thread([state] { state->writeQueued(); }).detach();
            return std::shared_ptr<Recording>(new Recording(std::move(state)));
        }
        if (errno != EEXIST)
            return std::unexpected(files::systemError("create", part, errno));
    }
    return fail("cannot find a free name for the recording beside {}", path);
}

Recording::Recording(std::shared_ptr<State> state) : m_state(std::move(state)) {}

Recording::~Recording()
{
    (void)finish();
}

void Recording::write(std::string_view data)
{
    State& s = *m_state;
    std::lock_guard lock(s.mu);
    if (s.closing || !s.stopped.empty() || data.empty())
        return;
    // Bounded by what waits for the disk: a chunk larger than the bound is still taken when
    // nothing waits, so a large write of a steady disk never ends a recording.
    if (s.queued > 0 && s.queued + data.size() > s.options.queueLimit) {
        s.stop("the disk does not keep up with the show");
        return;
    }
    s.queue.emplace_back(data);
    s.queued += data.size();
    s.cv.notify_all();
}

Status Recording::finish()
{
    std::lock_guard once(m_finishMu);
    if (m_finished)
        return *m_finished;
    State& s = *m_state;
    std::unique_lock lock(s.mu);
    s.closing = true;
    s.cv.notify_all();
    if (!s.cv.wait_for(lock, s.options.finishWait, [&] { return s.writerDone; })) {
        // The writer is stuck in a write the disk does not answer. It is left to it: it holds the
        // file and closes it if the write ever returns; the show is kept as its ".part".
        if (s.stopped.empty())
            s.stopped = "the disk did not answer";
        m_finished = fail("the disk did not answer; the show is kept as {}", s.path + ".part");
        lock.unlock();
        ORVEK_LOG("[Recording] ❌ The recording could not be finished: {}", text::forLog(m_finished->error().message()));
        return *m_finished;
    }
    const std::string part = s.path + ".part";
    if (s.bytes == 0) {
        // A session that never had audio leaves no file behind.
        ::unlink(part.c_str());
        m_finished = fail("nothing was recorded");
        return *m_finished;
    }
    const uint64_t bytes = s.bytes;
    const auto length = s.clock.length();
    lock.unlock();
    auto named = giveName(part, s.path);
    lock.lock();
    Status done = ok();
    if (named)
        s.finalPath = *named;
    else
        done = std::unexpected(named.error());
    lock.unlock();
    if (done)
        ORVEK_LOG("[Recording] ✓ Show recorded: {} ({}, {:.1f} MB)", text::forLog(*named),
                  time::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(length)),
                  static_cast<double>(bytes) / 1e6);
    else
        ORVEK_LOG("[Recording] ❌ The recording could not be finished: {}", done.error());
    m_finished = done;
    return done;
}

RecordingProgress Recording::progress() const
{
    const State& s = *m_state;
    std::lock_guard lock(s.mu);
    const bool finished = !s.finalPath.empty();
    return {s.bytes, s.clock.length(), s.stopped, finished ? s.finalPath : s.path + ".part", finished};
}

} // namespace orvek::audio
