// The agent's lifecycle: Start, Stop and the run's hand-over between them.
#include "agent/agent.h"

#include "media/loudness.h"
#include "agent/kept_start.h"
#include "config/audio_settings.h"
#include "config/data_layout.h"
#include "agent/run.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/stop_wait.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace orvek::agent {
namespace {

// Finished files only: a cut transfer leaves its partial files, which play nothing.
bool holdsTracks(const media::SyncService& sync)
{
    auto tracks = sync.GetLocalTracks();
    return tracks && !tracks->empty();
}

} // namespace

Agent::Agent(std::shared_ptr<config::SharedConfig> config, std::unique_ptr<Engine> engine, AgentOptions options)
    : m_config(std::move(config)), m_options(std::move(options)),
      m_engine(engine ? std::move(engine) : makeControllerEngine(m_config)),
      m_lastTurn(std::chrono::steady_clock::now().time_since_epoch().count())
{
    m_status.setReality([this] { return reality(); });
    // On the engine's monitor thread, which a start under the fence may be joining: no fence here.
    m_engine->SetOnUnexpectedExit([this](const std::string& how) {
        if (auto run = currentRun())
            reportTrouble(*run, {"Engine exited unexpectedly", how});
        m_status.touch();
    });
    // On the engine's output reader, which a start may be waiting for: handed to the run's watcher.
    m_engine->SetOnReport([this](const liquidsoap::Report& report) {
        if (auto run = currentRun()) {
            {
                std::lock_guard lock(run->reportsMu);
                run->reports.push_back(report);
            }
            run->reportsCv.notify_all();
        }
        if (report.kind == liquidsoap::ReportKind::OutputConnected ||
            report.kind == liquidsoap::ReportKind::OutputDisconnected ||
            report.kind == liquidsoap::ReportKind::OutputError)
            m_status.touch(); // streaming is read from the engine: tell the listeners it moved
    });
}

Agent::~Agent()
{
    if (IsRunning())
        Stop();
    m_engine->SetOnUnexpectedExit(nullptr);
    m_engine->SetOnReport(nullptr);
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(m_runMu);
        run = std::move(m_run);
    }
    if (run)
        teardown(*run); // a run whose start failed is torn down already; this is then quick
}

std::shared_ptr<config::SharedConfig> Agent::config() const
{
    std::lock_guard lock(m_configMu);
    return m_config;
}

std::shared_ptr<Agent::Run> Agent::currentRun() const
{
    std::lock_guard lock(m_runMu);
    return m_run;
}

void Agent::UpdateConfig(std::shared_ptr<config::SharedConfig> config)
{
    auto active = config->read([](const config::Config& c) -> std::optional<config::ConnectionProfile> {
        if (const auto* p = c.GetActiveProfile())
            return *p;
        return std::nullopt;
    });
    auto run = currentRun();
    bool newCredentials = false;
    {
        std::lock_guard lock(m_configMu);
        m_config = std::move(config);
        // The same station with another key or secret: the running start signs in with them.
        if (run && active && IsRunning() && active->APIEndpoint == run->apiEndpoint &&
            active->StationID == run->stationID && (active->APIKey != run->apiKey || active->APISecret != run->apiSecret)) {
            run->apiKey = active->APIKey;
            run->apiSecret = active->APISecret;
            run->auth->SetCredentials(active->APIKey, active->APISecret);
            newCredentials = true;
        }
    }
    if (active)
        ORVEK_LOG("✓ Agent config updated (Profile: {}, Station: {})", active->Name, active->StationID);
    if (newCredentials) {
        Run* r = run.get();
        spawn(*run, [this, r] { credentialsChanged(*r); });
    } else if (run && IsRunning()) {
        Run* r = run.get();
        spawn(*run, [this, r] { liveInputChanged(*r); });
    }
}

bool Agent::IsRunning() const
{
    std::shared_lock lock(m_runningMu);
    return m_running;
}

std::optional<liquidsoap::StatusMap> Agent::GetLiquidsoapStatus() const
{
    if (!m_engine)
        return std::nullopt;
    return m_engine->GetStatus();
}

Reality Agent::reality() const
{
    Reality now;
    // Streaming is the engine's stream at Icecast, as it reports it; a script that does not
    // report (kept by an older version) is taken at its word while it runs.
    if (m_engine->IsRunning()) {
        const liquidsoap::Signals signals = m_engine->GetSignals();
        now.streaming = !signals.reporting || signals.outputConnected;
    }
    if (auto run = currentRun())
        if (auto channel = run->channel())
            now.connected = channel->IsConnected();
    return now;
}

void Agent::runStatus(Run& run, const StatusUpdate& update)
{
    fenced(run, [&] {
        noteMode(run, m_status.update(update), update.mode);
        return true;
    });
    sendLiveEvents(run);
}

void Agent::runState(Run& run, const std::function<void(AgentState&)>& edit)
{
    fenced(run, [&] {
        m_status.change(edit);
        return true;
    });
}

Counters Agent::GetCounters() const
{
    Counters counters;
    {
        std::lock_guard lock(m_countersMu);
        counters = m_counters;
    }
    counters.DeadAirSeconds = m_status.deadAirSeconds();
    counters.LiveConnected = m_engine->IsRunning() && m_engine->GetSignals().liveConnected;
    return counters;
}

std::chrono::steady_clock::time_point Agent::LastTurn() const
{
    auto turn = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_lastTurn.load()));
    // The watcher turns whatever the others do: a supervisor stuck at the fence behind a crashed
    // engine, or a keeper stuck in its dial, holds the agent's progress where it overran.
    const auto now = std::chrono::steady_clock::now();
    for (const Progress* p : {&m_supervising, &m_linking})
        if (auto overdue = p->overdueSince(now))
            turn = std::min(turn, *overdue);
    return turn;
}

void Agent::count(const std::function<void(Counters&)>& edit)
{
    std::lock_guard lock(m_countersMu);
    edit(m_counters);
}

void Agent::spawn(Run& run, std::function<void()> work)
{
    std::lock_guard lock(run.threadsMu);
    if (run.threadsClosed)
        return;
    std::erase_if(run.threads, [](RunThread& t) { return t.finished->load(); }); // joins them
    auto finished = std::make_shared<std::atomic<bool>>(false);
    run.threads.push_back({std::jthread([work = std::move(work), finished] {
                               work();
                               finished->store(true);
                           }),
                           finished});
}

orvek::Status Agent::Start()
{
    // The live input's password: the profile's own, made now when it has none (the file keeps
    // it at the next save).
    config()->modify([](config::Config& c) { config::EnsureHarborPasswords(c); });
    const config::Config cfg = config()->snapshot();
    std::shared_ptr<Run> run, previous;
    {
        std::lock_guard lifecycle(m_lifecycleMu);
        {
            std::unique_lock lock(m_runningMu);
            if (m_running) {
                ORVEK_LOG("Agent is already running");
                return ok();
            }
        }
        const config::ConnectionProfile* profile = cfg.GetActiveProfile();
        if (!profile)
            return fail("no active profile configured");

        run = std::make_shared<Run>();
        run->apiEndpoint = profile->APIEndpoint;
        run->stationID = profile->StationID;
        {
            std::lock_guard lock(m_configMu);
            run->apiKey = profile->APIKey;
            run->apiSecret = profile->APISecret;
        }
        run->auth = std::make_shared<auth::AuthClient>(profile->APIEndpoint, profile->APIKey, profile->APISecret);
        media::SyncService::Options media = m_options.media;
        media.downloadParallel = std::clamp(cfg.DownloadParallel, 1, config::kMaxDownloadParallel);
        media.downloadLimitKbps = static_cast<uint64_t>(std::max(cfg.DownloadLimitKbps, 0));
        const config::DataLayout layout(cfg);
        media.mediaDir = layout.stationMedia(profile->StationID);
        media.earlierMediaDir = layout.earlierStationMedia(profile->StationID);
        run->sync = std::make_shared<media::SyncService>(profile->APIEndpoint, run->auth, profile->StationID, media);
        // What the station keeps for a start without the back end.
        const std::string kept = keptDir(profile->StationID);
        run->playlists = std::make_shared<media::PlaylistManager>(
            profile->APIEndpoint, run->auth, profile->StationID, run->sync->GetMediaDir(),
            media::PlaylistManager::Options{
                .keptDir = kept.empty() ? "" : kept + "/playlists",
                .gains = [station = profile->StationID] {
                    return media::loudnessGains(station, config::engineAudioSettings().loudnessTarget);
                }});
        schedule::ScheduleOptions scheduleOptions = m_options.schedule;
        scheduleOptions.keptCopy = kept.empty() ? "" : kept + "/schedule.json";
        run->schedule = std::make_shared<schedule::ScheduleService>(profile->APIEndpoint, run->auth,
                                                                    profile->StationID, scheduleOptions);
        Run* r = run.get();
        run->auth->SetOnRefused([r] { r->wakeLink(); });
        run->sync->SetOnPassBegins([r] { r->mediaSync.begun(); });
        run->sync->SetOnPassEnds([this, r](const media::SyncService::PassReport& pass) {
            r->loudness.request(); // what the pass verified is measured in the background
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
        {
            std::unique_lock lock(m_runningMu);
            m_running = true;
        }
        std::lock_guard lock(m_runMu);
        previous = std::exchange(m_run, run);
    }
    previous.reset(); // its threads are joined; what is left goes here, on the caller's thread

    m_status.restartClock();
    m_status.change([](AgentState& s) {
        s = AgentState{.Run = RunPhase::Starting, .Engine = s.Engine};
    });
    Run* r = run.get();
    spawn(*run, [this, r] { superviseEngine(*r); }); // before any engine start
    spawn(*run, [this, r] { watchEngine(*r); });
    spawn(*run, [this, r] { r->mediaSync.serve(r->stop.get_token(), [this, r] { syncMedia(*r); }); });
    spawn(*run, [this, r] {
        r->loudness.serve(r->stop.get_token(), [this, r] {
            r->loudness.begun();
            measureLoudness(*r);
        });
    });
    spawn(*run, [this, r] {
        r->scheduleSync.serve(r->stop.get_token(), [this, r] {
            r->scheduleSync.begun(); // a fetch is one request: it begins at once
            syncSchedule(*r);
        });
    });
    return startRun(run, cfg);
}

orvek::Status Agent::cancelled()
{
    ORVEK_LOG("Start cancelled: the agent was stopped");
    return fail("start cancelled");
}

orvek::Status Agent::abandonStart(const std::shared_ptr<Run>& run, std::unexpected<Error> error)
{
    // A start that fails on its own ends its run, unless a Stop got there first.
    {
        std::lock_guard lifecycle(m_lifecycleMu);
        if (run->stop.stop_requested())
            return cancelled();
        run->stop.request_stop();
        std::unique_lock lock(m_runningMu);
        m_running = false;
    }
    teardown(*run);
    m_status.change([](AgentState& s) {
        s.Run = RunPhase::Stopped;
        s.Channel = ChannelPhase::Down;
        s.Offline = false;
        s.FirstPass = false;
        s.SilentSince.reset();
    });
    return error;
}

orvek::Status Agent::startRun(const std::shared_ptr<Run>& run, const config::Config& cfg)
{
    auto stopped = [&] { return run->stop.stop_requested(); };
    // Sign-in or the channel failed: recorded as the status's last error; the station goes on
    // air from what it kept, or the start fails.
    auto failed = [&](const Error& cause, std::string_view lastError, std::string_view step) -> orvek::Status {
        if (stopped())
            return cancelled();
        runStatus(*run, {.lastError = fmt::format("{}: {}", lastError, cause)});
        if (run->auth->SignInRefused()) {
            // The key or secret is wrong: not an outage, and not to be hammered.
            ORVEK_LOG("{}", kSignInRefused);
            runState(*run, [](AgentState& s) { s.SignInRefused = true; });
        }
        return startWithoutBackEnd(run, cfg, fmt::format("{}: {}", step, cause), wrap(step, cause));
    };

    ORVEK_LOG("Authenticating with backend...");
    if (auto st = run->auth->Authenticate(); !st)
        return failed(st.error(), "Authentication failed", "authentication failed");
    if (stopped())
        return cancelled();
    ORVEK_LOG("✓ Authentication successful");
    count([](Counters& c) { ++c.SignIns; });
    auto token = run->auth->GetToken();
    if (!token)
        return abandonStart(run, wrap("failed to get token", token.error()));

    auto channel = makeChannel(*run, *token);
    if (!channel)
        return cancelled();
    ORVEK_LOG("Connecting to WebSocket...");
    runState(*run, [](AgentState& s) { s.Channel = ChannelPhase::Connecting; });
    if (auto st = channel->Connect(); !st)
        return failed(st.error(), "WebSocket connection failed", "failed to connect to WebSocket");
    if (stopped())
        return cancelled();
    runStatus(*run, {.mode = "auto"});
    runState(*run, [](AgentState& s) { s.Channel = ChannelPhase::Connected; });
    Run* r = run.get();
    spawn(*run, [this, r] { keepLinked(*r); });
    return finishStart(*run, cfg, false);
}

orvek::Status Agent::startWithoutBackEnd(const std::shared_ptr<Run>& run, const config::Config& cfg,
                                         const std::string& why, std::unexpected<Error> failure)
{
    auto kept = keptStart(run->stationID, run->sync->GetMediaDir());
    if (!kept) {
        ORVEK_LOG("Cannot go on air without the back end: {}", kept.error());
        return abandonStart(run, std::move(failure));
    }
    ORVEK_LOG("📻 On air without the back end ({}): playing the {} verified tracks kept for station {} with "
              "the engine script of {}; signing in again in the background",
              why, kept->verifiedTracks, run->stationID, time::formatLogStamp(kept->keptAt));
    run->keptScript = kept->script;
    run->scriptReady = true;
    run->offlineSince = std::chrono::steady_clock::now();
    run->offline = true;
    runStatus(*run, {.mode = "auto"});
    runState(*run, [](AgentState& s) {
        s.Channel = ChannelPhase::Down;
        s.Offline = true;
    });

    orvek::Status installed = ok();
    if (!fenced(*run, [&] {
            installed = m_engine->UseScript(kept->script, kept->target);
            return true;
        }))
        return cancelled();
    if (!installed) {
        ORVEK_LOG("Cannot go on air without the back end: {}", installed.error());
        return abandonStart(run, std::move(failure));
    }
    // As installed, with the live input of now: what a later configuration is compared with.
    run->keptScript = files::readFile(m_engine->GetConfigPath()).value_or(kept->script);
    // The schedule as last fetched picks the playlist; its first evaluation may write it already.
    if (auto st = run->schedule->StartFromKeptCopy(); !st && !run->stop.stop_requested())
        ORVEK_LOG("Warning: Failed to start schedule service: {}", st.error());
    if (run->stop.stop_requested())
        return cancelled();
    if (!writeScheduledPlaylist(*run) && !run->stop.stop_requested())
        playLocalLibrary(*run);
    run->engineStarted = true;
    if (auto st = startEngine(*run); !st && !run->stop.stop_requested())
        reportTrouble(*run, {"Engine could not be started", st.error().message()});

    Run* r = run.get();
    spawn(*run, [this, r, cfg] { comeBack(*r, cfg); });
    {
        std::lock_guard lifecycle(m_lifecycleMu);
        if (run->stop.stop_requested())
            return cancelled();
        m_status.change([](AgentState& s) { s.Run = RunPhase::Running; });
    }
    ORVEK_LOG("✓ Agent is running without the back end");
    return ok();
}

bool Agent::configureEngine(Run& run, const std::string& stationID)
{
    ORVEK_LOG("🔧 Fetching streaming configuration from backend...");
    auto sc = run.auth->GetStreamingConfig();
    if (run.stop.stop_requested())
        return false;
    if (sc) {
        ORVEK_LOG("✅ Streaming config fetched successfully");
        ORVEK_LOG("   Using Icecast: {}:{}{}", sc->Icecast.Host, sc->Icecast.Port, sc->Icecast.Mount);
        return generateScript(run, *sc);
    }
    ORVEK_LOG("⚠️  Warning: Failed to fetch streaming config: {}", sc.error());
    // Never a guessed target: the engine as it is, else the last configuration that was on air.
    if (run.scriptReady) {
        ORVEK_LOG("  The engine keeps the configuration it is on air with");
        return true;
    }
    if (auto kept = keptScript(stationID); kept) {
        ORVEK_LOG("  Using the configuration station {} was last on air with ({}; kept {})", stationID,
                  fmt::format("http://{}:{}{}", kept->target.Host, kept->target.Port, kept->target.Mount),
                  time::formatLogStamp(kept->keptAt));
        orvek::Status installed = ok();
        if (!fenced(run, [&] {
                installed = m_engine->UseScript(kept->script, kept->target);
                run.scriptGenerated = false;
                return true;
            }))
            return false;
        if (installed) {
            run.scriptReady = true;
            return true;
        }
        ORVEK_LOG("  The kept configuration could not be installed: {}", installed.error());
    }
    ORVEK_LOG("  No configuration to start the engine with: it starts once the streaming configuration "
              "has been fetched");
    fenced(run, [&] {
        m_status.change([](AgentState& s) { s.Engine = EnginePhase::Waiting; });
        return true;
    });
    Run* r = &run;
    spawn(run, [this, r] { fetchConfigLater(*r); });
    return true;
}

// The streaming configuration as the engine's script, with the fade from the audio settings.
bool Agent::generateScript(Run& run, const auth::StreamingConfig& streaming)
{
    const config::EngineAudioSettings audio = config::engineAudioSettings();
    ORVEK_LOG("📝 Generating Liquidsoap configuration...");
    const std::string stationName = config::StationName(run.stationID);
    return fenced(run, [&] {
        if (audio.fade) {
            m_engine->SetFadeDuration(*audio.fade);
            ORVEK_LOG("✓ Loaded fade duration: {:.1f} seconds", *audio.fade);
        }
        m_engine->SetLoudness(audio.loudnessTarget != 0);
        const auto& ic = streaming.Icecast;
        ORVEK_LOG("🔗 Configuring Liquidsoap with backend Icecast settings:");
        ORVEK_LOG("   Host: {}", ic.Host);
        ORVEK_LOG("   Port: {}", ic.Port);
        ORVEK_LOG("   Username: {}", ic.Username);
        ORVEK_LOG("   Mount: {}", ic.Mount);
        orvek::Status generated = m_engine->GenerateConfigWithIcecast(
            stationName, liquidsoap::IcecastConfig{ic.Host, ic.Port, ic.Username, ic.Password, ic.Mount});
        if (generated) {
            ORVEK_LOG("✅ Liquidsoap config generated with backend credentials");
            run.scriptReady = true;
            run.scriptGenerated = true;
        } else {
            ORVEK_LOG("❌ Error: Failed to generate Liquidsoap config: {}", generated.error());
        }
        return true;
    });
}

// No script at the start: the configuration is fetched again on the channel's back-off, and the
// engine starts once it is there if the start wanted it.
void Agent::fetchConfigLater(Run& run)
{
    auto stop = run.stop.get_token();
    for (int attempt = 1;; ++attempt) {
        const auto delay = backoffDelay(m_options.linkBackoff, m_options.linkBackoffMax, attempt);
        ORVEK_LOG("Fetching the streaming configuration again in {} (attempt {})", time::formatDuration(delay),
                  attempt);
        if (!waitFor(stop, delay))
            return;
        auto sc = run.auth->GetStreamingConfig();
        if (stop.stop_requested())
            return;
        if (!sc) {
            ORVEK_LOG("⚠️  Warning: Failed to fetch streaming config: {}", sc.error());
            continue;
        }
        ORVEK_LOG("✅ Streaming config fetched successfully");
        if (!generateScript(run, *sc) || !run.scriptReady)
            continue;
        if (run.engineStarted.load()) {
            writeScheduledPlaylist(run);
            if (auto st = startEngine(run); !st && !stop.stop_requested())
                reportTrouble(run, {"Engine could not be started", st.error().message()});
        }
        return;
    }
}

void Agent::startMedia(Run& run)
{
    ORVEK_LOG("Starting media sync service...");
    Run* r = &run;
    run.sync->SetOnFirstTrackReady([this, r] {
        // Whatever started the engine, it plays a playlist written without this track.
        const bool started = r->engineStarted.exchange(true);
        writeScheduledPlaylist(*r);
        if (started)
            return;
        if (auto st = startEngine(*r); !st && !r->stop.stop_requested())
            reportTrouble(*r, {"Engine could not be started", st.error().message()});
    });
    run.sync->SetOnProgress([this, r](int done, int total) {
        runState(*r, [&](AgentState& s) {
            if (!s.FirstPass)
                return;
            s.MediaDone = done - 1;
            s.MediaTotal = total;
        });
    });
    runState(run, [](AgentState& s) { s.FirstPass = true; });
    if (auto st = run.sync->Start(); !st && !run.stop.stop_requested())
        ORVEK_LOG("Warning: Failed to start media sync: {}", st.error());
    runState(run, [](AgentState& s) {
        s.MediaDone = s.MediaTotal;
        s.FirstPass = false;
    });
}

orvek::Status Agent::finishStart(Run& run, const config::Config& cfg, bool fromKept)
{
    auto stopped = [&] { return run.stop.stop_requested(); };
    // Stopped: a start says so; the end of a run that was on air without the back end is quiet.
    auto cancelled = [&]() -> orvek::Status { return fromKept ? fail("stopped") : this->cancelled(); };
    if (!configureEngine(run, run.stationID))
        return cancelled();
    if (fromKept) {
        // On air with the kept script: a changed configuration restarts the engine once.
        auto generated = files::readFile(m_engine->GetConfigPath());
        if (generated && !liquidsoap::sameScript(*generated, run.keptScript)) {
            ORVEK_LOG("The streaming configuration changed while the back end was away: restarting the engine");
            reloadEngine(run);
        }
        run.keptScript.clear();
    }

    startMedia(run);
    if (stopped())
        return cancelled();
    // The engine started after the pass's first download, with a playlist of that one track:
    // now that the pass is over, write it again with every track the pass brought in.
    if (run.engineStarted.load())
        writeScheduledPlaylist(run);
    if (fromKept) {
        if (auto st = run.schedule->SyncSchedule(); !st && !stopped())
            ORVEK_LOG("[Schedule] Sync error: {}", st.error());
    } else if (auto st = run.schedule->Start(); !st && !stopped()) {
        ORVEK_LOG("Warning: Failed to start schedule service: {}", st.error());
    }
    if (stopped())
        return cancelled();

    if (!fromKept) {
        // The schedule's first evaluation has run inside its start: with local tracks the engine
        // starts now, and the start waits only until the stream is on air.
        if (!run.engineStarted.load() && holdsTracks(*run.sync) &&
            !run.engineStarted.exchange(true)) {
            ORVEK_LOG("✓ Local tracks found, starting with scheduled playlist");
            auto block = run.schedule->GetCurrentBlock();
            if (block && block->SourceType == "playlist" && block->SourceID && !block->SourceID->empty()) {
                ORVEK_LOG("[Schedule] Using scheduled playlist: {}", text::outside(*block->SourceID));
                updatePlaylistByID(run, *block->SourceID);
            } else {
                ORVEK_LOG("No active schedule block, using default playlist");
                updatePlaylist(run);
            }
            if (auto st = startEngine(run); !st && !stopped())
                reportTrouble(run, {"Engine could not be started", st.error().message()});
        }
        ORVEK_LOG("Waiting for initial schedule evaluation...");
        if (!waitOnAir(run, m_options.startWait) || !waitOnAir(run, m_options.startWait))
            return cancelled();
    }
    sendStatus(run);
    int seconds = cfg.HeartbeatInterval;
    if (seconds <= 0) {
        ORVEK_LOG("Warning: heartbeat interval {} is not positive, using {} seconds", seconds,
                  config::kDefaultHeartbeatInterval);
        seconds = config::kDefaultHeartbeatInterval;
    }
    const auto interval = m_options.heartbeatUnit * seconds;
    Run* r = &run;
    spawn(run, [this, r, interval] { mainLoop(*r, interval); });
    if (fromKept)
        return ok();
    {
        std::lock_guard lifecycle(m_lifecycleMu);
        if (stopped())
            return cancelled();
        m_status.change([](AgentState& s) { s.Run = RunPhase::Running; });
    }
    ORVEK_LOG("✓ Agent is running");
    return ok();
}

// Until the engine's stream is at Icecast, at most timeout; false when the run was stopped.
bool Agent::waitOnAir(Run& run, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(run.reportsMu);
    run.reportsCv.wait_for(lock, run.stop.get_token(), timeout, [&] {
        if (!m_engine->IsRunning())
            return false;
        const liquidsoap::Signals signals = m_engine->GetSignals();
        return !signals.reporting || signals.outputConnected;
    });
    return !run.stop.stop_requested();
}

void Agent::Stop()
{
    std::shared_ptr<Run> run;
    {
        std::lock_guard lifecycle(m_lifecycleMu);
        {
            std::unique_lock lock(m_runningMu);
            if (!std::exchange(m_running, false)) {
                ORVEK_LOG("Agent is already stopped");
                return;
            }
        }
        run = currentRun();
        if (run)
            run->stop.request_stop(); // a start in progress gives up from here on
    }
    ORVEK_LOG("Stopping agent...");
    m_status.change([](AgentState& s) { s.Run = RunPhase::Stopping; });
    if (run)
        teardown(*run);
    m_status.update({.mode = "stopped"});
    m_status.change([](AgentState& s) {
        s.Run = RunPhase::Stopped;
        s.Engine = EnginePhase::Down;
        s.EngineError.clear();
        s.Channel = ChannelPhase::Down;
        s.Offline = false;
        s.SignInRefused = false;
        s.HeartbeatError.clear();
        s.FirstPass = false;
        s.SilentSince.reset();
    });
    ORVEK_LOG("✓ Agent stopped");
}

void Agent::teardown(Run& run)
{
    std::call_once(run.tornDown, [&] { teardownOnce(run); });
}

void Agent::teardownOnce(Run& run)
{
    run.stop.request_stop();
    run.auth->Cancel();
    // Whatever the run has under way ends now: passes, fetches, the dial, the waits.
    run.sync->Stop();
    run.schedule->Stop();
    run.playlists->Stop();
    std::shared_ptr<ws::Client> channel;
    {
        std::lock_guard lock(run.channelMu);
        run.channelClosed = true;
        channel = run.ws;
    }
    if (channel)
        channel->Disconnect();
    // Passes have left the media folder once these return.
    run.sync->Close();
    run.schedule->Close();
    {
        std::lock_guard fence(m_fence);
        run.closed = true;
        if (m_engine->IsRunning()) {
            ORVEK_LOG("Stopping Liquidsoap...");
            if (auto st = m_engine->Stop(); !st)
                ORVEK_LOG("Warning: Failed to stop Liquidsoap: {}", st.error());
            else
                ORVEK_LOG("✓ Liquidsoap stopped");
        }
    }
    std::vector<RunThread> threads;
    {
        std::lock_guard lock(run.threadsMu);
        run.threadsClosed = true;
        threads.swap(run.threads);
    }
    for (auto& t : threads)
        if (t.thread.joinable() && t.thread.get_id() == std::this_thread::get_id())
            t.thread.detach(); // Stop from one of the run's own threads: it ends once it returns
    threads.clear();
}

} // namespace orvek::agent
