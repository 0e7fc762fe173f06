// The agent's reactions to the back end's commands and to schedule changes, and the writes of
// the engine's playlist file.
#include <set>

#include "agent/agent.h"
#include "agent/run.h"
#include "common/json_util.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "config/audio_settings.h"
#include "media/loudness.h"
#include "media/verified.h"

namespace orvek::agent {
namespace {

using json::Json;

// A JSON value as the welcome line shows it: text without quotes, "<nil>" for none.
std::string plainValue(const Json* value)
{
    if (!value || value->is_null())
        return "<nil>";
    if (value->is_string())
        return value->get<std::string>();
    return value->dump();
}

} // namespace

void Agent::registerEventHandlers(Run& run, ws::Client& client)
{
    Run* r = &run;
    client.On("agent:welcome", [this, r](const std::string& payload) {
        // The message is shown whatever its type, so it is looked up rather than read as text.
        if (auto j = json::parseObject(payload, "welcome"); j && j->is_object()) {
            auto it = j->find("message");
            ORVEK_LOG("✓ Connected: {}", text::forLog(plainValue(it == j->end() ? nullptr : &*it)));
        }
        r->setStatus({}); // connected is read from the channel itself
    });
    client.On("command:go_live", [this, r](const std::string&) {
        ORVEK_LOG("📢 Received GO LIVE command");
        handleGoLive(*r);
    });
    client.On("command:stop_live", [this, r](const std::string&) {
        ORVEK_LOG("📢 Received STOP LIVE command");
        handleStopLive(*r);
    });
    client.On("command:reload_engine", [this, r](const std::string&) {
        ORVEK_LOG("📢 Received RELOAD ENGINE command");
        r->engine.reload();
    });
    client.On("command:update_schedule", [r](const std::string&) {
        ORVEK_LOG("📢 Received UPDATE SCHEDULE command");
        r->scheduleSync.request();
    });
    client.On("command:sync_media", [r](const std::string&) {
        ORVEK_LOG("📢 Received SYNC MEDIA command");
        r->mediaSync.request();
    });
    client.On("command:update_playlist", [this, r](const std::string& payload) {
        ORVEK_LOG("📢 Received UPDATE PLAYLIST command");
        // Without a usable playlist id the scheduled playlist is written again.
        std::string playlistID;
        if (auto j = json::parseObject(payload, "playlist update"); j && json::readFields(*j, {{"playlistId", &playlistID}}) &&
            !playlistID.empty()) {
            updatePlaylistByID(*r, playlistID);
            return;
        }
        writeScheduledPlaylist(*r);
    });
}

void Agent::syncSchedule(Run& run)
{
    if (auto st = run.schedule->SyncSchedule(); !st) {
        if (!run.stop.stop_requested())
            ORVEK_LOG("Schedule sync failed: {}", st.error());
    } else {
        ORVEK_LOG("✓ Schedule synced");
    }
}

void Agent::syncMedia(Run& run)
{
    if (auto st = run.sync->Sync(); !st) {
        if (!run.stop.stop_requested())
            ORVEK_LOG("Media sync failed: {}", st.error());
        return;
    }
    writeScheduledPlaylist(run);
}

// Measures what the last pass verified and the record lacks; when that changed the gains, the
// engine's playlist is written again with them.
void Agent::measureLoudness(Run& run)
{
    const double target = config::engineAudioSettings().loudnessTarget;
    if (target == 0)
        return;
    const auto before = media::loudnessGains(run.stationID, target);
    const int measured = media::measureLibrary(
        run.stationID, run.sync->GetMediaDir(), run.stop.get_token(),
        {.progress = [this, r = &run](int done, int total) {
            r->setState([&](AgentState& s) {
                s.LoudnessDone = done;
                s.LoudnessTotal = done < total ? total : 0;
            });
        }});
    run.setState([](AgentState& s) { s.LoudnessDone = s.LoudnessTotal = 0; });
    if (measured > 0 && !run.stop.stop_requested() && run.engineStarted.load() &&
        media::loudnessGains(run.stationID, target) != before)
        writeScheduledPlaylist(run);
}

void Agent::handleScheduleChange(Run& run, const std::optional<schedule::ScheduleBlock>& block)
{
    if (run.stop.stop_requested())
        return;
    if (!block) {
        ORVEK_LOG("[Schedule] No active schedule block, using default playlist");
        updatePlaylist(run);
        return;
    }
    ORVEK_LOG("[Schedule] Active block: {} (type: {})", text::forLog(block->Name), text::forLog(block->SourceType));
    if (block->SourceType == "playlist") {
        if (block->SourceID && !block->SourceID->empty()) {
            ORVEK_LOG("[Schedule] Switching to playlist: {}", text::forLog(*block->SourceID));
            updatePlaylistByID(run, *block->SourceID);
        } else {
            ORVEK_LOG("[Schedule] Playlist block has no source ID, using default");
            updatePlaylist(run);
        }
    } else if (block->SourceType == "live") {
        ORVEK_LOG("[Schedule] Live block active - expecting live input");
    } else if (block->SourceType == "replay") {
        ORVEK_LOG("[Schedule] Replay block active (source ID: {})", text::forLog(block->SourceID.value_or("<nil>")));
    } else {
        ORVEK_LOG("[Schedule] Unknown source type: {}", text::forLog(block->SourceType));
    }
}

void Agent::handleGoLive(Run& run)
{
    ORVEK_LOG("🔴 Going LIVE - switching to live input mode");
    // The event goes with the change of mode: none when the mode is live already.
    run.setStatus({.mode = "live"});
    ORVEK_LOG("✓ Live mode activated - waiting for live input");
}

void Agent::handleStopLive(Run& run)
{
    ORVEK_LOG("⏹️  Stopping LIVE - switching back to auto mode");
    run.setStatus({.mode = "auto"});
    handleScheduleChange(run, run.schedule->GetCurrentBlock());
    ORVEK_LOG("✓ Auto mode restored");
}

bool Agent::writeScheduledPlaylist(Run& run)
{
    auto block = run.schedule->GetCurrentBlock();
    if (block && block->SourceType == "playlist" && block->SourceID && !block->SourceID->empty())
        return updatePlaylistByID(run, *block->SourceID);
    return updatePlaylist(run);
}

bool Agent::updatePlaylist(Run& run)
{
    if (run.stop.stop_requested())
        return false;
    bool refused = false;
    auto playlists = run.link.offline() ? fail("the back end is unreachable") : run.playlists->FetchPlaylists(&refused);
    // A copy kept from the back end stands in only while it cannot be reached, never for its "no".
    if (!playlists && !refused && !run.stop.stop_requested())
        if (auto kept = run.playlists->KeptPlaylists()) {
            ORVEK_LOG("Playlists not fetched ({}): the default is the first of the list kept from the back end",
                      playlists.error());
            playlists = std::move(kept);
        }
    if (playlists && !playlists->empty())
        return updatePlaylistByID(run, playlists->front().ID) || (run.link.offline() && playLocalLibrary(run));
    if (run.stop.stop_requested())
        return false;
    ORVEK_LOG("No default playlist available: {}", playlists ? std::string("<nil>") : playlists.error().message());
    return run.link.offline() && playLocalLibrary(run);
}

bool Agent::updatePlaylistByID(Run& run, const std::string& playlistID)
{
    if (run.stop.stop_requested())
        return false;
    // Requests are numbered as they come; one whose fetch finishes after a later one was
    // written is stale and dropped, so the file always holds the latest request.
    const uint64_t request = ++m_playlistRequests;
    ORVEK_LOG("Updating playlist: {}", text::forLog(playlistID));
    bool refused = false;
    auto playlist =
        run.link.offline() ? fail("the back end is unreachable") : run.playlists->FetchPlaylistWithTracks(playlistID, &refused);
    if (!playlist) {
        if (run.stop.stop_requested())
            return false;
        if (refused) {
            ORVEK_LOG("Failed to update playlist: failed to fetch playlist: {} (the back end's answer: the playlist "
                      "file stays as it was)",
                      playlist.error());
            return false;
        }
        auto kept = run.playlists->KeptPlaylistWithTracks(playlistID);
        if (!kept) {
            ORVEK_LOG("Failed to update playlist: failed to fetch playlist: {} (kept copy: {})", playlist.error(),
                      kept.error());
            return false;
        }
        ORVEK_LOG("Playlist {} not fetched ({}): playing the copy kept from the back end",
                  text::forLog(playlistID), playlist.error());
        playlist = std::move(kept);
    }
    return writePlaylist(run, request, *playlist);
}

// Every verified track of the media folder, by name: what a station without the back end plays
// when it kept no playlist it can use.
bool Agent::playLocalLibrary(Run& run)
{
    const uint64_t request = ++m_playlistRequests;
    media::Playlist library{.Name = "Local library"};
    for (std::string& name : media::verifiedTracks(run.stationID, run.sync->GetMediaDir()))
        library.Tracks.push_back({.Filename = std::move(name)});
    ORVEK_LOG("No kept playlist to play: playing the {} verified tracks of the local library", library.Tracks.size());
    return writePlaylist(run, request, library);
}

bool Agent::writePlaylist(Run& run, uint64_t request, const media::Playlist& playlist)
{
    bool written = false;
    run.fenced([&] {
        if (request < m_playlistWritten) {
            ORVEK_LOG("Playlist {} not written: a later playlist request came first", text::forLog(playlist.ID));
            return true;
        }
        m_playlistWritten = request;
        auto st = run.playlists->WriteLiquidsoapPlaylist(m_engine->GetPlaylistPath(), playlist);
        if (!st)
            ORVEK_LOG("Failed to update playlist: {}", st.error());
        written = st.has_value();
        return true;
    });
    return written;
}

void Agent::keepPlaylistsFor(Run& run, const std::vector<schedule::ScheduleBlock>& blocks)
{
    std::set<std::string> named;
    for (const auto& block : blocks)
        if (block.SourceType == "playlist" && block.SourceID && !block.SourceID->empty())
            named.insert(*block.SourceID);
    // Fetching keeps them: a block that begins while the back end is away can still be played.
    run.spawn([r = &run, named = std::move(named)] {
        (void)r->playlists->FetchPlaylists();
        for (const std::string& id : named) {
            if (r->stop.stop_requested() || r->link.offline())
                return;
            if (auto p = r->playlists->FetchPlaylistWithTracks(id); !p && !r->stop.stop_requested())
                ORVEK_LOG("Could not keep playlist {} for a start without the back end: {}", text::forLog(id),
                          p.error());
        }
    });
}

} // namespace orvek::agent
