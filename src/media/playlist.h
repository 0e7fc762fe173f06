// Playlist, PlaylistTrack and PlaylistManager: the station's playlists and the M3U files made from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/active_calls.h"
#include "common/error.h"
#include "common/token_source.h"
#include "media/m3u.h"

namespace orvek::media {

struct PlaylistTrack {
    std::string ID;
    std::string TrackID;
    int64_t Position = 0;
    int64_t Weight = 0;
    std::string Filename;
    std::string Title;
    std::string Artist;
    int64_t Duration = 0;
    std::string StorageURL;

    bool operator==(const PlaylistTrack&) const = default;
};

struct Playlist {
    std::string ID;
    std::string StationID;
    std::string Name;
    std::string Description;
    std::string RotationMode;
    std::vector<PlaylistTrack> Tracks;

    bool operator==(const Playlist&) const = default;
};

// Reply bodies: {"data": [Playlist, ...]} and {"data": Playlist}.
Result<std::vector<Playlist>> decodePlaylistList(std::string_view body);
Result<Playlist> decodePlaylistReply(std::string_view body);

// Fields never change after construction; every operation may be called from any thread.
// Writes of one file (the engine playlist file or a playlist's M3U file) never overlap, also
// across managers: the file is rewritten in place under a lock kept per path.
// Callers need not own the manager: destroying it cuts calls in flight short and waits for them.
class PlaylistManager {
public:
    struct Options {
        std::chrono::milliseconds timeout = std::chrono::seconds(30);
        // Where fetched playlists are kept for a start without the back end; empty: nowhere.
        std::string keptDir;
        // The tracks' loudness gains, asked at each M3U write; none: every track at unity.
        std::function<TrackGains()> gains;
    };

    // Creates the playlist folder (home/.orvek-streamer/playlists/<station>), ignoring a failure.
    PlaylistManager(std::string apiEndpoint, std::string token, std::string stationID, std::string mediaDir);
    PlaylistManager(std::string apiEndpoint, std::string token, std::string stationID, std::string mediaDir,
                    Options options);
    // The token comes from tokens at each request, and a refused one is reported to it.
    PlaylistManager(std::string apiEndpoint, std::shared_ptr<TokenSource> tokens, std::string stationID,
                    std::string mediaDir, Options options);
    // Cuts fetches in flight short and waits for every caller to leave; a call that comes in
    // meanwhile fails at once.
    ~PlaylistManager();
    PlaylistManager(const PlaylistManager&) = delete;
    PlaylistManager& operator=(const PlaylistManager&) = delete;

    // Cuts fetches in flight short and fails later ones at once, so the engine playlist file is
    // not rewritten from then on; returns at once.
    void Stop();

    // Each keeps what it fetched in keptDir, when one is set.
    // refused, when given, tells after a failure whether the back end answered it with a 4xx: its
    // word (a playlist withdrawn, access taken away), where a kept copy must not stand in.
    Result<std::vector<Playlist>> FetchPlaylists(bool* refused = nullptr) const;
    Result<Playlist> FetchPlaylistWithTracks(const std::string& playlistID, bool* refused = nullptr) const;
    // What the last successful fetch brought. A copy that cannot be read or decoded is reported
    // in the error (and once in the log).
    Result<std::vector<Playlist>> KeptPlaylists() const;
    Result<Playlist> KeptPlaylistWithTracks(const std::string& playlistID) const;

    // Fetches the playlist and rewrites the engine playlist file with the tracks on disk.
    Status UpdateLiquidsoapPlaylist(const std::string& liquidsoapPlaylistPath, const std::string& playlistID) const;
    // The second half of that: rewrites the engine playlist file from a fetched playlist.
    Status WriteLiquidsoapPlaylist(const std::string& liquidsoapPlaylistPath, const Playlist& playlist) const;
    // Writes "<ID>.m3u" into the playlist folder; returns its path.
    Result<std::string> GenerateM3U(const Playlist& playlist) const;
    // GenerateM3U of the station's first playlist.
    Result<std::string> GetDefaultPlaylist() const;

    const std::string& GetPlaylistDir() const { return m_playlistDir; }
    const std::string& GetMediaDir() const { return m_mediaDir; }

private:
    std::optional<TrackGains> trackGains() const;
    template <class T>
    Result<T> fetch(const std::string& url, Result<T> (*decode)(std::string_view), const std::string& keepAs,
                    bool* refused) const;
    template <class T>
    Result<T> kept(const std::string& path, Result<T> (*decode)(std::string_view)) const;
    // Where a playlist's copy goes; empty when none is kept (or the ID is not a plain name).
    std::string keptPath(const std::string& playlistID) const;
    std::string keptListPath() const;

    std::string m_apiEndpoint;
    std::shared_ptr<TokenSource> m_tokens;
    std::string m_stationID;
    std::string m_mediaDir;
    std::string m_playlistDir;
    Options m_options;
    mutable ActiveCalls m_calls; // its token cancels fetches
};

} // namespace orvek::media
