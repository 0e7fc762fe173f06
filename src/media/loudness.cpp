/*
 * Measures tracks by piping ffmpeg's decoded audio into libebur128, and turns the results into
 * playback gains. measureLibrary picks the verified tracks that the record lacks, runs
 * measureLoudness on each and stores the result or the failure under the file's checksum.
 * loudnessGains later joins file names to those results through the same checksums and lets
 * gainFor work out each gain. The two meet through the record file on disk, so gains reflect the
 * last save and not a measurement still under way.
 */
#include "media/loudness.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <ebur128.h>
#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "common/files.h"
#include "common/json_util.h"
#include "common/logger.h"
#include "common/text.h"
#include "config/data_layout.h"
#include "media/station_record.h"
#include "media/verified.h"

namespace orvek::media {
namespace {

using Json = nlohmann::json;

// Channel count and rate must agree with the -ac and -ar arguments given to the decoder: the raw
// stream has no header from which a mismatch could be noticed.
constexpr unsigned kChannels = 2;
constexpr unsigned long kRate = 48000;
constexpr int kSaveEvery = 25; // tracks between saves of the record during a long run

// Amplitude to decibels: 1.0 gives 0 dB, 0.5 about -6.02 dB, and 0 gives minus infinity, which
// log10 is not asked for.
double toDB(double linear)
{
    return linear > 0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

// JSON has no infinity: silence is written as null.
Json number(double v) { return std::isfinite(v) ? Json(std::round(v * 100) / 100) : Json(nullptr); }
// Reverses number(): null, like anything else that is not a number, is read as silence.
double fromNumber(const Json& v)
{
    return v.is_number() ? v.get<double>() : -std::numeric_limits<double>::infinity();
}

// This thread, and the decoder it starts (which inherits both), yield to everything else. For
// good: an unprivileged thread cannot take its priority back.
void lowerPriority()
{
#ifdef __linux__
    // On Linux the nice value belongs to a thread, so passing the thread's own id leaves the rest
    // of the process as it was.
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
    // The C library has no wrapper for this call, hence the local constants. The class sits above
    // the low 13 bits: 3 << 13 is 24576.
    constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
    (void)::syscall(SYS_ioprio_set, kWhoProcess, tid, kClassIdle << kClassShift);
#endif
}

// ebur128_destroy wants the address of the pointer and sets it to null; here that is only the
// local copy.
struct StateDeleter {
    void operator()(ebur128_state* s) const { ebur128_destroy(&s); }
};

} // namespace

Result<Loudness> measureLoudness(const std::string& path, std::stop_token stop, const std::string& ffmpeg)
{
    std::unique_ptr<ebur128_state, StateDeleter> state(
        ebur128_init(kChannels, kRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK));
    if (!state)
        return fail("cannot set up the loudness meter");
    SpawnOptions options;
    options.stdoutMode = SpawnOptions::Stream::Pipe;
    options.stderrMode = SpawnOptions::Stream::Pipe;
    options.killOnDestroy = true;
    // "file:" so that no name is ever taken for another protocol.
    auto child = ChildProcess::spawn({ffmpeg, "-nostdin", "-hide_banner", "-v", "error", "-i", "file:" + path, "-map",
                                      "0:a:0", "-ac", "2", "-ar", "48000", "-f", "f32le", "-"},
                                     options);
    if (!child)
        return wrap("cannot start the decoder", child.error());
    // A stop already requested runs this at once. Killing the decoder closes its ends of the
    // pipes, which is what wakes the poll below, as that has no timeout.
    std::stop_callback cut(stop, [&] { child->signal(SIGKILL); });

    // Both streams read as they come: a decoder with much to say on standard error must not
    // stall with its audio unread.
    std::vector<float> samples(16384);
    // A read may end in the middle of a frame of 8 bytes (two floats). With 3 bytes carried and 15
    // read, have is 18, whole is 2, and the last 2 bytes move to the front for the next read.
    size_t carried = 0; // bytes of an incomplete frame at the start of the buffer
    std::string errors;
    uint64_t frames = 0;
    pollfd fds[2] = {{child->stdoutFd(), POLLIN, 0}, {child->stderrFd(), POLLIN, 0}};
    // A stream that ends has its descriptor set to -1, which poll skips; the loop runs until both
    // have ended.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return fail("cannot read the decoder: {}", std::strerror(errno));
        }
        if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            ssize_t n = ::read(fds[1].fd, buf, sizeof buf);
            // Once 4096 bytes are held, further messages are read and dropped, so the pipe keeps
            // draining while memory stays bounded.
            if (n > 0 && errors.size() < 4096)
                errors.append(buf, static_cast<size_t>(n));
            else if (n == 0 || (n < 0 && errno != EINTR))
                fds[1].fd = -1;
        }
        if (fds[0].fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            auto* bytes = reinterpret_cast<char*>(samples.data());
            // Reads behind the carried bytes, so the buffer always starts on a frame boundary.
            // Fewer than 8 bytes are ever carried, which leaves room to read.
            ssize_t n = ::read(fds[0].fd, bytes + carried, samples.size() * sizeof(float) - carried);
            if (n > 0) {
                const size_t have = carried + static_cast<size_t>(n);
                const size_t whole = have / (kChannels * sizeof(float));
                if (whole > 0 && ebur128_add_frames_float(state.get(), samples.data(), whole) != EBUR128_SUCCESS)
                    return fail("the loudness meter failed");
                frames += whole;
                carried = have - whole * kChannels * sizeof(float);
                std::memmove(bytes, bytes + whole * kChannels * sizeof(float), carried);
            } else if (n == 0 || (n < 0 && errno != EINTR)) {
                fds[0].fd = -1;
            }
        }
    }
    auto ended = child->wait();
    // Tested before the exit status, since a decoder killed by the stop would otherwise be
    // reported as a failed one.
    if (stop.stop_requested())
        return fail("measurement cancelled");
    if (!ended)
        return std::unexpected(ended.error());
    if (!ended->success()) {
        std::string first = errors.substr(0, errors.find('\n'));
        return fail("the decoder ended with {}{}", ended->text(), first.empty() ? "" : ": " + text::forLog(first));
    }
    // A decoder can succeed without giving a sample; that is an error here, not silence.
    if (frames == 0)
        return fail("no audio in the file");

    Loudness out;
    if (ebur128_loudness_global(state.get(), &out.integratedLUFS) != EBUR128_SUCCESS)
        return fail("the loudness meter failed");
    // The meter gives each channel's peak as a linear amplitude; the louder channel decides, and
    // conversion to dB comes last.
    double peak = 0;
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        double p = 0;
        if (ebur128_true_peak(state.get(), ch, &p) != EBUR128_SUCCESS)
            return fail("the loudness meter failed");
        peak = std::max(peak, p);
    }
    out.truePeakDBTP = toDB(peak);
    return out;
}

std::optional<double> gainFor(const Loudness& l, double target)
{
    if (!std::isfinite(l.integratedLUFS))
        return std::nullopt;
    // For a target of -18, a track at -14.21 with a peak of -0.35 gets -3.79 dB, below its peak
    // limit of -0.65. One at -24 with a peak of -3 would need 6 dB but gets 2, so it stays quieter
    // than the target.
    double gain = target - l.integratedLUFS;
    if (std::isfinite(l.truePeakDBTP))
        gain = std::min(gain, kLoudnessPeakCeiling - l.truePeakDBTP);
    return gain;
}

std::string loudnessRecordPath(const std::string& stationID) { return config::DataLayout().stationRecord("loudness", stationID); }

LoudnessRecord LoudnessRecord::load(const std::string& path, const std::string& stationID)
{
    LoudnessRecord record;
    record.m_path = path;
    record.m_stationID = stationID;
    static const RecordKind kind{"loudness record", kVersion, "every track will be measured again", {"tracks"}};
    auto doc = loadStationRecord(path, stationID, kind);
    if (!doc)
        return record;
    const auto tracks = doc->find("tracks");
    if (!tracks->is_object()) {
        ignoreStationRecord(path, kind, "not a loudness record");
        return record;
    }
    // Entries of neither known shape are skipped, so has() is false for them and their tracks are
    // measured again. An error takes precedence over any numbers beside it.
    for (const auto& [checksum, e] : tracks->items()) {
        if (!e.is_object())
            continue;
        Entry entry;
        if (e.contains("error"))
            entry.error = e["error"].is_string() ? e["error"].get<std::string>() : "unknown";
        else if (e.contains("integrated_lufs") && e.contains("true_peak_dbtp"))
            entry.loudness = Loudness{fromNumber(e["integrated_lufs"]), fromNumber(e["true_peak_dbtp"])};
        else
            continue;
        record.m_tracks.emplace(checksum, std::move(entry));
    }
    return record;
}

// Nothing comes back for a failed track as for an unknown one; has() tells them apart, being true
// for the failure.
std::optional<Loudness> LoudnessRecord::get(const std::string& checksum) const
{
    auto it = m_tracks.find(checksum);
    return it == m_tracks.end() ? std::nullopt : it->second.loudness;
}

void LoudnessRecord::set(const std::string& checksum, const Loudness& loudness)
{
    m_tracks[checksum] = Entry{loudness, {}};
}

// The reason is never left empty, and the missing loudness is what makes save() write an error
// entry. As has() is then true, measureLibrary does not try the same content again while its
// checksum stays listed.
void LoudnessRecord::setFailed(const std::string& checksum, const std::string& why)
{
    m_tracks[checksum] = Entry{std::nullopt, why.empty() ? "unknown" : why};
}

void LoudnessRecord::keepOnly(const std::set<std::string>& checksums)
{
    std::erase_if(m_tracks, [&](const auto& e) { return !checksums.contains(e.first); });
}

Status LoudnessRecord::save() const
{
    Json tracks = Json::object();
    for (const auto& [checksum, e] : m_tracks) {
        if (e.loudness)
            tracks[checksum] = {{"integrated_lufs", number(e.loudness->integratedLUFS)},
                                {"true_peak_dbtp", number(e.loudness->truePeakDBTP)}};
        else
            tracks[checksum] = {{"error", e.error}};
    }
    Json doc = {{"version", kVersion}, {"station_id", m_stationID}, {"tracks", std::move(tracks)}};
    // An error text may hold bytes that are not valid UTF-8; with the replace handler dump()
    // substitutes them where it would otherwise throw.
    return files::keepCopy(m_path, doc.dump(-1, ' ', false, Json::error_handler_t::replace), 0644);
}

std::map<std::string, double> loudnessGains(const std::string& stationID, double target)
{
    std::map<std::string, double> gains;
    // Loudness is off, so neither record is loaded.
    if (target == 0)
        return gains;
    const auto checksums = VerificationRecord::load(verificationRecordPath(stationID), stationID).checksums();
    const auto record = LoudnessRecord::load(loudnessRecordPath(stationID), stationID);
    // Names that share a checksum share one measurement. Unmeasured, failed and silent tracks get
    // no entry.
    for (const auto& [name, checksum] : checksums)
        if (auto l = record.get(checksum))
            if (auto g = gainFor(*l, target))
                gains.emplace(name, *g);
    return gains;
}

int measureLibrary(const std::string& stationID, const std::string& mediaDir, std::stop_token stop,
                   const MeasureOptions& options)
{
    const auto verified = VerificationRecord::load(verificationRecordPath(stationID), stationID);
    const auto checksums = verified.checksums();
    auto record = LoudnessRecord::load(loudnessRecordPath(stationID), stationID);
    std::set<std::string> listed;
    for (const auto& [name, checksum] : checksums)
        listed.insert(checksum);
    // Pruned by the full list, not by stillVerified(), so a track whose file does not pass at the
    // moment keeps its measurement.
    record.keepOnly(listed);

    std::vector<std::pair<std::string, std::string>> due; // name, checksum
    for (const std::string& name : verified.stillVerified(mediaDir)) {
        const std::string& checksum = checksums.at(name);
        if (!record.has(checksum))
            due.emplace_back(name, checksum);
    }
    // Saved even with nothing to measure, because keepOnly() may have removed entries.
    if (due.empty()) {
        if (auto r = record.save(); !r)
            ORVEK_LOG("Warning: Failed to save the loudness record: {}", r.error());
        return 0;
    }

    const int total = static_cast<int>(due.size());
    ORVEK_LOG("Measuring the loudness of {} tracks...", total);
    int done = 0;
    for (const auto& [name, checksum] : due) {
        if (stop.stop_requested())
            break;
        if (options.progress)
            options.progress(done, total);
        // Only the decoding yields, on a thread of its own: the caller goes on at its own priority
        // with what it holds afterwards (the agent writes the engine's playlist under its lock).
        Result<Loudness> measured = fail("not measured");
        // A new thread for each track, as a lowered priority cannot be raised again. The join on
        // the same statement keeps the captured references valid and has measured filled in before
        // it is read.
        std::jthread([&] {
            lowerPriority();
            measured = measureLoudness(files::joinPath({mediaDir, name}), stop, options.ffmpeg);
        }).join();
        // A result that arrives together with a stop is discarded, so a cancelled measurement is
        // not recorded as a failure and the track is due again next time.
        if (stop.stop_requested())
            break;
        if (measured) {
            record.set(checksum, *measured);
        } else {
            ORVEK_LOG("Cannot measure the loudness of {}: {}; it plays at unity gain", text::forLog(name),
                      measured.error());
            record.setFailed(checksum, measured.error().message());
        }
        // Failures count too. A save that fails is only logged: the results stay in memory for the
        // next one.
        if (++done % kSaveEvery == 0)
            if (auto r = record.save(); !r)
                ORVEK_LOG("Warning: Failed to save the loudness record: {}", r.error());
    }
    // Also reached after a stop, so tracks finished since the last periodic save are kept.
    if (auto r = record.save(); !r)
        ORVEK_LOG("Warning: Failed to save the loudness record: {}", r.error());
    if (options.progress)
        options.progress(done, total);
    if (done == total)
        ORVEK_LOG("✓ Loudness measured for {} tracks", done);
    else
        ORVEK_LOG("Loudness measuring stopped after {} of {} tracks", done, total);
    return done;
}

} // namespace orvek::media
