#include "audio/recording.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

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

Result<std::shared_ptr<Recording>> Recording::create(const std::string& path)
{
    if (auto made = files::makeDirs(files::parentDir(path)); !made)
        return wrap("cannot make the recording's folder", made.error());
    const std::string stem = path.size() > 4 && path.ends_with(".mp3") ? path.substr(0, path.size() - 4) : path;
    for (int n = 1; n < 1000; ++n) {
        const std::string name = n == 1 ? stem + ".mp3" : fmt::format("{} ({}).mp3", stem, n);
        if (files::exists(name))
            continue;
        const std::string part = name + ".part";
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0)
            return std::shared_ptr<Recording>(new Recording(name, fd));
        if (errno != EEXIST)
            return std::unexpected(files::systemError("create", part, errno));
    }
    return fail("cannot find a free name for the recording beside {}", path);
}

Recording::Recording(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}

Recording::~Recording()
{
    (void)finish();
}

void Recording::write(std::string_view data)
{
    std::lock_guard lock(m_mu);
    if (m_fd < 0 || !m_stopped.empty())
        return;
    while (!data.empty()) {
        ssize_t n = ::write(m_fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            m_stopped = diskFull(err) ? "the disk is full" : files::systemError("write", m_path + ".part", err).message();
            ORVEK_LOG("[Recording] ❌ Recording stopped: {} ({}); the show goes on", m_stopped,
                      text::outside(m_path + ".part"));
            return;
        }
        m_clock.feed(data.substr(0, static_cast<size_t>(n)));
        m_bytes += static_cast<uint64_t>(n);
        data.remove_prefix(static_cast<size_t>(n));
    }
}

Status Recording::finish()
{
    std::lock_guard lock(m_mu);
    if (m_finished)
        return *m_finished;
    const std::string part = m_path + ".part";
    Status done = ok();
    if (::fsync(m_fd) != 0 && errno != EINVAL && !diskFull(errno))
        done = std::unexpected(files::systemError("sync", part, errno));
    ::close(m_fd);
    m_fd = -1;
    if (m_bytes == 0) {
        // A session that never had audio leaves no file behind.
        ::unlink(part.c_str());
        m_finished = fail("nothing was recorded");
        return *m_finished;
    }
    if (done && ::rename(part.c_str(), m_path.c_str()) != 0)
        done = std::unexpected(files::systemError("rename", part, errno));
    if (done)
        ORVEK_LOG("[Recording] ✓ Show recorded: {} ({}, {:.1f} MB)", text::outside(m_path),
                  time::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(m_clock.length())),
                  static_cast<double>(m_bytes) / 1e6);
    else
        ORVEK_LOG("[Recording] ❌ The recording could not be finished: {}", done.error());
    m_finished = done;
    return done;
}

RecordingProgress Recording::progress() const
{
    std::lock_guard lock(m_mu);
    const bool finished = m_finished && *m_finished;
    return {m_bytes, m_clock.length(), m_stopped, finished ? m_path : m_path + ".part", finished};
}

} // namespace orvek::audio
