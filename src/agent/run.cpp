// The making of a run: its services and collaborators wired to the agent, and the host side of
// the run that the collaborators reach the agent through.
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/kept_start.h"
#include "agent/run.h"
#include "common/logger.h"
#include "config/audio_settings.h"
#include "config/data_layout.h"
#include "media/loudness.h"

namespace orvek::agent {

// Members are built in the order run.h declares them, so stop and auth exist before engine and
// link take them. The services playlists, sync and schedule are still null here; makeRun fills
// them in. The link's callbacks capture this, so a Run must stay at one address.
Agent::Run::Run(Agent& owner, const config::ConnectionProfile& profile)
    : agent(owner), apiEndpoint(profile.APIEndpoint), stationID(profile.StationID),
      auth(std::make_shared<auth::AuthClient>(profile.APIEndpoint, profile.APIKey, profile.APISecret)),
      engine(*this, *owner.m_engine, owner.m_options, profile.StationID, stop.get_token(), owner.m_supervising,
             owner.m_lastTurn),
      link(*this, owner.m_options, profile, auth, stop.get_token(), owner.m_linking,
           {.attach = [this](ws::Client& client) { agent.registerEventHandlers(*this, client); },
            .caughtUp =
                [this] {
                    // Commands may have been missed while the channel was down. A request only
                    // sets a flag and notifies, so the link's thread does not wait for the
                    // fetches.
                    scheduleSync.request();
                    mediaSync.request();
                }})
{
}

// Runs fn with the agent's fence held throughout, so closed cannot change halfway. False means
// either that the run is closed and fn never ran, or that fn itself returned false.
bool Agent::Run::fenced(const std::function<bool()>& fn)
{
    std::lock_guard lock(agent.m_fence);
    if (closed)
        return false;
    return fn();
}

void Agent::Run::noteStatus(const StatusUpdate& update)
{
    link.noteMode(agent.m_status.update(update), update.mode);
}

void Agent::Run::sendStatus()
{
    // Without a connected channel the report is dropped, not queued; one sent later carries the
    // status of its own moment.
    auto channel = link.channel();
    if (!channel || !channel->IsConnected())
        return;
    Status status = agent.GetStatus();
    nlohmann::json report = {
        {"status", "online"},
        {"streaming", status.Streaming},
        {"mode", status.Mode},
        {"uptime", status.Uptime},
        {"version", kStatusVersion},
        {"liquidsoap", liquidsoap::toJson(agent.m_engine->GetStatus())},
    };
    if (auto st = channel->Emit("agent:status", report); !st)
        ORVEK_LOG("Failed to send status: {}", st.error());
}

// Starts work on a thread the run owns. Once threadsClosed is set the work is silently dropped, so
// callers cannot count on it running. An exception leaving work would end the process.
void Agent::Run::spawn(std::function<void()> work)
{
    std::lock_guard lock(threadsMu);
    if (threadsClosed)
        return;
    // Ended threads are reaped at the next spawn, so the list does not grow with each short job.
    // The flag is set after work returns, which keeps the join brief although threadsMu is held. A
    // thread that calls spawn itself still has its flag false and so never joins itself.
    std::erase_if(threads, [](RunThread& t) { return t.finished->load(); }); // joins them
    // Shared by the thread and its list entry, since entries move when the vector grows or is
    // pruned.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    threads.push_back({std::jthread([work = std::move(work), finished] {
                           work();
                           finished->store(true);
                       }),
                       finished});
}

// Builds the services and wires their callbacks but starts no thread; startThreads does that once
// the run is complete.
std::shared_ptr<Agent::Run> Agent::makeRun(const config::Config& cfg, const config::ConnectionProfile& profile)
{
    auto run = std::make_shared<Run>(*this, profile);
    // The callbacks capture this plain pointer: a shared_ptr held by services the run owns would
    // form a cycle and keep the run alive for good.
    Run* r = run.get();
    media::SyncService::Options media = m_options.media;
    // A setting of 0 or less still downloads one file at a time.
    media.downloadParallel = std::clamp(cfg.DownloadParallel, 1, config::kMaxDownloadParallel);
    // Negative limits become 0 before the cast; -1 would otherwise turn into a huge unsigned
    // number.
    media.downloadLimitKbps = static_cast<uint64_t>(std::max(cfg.DownloadLimitKbps, 0));
    const config::DataLayout layout(cfg);
    media.mediaDir = layout.stationMedia(profile.StationID);
    media.earlierMediaDir = layout.earlierStationMedia(profile.StationID);
    run->sync = std::make_shared<media::SyncService>(profile.APIEndpoint, run->auth, profile.StationID, media);
    // What the station keeps for a start without the back end.
    const std::string kept = keptDir(profile.StationID);
    // Needs sync made first, for its media folder. If kept is empty the option stays empty too,
    // since appending would give "/playlists" at the file system's root. The gains function copies
    // the station ID, as profile is only a reference, and reads the loudness target when it is
    // called.
    run->playlists = std::make_shared<media::PlaylistManager>(
        profile.APIEndpoint, run->auth, profile.StationID, run->sync->GetMediaDir(),
        media::PlaylistManager::Options{
            .keptDir = kept.empty() ? "" : kept + "/playlists",
            .gains = [station = profile.StationID] {
                return media::loudnessGains(station, config::engineAudioSettings().loudnessTarget);
            }});
    schedule::ScheduleOptions scheduleOptions = m_options.schedule;
    scheduleOptions.keptCopy = kept.empty() ? "" : kept + "/schedule.json";
    run->schedule = std::make_shared<schedule::ScheduleService>(profile.APIEndpoint, run->auth, profile.StationID,
                                                                scheduleOptions);
    run->auth->SetOnRefused([r] { r->link.wake(); });
    // The pass itself reports its beginning, so requests made while it waits for its turn join it,
    // and later ones cause another pass.
    run->sync->SetOnPassBegins([r] { r->mediaSync.begun(); });
    run->sync->SetOnPassEnds([this, r](const media::SyncService::PassReport& pass) {
        r->loudness.request(); // what the pass verified is measured in the background
        // With 40 tracks in the pass and 3 missing, Verified is 37.
        count([&](Counters& c) {
            c.LastPass = MediaPass{
                .Tracks = pass.tracks,
                .Verified = pass.tracks - pass.missing,
                .Missing = pass.missing,
                .Ended = std::chrono::system_clock::now(),
                .Seconds = std::chrono::duration<double>(pass.took).count(),
            };
        });
    });
    run->sync->SetOnReceived([this](size_t bytes) { count([&](Counters& c) { c.BytesDownloaded += bytes; }); });
    run->schedule->SetOnChange(
        [this, r](const std::optional<schedule::ScheduleBlock>& block) { handleScheduleChange(*r, block); });
    run->schedule->SetOnNewList(
        [this, r](const std::vector<schedule::ScheduleBlock>& blocks) { keepPlaylistsFor(*r, blocks); });
    return run;
}

// The run's own threads, before anything can start the engine.
void Agent::Run::startThreads()
{
    spawn([this] { engine.supervise(); });
    spawn([this] { engine.watch(); });
    // serve looks at stop only while waiting for a request, so a syncMedia under way has to end
    // before this thread can.
    spawn([this] { mediaSync.serve(stop.get_token(), [this] { agent.syncMedia(*this); }); });
    spawn([this] {
        loudness.serve(stop.get_token(), [this] {
            // Marked as begun before measuring: a pass that ends meanwhile sets the request again,
            // and however many do, one more round follows.
            loudness.begun();
            agent.measureLoudness(*this);
        });
    });
    spawn([this] {
        scheduleSync.serve(stop.get_token(), [this] {
            scheduleSync.begun(); // a fetch is one request: it begins at once
            agent.syncSchedule(*this);
        });
    });
}

} // namespace orvek::agent
