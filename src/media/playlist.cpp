/*
 * Gets a station's playlists from the back end and turns them into M3U files, one at a path the
 * caller names for Liquidsoap and one per playlist ID in the station's own folder. Requests go
 * through fetch, which decodes the reply and can store its raw body; the Kept calls later run the
 * same decoders over that stored text without a request. Both writers build their text with
 * buildM3U and put it on disk with rewriteInPlace, under a process-wide lock for that path. Calls
 * that fetch or write first enter m_calls and return an error when it refuses them.
 */
#include "media/playlist.h"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "common/files.h"
#include "common/json_util.h"
#include "common/logger.h"
#include "common/text.h"
#include "config/data_layout.h"
#include "media/backend.h"
#include "media/m3u.h"
#include "media/track.h"

namespace orvek::media {
namespace {

using files::checkPlainName;
using json::Json;
using text::quote;

// One lock per file path for the whole process, so no two rewrites of a file interleave,
// whichever manager makes them.
std::mutex& writeLockFor(const std::string& path)
{
    // registryMutex covers only the lookup and is released on return, before the caller locks the
    // mutex it got, so a slow write to one file does not hold up writes to others.
    static std::mutex registryMutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(registryMutex);
    // Keyed by the cleaned path, so spellings that cleanPath reduces to the same text share one
    // mutex.
    auto& slot = locks[files::cleanPath(path)];
    if (!slot)
        slot = std::make_unique<std::mutex>();
    // The reference outlives the registry lock because entries are not erased and each mutex has
    // its own heap allocation.
    return *slot;
}

// The engine watches the file itself (its inode): a file renamed over it is noticed only once.
// So the file is truncated and rewritten in place, with the whole text in one write right
// after the truncation to keep the moment the engine can see a partial file short.
Status rewriteInPlace(const std::string& path, std::string_view text, const char* createContext,
                      const char* writeContext)
{
    // Must be held before open: O_TRUNC empties the file there, so a second writer would otherwise
    // cut off text the first is still writing.
    std::lock_guard lock(writeLockFor(path));
    // The mode, reduced by the umask, applies only when the file is created; an existing file
    // keeps its inode and permissions.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return wrap(createContext, files::systemError("open", path, errno));
    std::optional<Error> failure;
    // write may take only part of the text: if 4096 of 5000 bytes go out, the next round starts at
    // the remaining 904. Empty text skips the loop and leaves an empty file.
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Breaks out instead of returning, so the descriptor is still closed below. The old
            // content is already gone by now, and the file keeps whatever was written before the
            // error.
            failure = files::systemError("write", path, errno);
            break;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    // Some write errors surface only at close, so its result counts too, but it does not replace
    // an earlier and more telling write error.
    if (::close(fd) != 0 && !failure)
        failure = files::systemError("close", path, errno);
    if (failure)
        return wrap(writeContext, *failure);
    return {};
}

Status decodePlaylistTrack(const Json& value, PlaylistTrack& out)
{
    return json::readFields(value, {{"id", &out.ID},
                                    {"track_id", &out.TrackID},
                                    {"filename", &out.Filename},
                                    {"title", &out.Title},
                                    {"artist", &out.Artist},
                                    {"storage_url", &out.StorageURL},
                                    {"position", &out.Position},
                                    {"weight", &out.Weight},
                                    {"duration_seconds", &out.Duration}});
}

Status decodePlaylist(const Json& value, Playlist& out)
{
    return json::readFields(value, {{"id", &out.ID},
                                    {"station_id", &out.StationID},
                                    {"name", &out.Name},
                                    {"description", &out.Description},
                                    {"rotation_mode", &out.RotationMode},
                                    {"tracks", json::arrayOf(out.Tracks, decodePlaylistTrack)}});
}

} // namespace

// Expects an object with the array under "data". Kept copies are raw reply bodies read back
// through this same decoder, so a change here must still accept files already on disk.
Result<std::vector<Playlist>> decodePlaylistList(std::string_view body)
{
    auto doc = json::parseObject(body, "playlist list reply");
    if (!doc)
        return std::unexpected(doc.error());
    std::vector<Playlist> playlists;
    if (auto r = json::readFields(*doc, {{"data", json::arrayOf(playlists, decodePlaylist)}}); !r)
        return std::unexpected(r.error());
    return playlists;
}

// Same envelope as the list reply, but "data" holds a single playlist; the lambda binds the output
// so that decodePlaylist fits the one-argument form readFields calls.
Result<Playlist> decodePlaylistReply(std::string_view body)
{
    auto doc = json::parseObject(body, "playlist reply");
    if (!doc)
        return std::unexpected(doc.error());
    Playlist playlist;
    if (auto r = json::readFields(*doc, {{"data", [&](const Json& v) { return decodePlaylist(v, playlist); }}}); !r)
        return std::unexpected(r.error());
    return playlist;
}

PlaylistManager::PlaylistManager(std::string apiEndpoint, std::string token, std::string stationID,
                                 std::string mediaDir)
    : PlaylistManager(std::move(apiEndpoint), std::move(token), std::move(stationID), std::move(mediaDir),
                      Options{})
{
}

PlaylistManager::PlaylistManager(std::string apiEndpoint, std::string token, std::string stationID,
                                 std::string mediaDir, Options options)
    : PlaylistManager(std::move(apiEndpoint), fixedToken(std::move(token)), std::move(stationID), std::move(mediaDir),
                      options)
{
}

// The folder path is worked out even for an unsuitable station ID, but nothing is created for it;
// GenerateM3U repeats the check before writing there. A failure to create the folder is dropped
// here and shows up when a file in it is opened.
PlaylistManager::PlaylistManager(std::string apiEndpoint, std::shared_ptr<TokenSource> tokens, std::string stationID,
                                 std::string mediaDir, Options options)
    : m_apiEndpoint(std::move(apiEndpoint)),
      m_tokens(std::move(tokens)),
      m_stationID(std::move(stationID)),
      m_mediaDir(std::move(mediaDir)),
      m_playlistDir(config::DataLayout().stationFolder("playlists", m_stationID)),
      m_options(options)
{
    // A station ID such as ".." would put the folder somewhere else entirely.
    if (checkPlainName(m_stationID))
        (void)files::makeDirs(m_playlistDir, 0755);
}

// The body runs before any member is destroyed, so m_calls is closed while the token source,
// options and paths that running calls use still exist.
PlaylistManager::~PlaylistManager() { m_calls.close(); }

// Acts through the token that fetch hands to its request; rewriteInPlace does not look at it, so a
// rewrite already begun runs to its end.
void PlaylistManager::Stop() { m_calls.cancel(); }

template <class T>
Result<T> PlaylistManager::fetch(const std::string& url, Result<T> (*decode)(std::string_view),
                                 const std::string& keepAs, bool* refused) const
{
    // Cleared before the first return, so a call turned away at shutdown does not leave the
    // caller's old value standing.
    if (refused)
        *refused = false;
    auto call = m_calls.enter();
    if (!call)
        return fail("playlist manager shutting down");
    int status = 0;
    auto body = http::getAuthorized({.url = url, .tokens = m_tokens.get(), .timeout = m_options.timeout,
                                     .cancel = m_calls.token(), .status = &status},
                                    kBackendFailures);
    if (!body) {
        // Tells a back end that said no from one that could not answer: a failed request with
        // status 404 gives true, while 503, or a status still at its initial 0, gives false.
        if (refused)
            *refused = status >= 400 && status < 500;
        return std::unexpected(body.error());
    }
    auto decoded = decode(*body);
    // Only a body that decoded is kept, so a malformed reply cannot replace a usable copy. A
    // failed save is just logged, since the caller still gets its playlist.
    if (decoded && !keepAs.empty())
        if (auto st = files::keepCopy(keepAs, *body); !st)
            ORVEK_LOG("Warning: Could not keep a playlist for a start without the back end: {}", st.error());
    return decoded;
}

// An empty path or absent file is an ordinary "no copy kept" and is not logged; a copy that fails
// to decode is logged and left in place.
template <class T>
Result<T> PlaylistManager::kept(const std::string& path, Result<T> (*decode)(std::string_view)) const
{
    if (path.empty() || !files::exists(path))
        return fail("no copy kept");
    auto text = files::readFile(path);
    if (!text)
        return std::unexpected(text.error());
    auto decoded = decode(*text);
    if (!decoded) {
        ORVEK_LOG("Warning: Ignoring the kept playlist copy {}: {}", path, decoded.error());
        return fail("kept copy {} is unusable: {}", path, decoded.error());
    }
    return decoded;
}

// An empty result switches keeping off in fetch and makes kept report no copy. The empty ID needs
// its own test because the prefix and suffix would still form the name "playlist-.json".
std::string PlaylistManager::keptPath(const std::string& playlistID) const
{
    if (m_options.keptDir.empty() || playlistID.empty() || !checkPlainName("playlist-" + playlistID + ".json"))
        return "";
    return files::joinPath({m_options.keptDir, "playlist-" + playlistID + ".json"});
}

// Cannot collide with a single playlist's copy, whose name has "-" where this one has "s".
std::string PlaylistManager::keptListPath() const
{
    return m_options.keptDir.empty() ? "" : files::joinPath({m_options.keptDir, "playlists.json"});
}

Result<std::vector<Playlist>> PlaylistManager::FetchPlaylists(bool* refused) const
{
    return fetch(fmt::format("{}/api/stations/{}/playlists", m_apiEndpoint, m_stationID), &decodePlaylistList,
                 keptListPath(), refused);
}

Result<Playlist> PlaylistManager::FetchPlaylistWithTracks(const std::string& playlistID, bool* refused) const
{
    return fetch(fmt::format("{}/api/playlists/{}/tracks?stationId={}", m_apiEndpoint, playlistID, m_stationID),
                 &decodePlaylistReply, keptPath(playlistID), refused);
}

// Reads the disk only and does not enter m_calls, so it needs neither the back end nor an open
// manager.
Result<std::vector<Playlist>> PlaylistManager::KeptPlaylists() const
{
    return kept(keptListPath(),
                &decodePlaylistList);
}

Result<Playlist> PlaylistManager::KeptPlaylistWithTracks(const std::string& playlistID) const
{
    return kept(keptPath(playlistID), &decodePlaylistReply);
}

// A failed fetch returns before the file is touched, so the previous playlist stays in use. The
// entry taken here spans both steps, while the inner calls take their own as well.
Status PlaylistManager::UpdateLiquidsoapPlaylist(const std::string& liquidsoapPlaylistPath,
                                                 const std::string& playlistID) const
{
    auto call = m_calls.enter();
    if (!call)
        return fail("playlist manager shutting down");
    auto playlist = FetchPlaylistWithTracks(playlistID);
    if (!playlist)
        return wrap("failed to fetch playlist", playlist.error());
    return WriteLiquidsoapPlaylist(liquidsoapPlaylistPath, *playlist);
}

std::optional<TrackGains> PlaylistManager::trackGains() const
{
    if (!m_options.gains)
        return std::nullopt;
    return m_options.gains();
}

Status PlaylistManager::WriteLiquidsoapPlaylist(const std::string& liquidsoapPlaylistPath,
                                                const Playlist& fetched) const
{
    auto call = m_calls.enter();
    if (!call)
        return fail("playlist manager shutting down");
    const Playlist* playlist = &fetched;
    // One summary line a write, whatever the size of the library: the tracks left out are
    // counted; only a refused (unsafe) name is named, as the error it is.
    size_t missing = 0;
    // Held in a local because buildM3U gets a pointer into it; one snapshot of the gains serves
    // the whole file.
    const auto gains = trackGains();
    M3UText m3u = buildM3U(
        *playlist, m_mediaDir, &fileMissing,
        [&missing](const PlaylistTrack& track, const std::string&, EntryState state) {
            // The callback gets only the state, so the name is checked again for its reason. This
            // relies on Unsafe meaning a name checkPlainName refuses, as error() may be read only
            // from a failed result.
            if (state == EntryState::Unsafe)
                ORVEK_LOG("[Playlist] ✗ Skipped: {}", checkPlainName(track.Filename).error());
            else if (state == EntryState::Missing)
                ++missing;
        },
        gains ? &*gains : nullptr);
    if (auto r = rewriteInPlace(liquidsoapPlaylistPath, m3u.text, "failed to create playlist file",
                                "failed to write playlist file");
        !r)
        return r;
    const std::string leftOut = missing ? fmt::format("; {} not in the media folder yet", missing) : std::string();
    if (m3u.entries > 0) {
        ORVEK_LOG("✓ Updated Liquidsoap playlist: {} ({} tracks{})", text::forLog(playlist->Name), m3u.entries,
                  leftOut);
        return {};
    }
    // Reported as an error although the file has already been rewritten; the earlier content is
    // not restored.
    return fail("no tracks written to playlist (tracks may not be synced yet)");
}

// Both IDs become parts of the path, so both are checked before it is built. Unlike
// WriteLiquidsoapPlaylist, this returns the path even when no track made it into the file.
Result<std::string> PlaylistManager::GenerateM3U(const Playlist& playlist) const
{
    auto call = m_calls.enter();
    if (!call)
        return fail("playlist manager shutting down");
    if (auto r = checkPlainName(m_stationID); !r)
        return fail("failed to create M3U file: invalid station ID {}", quote(m_stationID));
    if (auto r = checkPlainName(playlist.ID + ".m3u"); !r || playlist.ID.empty())
        return fail("failed to create M3U file: invalid playlist ID {}", quote(playlist.ID));
    std::string path = files::joinPath({m_playlistDir, playlist.ID + ".m3u"});

    const auto gains = trackGains();
    M3UText m3u = buildM3U(
        playlist, m_mediaDir, &fileMissing,
        [](const PlaylistTrack& track, const std::string&, EntryState state) {
            if (state == EntryState::Missing)
                ORVEK_LOG("Warning: Track file not found locally: {}", track.Filename);
            else if (state == EntryState::Unsafe)
                ORVEK_LOG("Warning: Track skipped: {}", checkPlainName(track.Filename).error());
        },
        gains ? &*gains : nullptr);
    if (auto r = rewriteInPlace(path, m3u.text, "failed to create M3U file", "failed to write M3U file"); !r)
        return std::unexpected(r.error());
    ORVEK_LOG("Generated M3U playlist: {} ({} tracks, mode={})", text::forLog(playlist.Name),
              playlist.Tracks.size(), text::forLog(playlist.RotationMode));
    return path;
}

// The default is whichever playlist the back end lists first. Its tracks come from a second
// request, and a failure of either request is returned without turning to the kept copies.
Result<std::string> PlaylistManager::GetDefaultPlaylist() const
{
    auto call = m_calls.enter();
    if (!call)
        return fail("playlist manager shutting down");
    auto playlists = FetchPlaylists();
    if (!playlists)
        return std::unexpected(playlists.error());
    if (playlists->empty())
        return fail("no playlists found");
    auto playlist = FetchPlaylistWithTracks(playlists->front().ID);
    if (!playlist)
        return std::unexpected(playlist.error());
    return GenerateM3U(*playlist);
}

} // namespace orvek::media
