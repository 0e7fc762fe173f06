/*
 * Builds the playlist text in memory, track by track in list order. Each track must pass the name
 * check and then the caller's missing test before its entry is written, and its outcome is
 * reported if a reporter is given. Weight sets how often an entry is repeated, and a gain is put
 * in front of its path.
 */
#include "media/m3u.h"

#include <cerrno>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/files.h"
#include "media/playlist.h"
#include "media/track.h"

namespace orvek::media {
namespace {

using files::checkPlainName;

// Names and titles come from the back end; a line break in one would start a new M3U line,
// which the engine would take for a path to play.
std::string_view oneLine(std::string_view text, std::string& scratch)
{
    // Returns text itself when nothing needs replacing, else a view of scratch, which must then
    // outlive the result and not be reused meanwhile. Bytes from 0x80 up pass, so UTF-8 survives.
    bool clean = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            clean = false;
    if (clean)
        return text;
    scratch.assign(text);
    for (char& c : scratch)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return scratch;
}

} // namespace

int64_t clampWeight(int64_t weight)
{
    if (weight <= 0)
        return 1;
    if (weight > 10)
        return 10;
    return weight;
}

int64_t repsFor(std::string_view rotationMode, int64_t weight)
{
    return rotationMode == "weighted" ? clampWeight(weight) : 1;
}

bool fileMissing(const std::string& path)
{
    struct stat st {};
    // stat follows links, so a dangling link counts as missing, while a refused permission does
    // not.
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

M3UText buildM3U(const Playlist& playlist, std::string_view mediaDir, const MissingTest& missing,
                 const TrackReport& report, const TrackGains* gains)
{
    M3UText out;
    std::string scratch;
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), "#EXTM3U\n#PLAYLIST:{}\n", oneLine(playlist.Name, scratch));
    for (const PlaylistTrack& track : playlist.Tracks) {
        // Checked before the name becomes part of a path, so the missing test is not run on a
        // rejected one.
        if (!checkPlainName(track.Filename)) {
            if (report)
                report(track, std::string(), EntryState::Unsafe);
            continue;
        }
        std::string path = files::joinPath({mediaDir, track.Filename});
        if (missing(path)) {
            if (report)
                report(track, path, EntryState::Missing);
            continue;
        }
        if (report)
            report(track, path, EntryState::Found);

        // -1 is the usual M3U value for an unknown length.
        int64_t duration = track.Duration == 0 ? -1 : track.Duration;
        std::string artistScratch, titleScratch;
        std::string_view artist = track.Artist.empty() ? std::string_view("Unknown Artist")
                                                       : oneLine(track.Artist, artistScratch);
        std::string_view title = track.Title.empty() ? std::string_view(track.Filename)
                                                     : oneLine(track.Title, titleScratch);
        int64_t reps = repsFor(playlist.RotationMode, track.Weight);
        // Done after the report, which thus gets the plain path. A gain of -3.794 puts
        // annotate:liq_amplify="-3.79 dB": before it.
        if (gains)
            if (auto g = gains->find(track.Filename); g != gains->end())
                path = fmt::format("annotate:liq_amplify=\"{:.2f} dB\":{}", g->second, path);
        // Repetitions follow one another directly: weight 3 in weighted mode writes three
        // identical entries and adds 3 to the count.
        for (int64_t i = 0; i < reps; ++i)
            fmt::format_to(std::back_inserter(buf), "#EXTINF:{},{} - {}\n{}\n", duration, artist, title, path);
        out.entries += static_cast<int>(reps);
    }
    out.text = fmt::to_string(buf);
    return out;
}

} // namespace orvek::media
