/*
 * Measures what a stream sounds like by running ffmpeg with its silencedetect filter and reading
 * the text it reports. One path listens for a fixed time and parses the finished report into a
 * list of silences. The other keeps ffmpeg running while a reader thread turns its stderr lines
 * into flags and timestamps. Those are shared with the waiting callers under one mutex and
 * announced through a condition variable.
 */
#include "support/listen.h"

#include <algorithm>
#include <csignal>
#include <regex>

#include <unistd.h>

#include "common/child_process.h"

namespace orvek::test {

double Heard::longestSilence() const
{
    double longest = 0;
    for (const auto& s : silences)
        longest = std::max(longest, s.duration);
    return longest;
}

double Heard::silentSeconds() const
{
    double total = 0;
    for (const auto& s : silences)
        total += s.duration;
    return total;
}

bool Heard::soundAtTheEnd(double tail) const
{
    // With 40 s heard and a tail of 5, a silence ending at 35 passes and one ending at 36 fails,
    // even if sound followed it. A silence still open at the end reaches 40 and so fails as well.
    for (const auto& s : silences)
        if (s.start + s.duration > seconds - tail)
            return false;
    return true;
}

Heard listen(const std::string& url, std::chrono::seconds length)
{
    Heard heard;
    const std::string t = std::to_string(length.count());
    // The read timeout is in microseconds, so 20 s. The process gets 60 s beyond the listening
    // time for connecting and finishing. The filter reports on stderr, hence the combined output.
    auto run = runCombinedOutput({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-rw_timeout", "20000000", "-i", url,
                                  "-t", t, "-af", "silencedetect=noise=-50dB:d=0.5", "-f", "null", "-"},
                                 length + std::chrono::seconds(60));
    // ok is still false here, and the empty silence list does not mean that sound was heard.
    if (!run)
        return heard;
    heard.output = run->output;
    heard.ok = run->status.success();
    // "silence_start: 12.3", "silence_end: 15.6 | silence_duration: 3.3", "time=00:00:40.00"
    static const std::regex start(R"(silence_start: (-?[0-9.]+))");
    static const std::regex end(R"(silence_end: (-?[0-9.]+) \| silence_duration: ([0-9.]+))");
    static const std::regex time(R"(time=([0-9]+):([0-9]+):([0-9.]+))");
    // Each match overwrites the one before, so the last time reported counts: 00:01:40.50 gives
    // 100.5.
    for (std::sregex_iterator it(heard.output.begin(), heard.output.end(), time), stop; it != stop; ++it)
        heard.seconds = std::stod((*it)[1]) * 3600 + std::stod((*it)[2]) * 60 + std::stod((*it)[3]);
    std::vector<double> starts;
    for (std::sregex_iterator it(heard.output.begin(), heard.output.end(), start), stop; it != stop; ++it)
        starts.push_back(std::stod((*it)[1]));
    // Starts and ends alternate in the report, so they are paired by position. With starts at 2
    // and 30, one end of duration 1.5 and 40 s heard, the result is 1.5 s from 2 and, still open,
    // 10 s from 30.
    size_t i = 0;
    for (std::sregex_iterator it(heard.output.begin(), heard.output.end(), end), stop; it != stop; ++it, ++i)
        heard.silences.push_back({i < starts.size() ? starts[i] : 0, std::stod((*it)[2])});
    if (i < starts.size()) // still silent when the listening ended
        heard.silences.push_back({starts[i], heard.seconds - starts[i]});
    return heard;
}

bool makeSilence(const std::string& path, int seconds)
{
    auto run = runCombinedOutput({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "anullsrc=r=44100:cl=stereo", "-t", std::to_string(seconds), "-b:a", "128k", path},
                                 std::chrono::seconds(60));
    return run && run->status.success();
}

// A band 5 Hz wide (Q 100): the engine's filler peaks at -33 dBFS there, a -18 dBFS tone passes
// whole; -30 dB is a quarter of the tone's level (reached early in a fade-in).
ToneWatch::ToneWatch(const std::string& url, int frequency)
{
    SpawnOptions options;
    options.stdoutMode = SpawnOptions::Stream::Null;
    options.stderrMode = SpawnOptions::Stream::Pipe;
    options.killOnDestroy = true;
    auto child = ChildProcess::spawn({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-rw_timeout", "20000000", "-i", url,
                                      "-af",
                                      "bandpass=f=" + std::to_string(frequency) +
                                          ":w=100,silencedetect=noise=-30dB:d=0.3",
                                      "-f", "null", "-"},
                                     options);
    // Without a process there is no reader either: the waits run into their timeouts, and output()
    // tells why.
    if (!child) {
        m_output = child.error().message();
        return;
    }
    m_process.emplace(std::move(*child));
    // Started last, because the thread uses m_process from its first step.
    m_reader = std::thread([this] { read(); });
}

ToneWatch::~ToneWatch()
{
    // The kill must come before the join: it closes the pipe's writing end, which ends the
    // blocking read. Joining first would wait as long as the stream lasts.
    if (m_process)
        m_process->signal(SIGKILL);
    if (m_reader.joinable())
        m_reader.join();
}

void ToneWatch::read()
{
    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = ::read(m_process->stderrFd(), buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Taken before the lock, so that waiting for the mutex does not make the tone seem later.
        // Lines that arrive in one read share this time.
        const auto now = std::chrono::steady_clock::now();
        pending.append(buffer, static_cast<size_t>(n));
        std::lock_guard lock(m_mu);
        // Only complete lines are taken; a line cut off by the end of the buffer stays in pending
        // until the next read completes it.
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            const std::string line = pending.substr(0, nl);
            m_output += line + "\n";
            // Only the tone's band reaches the detector, so the start of a silence means the tone
            // went away and its end means the tone came back.
            if (line.find("silence_start:") != std::string::npos)
                m_gone = true;
            else if (line.find("silence_end:") != std::string::npos)
                m_heard.push_back(now);
        }
        m_changed.notify_all();
    }
}

bool ToneWatch::waitGone(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mu);
    // m_gone is never cleared, so once the tone has been missing, later calls return true at once.
    return m_changed.wait_for(lock, timeout, [&] { return m_gone; });
}

std::optional<std::chrono::steady_clock::time_point> ToneWatch::heardAfter(std::chrono::steady_clock::time_point since,
                                                                           std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mu);
    // Times are appended in rising order, so the first match is the earliest. One is recorded only
    // when a silence ends, so a tone that has sounded from the beginning without a gap gives none.
    auto found = [&] { return std::find_if(m_heard.begin(), m_heard.end(), [&](auto t) { return t >= since; }); };
    if (!m_changed.wait_for(lock, timeout, [&] { return found() != m_heard.end(); }))
        return std::nullopt;
    // The lock is held again after the wait, so this second search sees the same entries as the
    // one that succeeded.
    return *found();
}

std::string ToneWatch::output() const
{
    std::lock_guard lock(m_mu);
    return m_output;
}

} // namespace orvek::test
