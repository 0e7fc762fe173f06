// M3U text of a playlist: pure, with the existence test and per-track reporting passed in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace orvek::media {

struct Playlist;
struct PlaylistTrack;

// 1 for a weight of 0 or less, 10 above 10, else the weight.
int64_t clampWeight(int64_t weight);
// clampWeight(weight) in mode "weighted" (exactly that spelling), else 1.
int64_t repsFor(std::string_view rotationMode, int64_t weight);

enum class EntryState {
    Found,   // written, repsFor times
    Missing, // nothing exists at the path: left out
    Unsafe,  // the file name could point outside the media folder or break the file: left out
};

struct M3UText {
    std::string text;
    int entries = 0; // entries written, repetitions included
};

// True only when nothing exists at path; a test that fails for another reason says false.
using MissingTest = std::function<bool(const std::string& path)>;
// Called once per track, in the list's order; path is empty for an unsafe name.
using TrackReport = std::function<void(const PlaylistTrack& track, const std::string& path, EntryState state)>;

// The gain (dB) the engine applies to a track, by file name; a track without one plays at unity.
using TrackGains = std::map<std::string, double>;

// With gains, a track that has one is written as "annotate:liq_amplify="<gain> dB":<path>",
// which the engine's amplify reads.
M3UText buildM3U(const Playlist& playlist, std::string_view mediaDir, const MissingTest& missing,
                 const TrackReport& report = {}, const TrackGains* gains = nullptr);

// stat() says ENOENT.
bool fileMissing(const std::string& path);

} // namespace orvek::media
