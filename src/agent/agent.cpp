// The agent's lifecycle: Start, Stop and the run's hand-over between them.
#include "agent/agent.h"

#include "agent/kept_start.h"
#include "config/audio_settings.h"
#include "config/data_layout.h"
#include "agent/run.h"
#include "common/backoff.h"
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
            run->engine.reportTrouble({"Engine exited unexpectedly", how});
        m_status.touch();
    });
    // On the engine's output reader, which a start may be waiting for: handed to the run's watcher.
    m_engine->SetOnReport([this](const liquidsoap::Report& report) {
        if (auto run = currentRun())
            run->engine.queueReport(report);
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
            active->StationID == run->stationID)
            newCredentials = run->link.takeCredentials(active->APIKey, active->APISecret);
    }
    if (active)
        ORVEK_LOG("✓ Agent config updated (Profile: {}, Station: {})", active->Name, active->StationID);
    if (newCredentials) {
        Run* r = run.get();
        run->spawn([this, r] { credentialsChanged(*r); });
    } else if (run && IsRunning()) {
        Run* r = run.get();
        run->spawn([r] { r->engine.liveInputChanged(); });
    }
}

// The settings changed the active profile's key or secret while the run goes on. The live
// input's password is the secret: once signed in with them, the engine takes the new script.
void Agent::credentialsChanged(Run& run)
{
    if (!run.link.signInWithNewCredentials())
        return;
    auto sc = run.auth->GetStreamingConfig();
    if (!sc) {
        if (!run.stop.stop_requested())
            ORVEK_LOG("⚠️  Warning: Failed to fetch streaming config: {}", sc.error());
        return;
    }
    run.engine.takeStreaming(*sc);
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
    // Streaming is the engine's stream at Icecast, as its supervisor reads it.
    if (auto run = currentRun()) {
        now.streaming = run->engine.streamUp();
        now.connected = run->link.connected();
    }
    return now;
}

Counters Agent::GetCounters() const
{
    Counters counters;
    {
        std::lock_guard lock(m_countersMu);
        counters = m_counters;
    }
    counters.DeadAirSeconds = m_status.deadAirSeconds();
    auto run = currentRun();
    counters.LiveConnected = run && run->engine.liveConnected();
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

        run = makeRun(cfg, *profile);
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
    run->startThreads();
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
        run->setStatus({.lastError = fmt::format("{}: {}", lastError, cause)});
        if (run->auth->SignInRefused()) {
            // The key or secret is wrong: not an outage, and not to be hammered.
            ORVEK_LOG("{}", kSignInRefused);
            run->setState([](AgentState& s) { s.SignInRefused = true; });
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

    auto channel = run->link.makeChannel(*token);
    if (!channel)
        return cancelled();
    ORVEK_LOG("Connecting to WebSocket...");
    run->setState([](AgentState& s) { s.Channel = ChannelPhase::Connecting; });
    if (auto st = channel->Connect(); !st)
        return failed(st.error(), "WebSocket connection failed", "failed to connect to WebSocket");
    if (stopped())
        return cancelled();
    run->setStatus({.mode = "auto"});
    run->setState([](AgentState& s) { s.Channel = ChannelPhase::Connected; });
    Run* r = run.get();
    run->spawn([r] { r->link.keep(); });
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
    run->link.goOffline();
    run->setStatus({.mode = "auto"});
    run->setState([](AgentState& s) {
        s.Channel = ChannelPhase::Down;
        s.Offline = true;
    });

    orvek::Status installed = run->engine.useScript(kept->script, kept->target);
    if (run->stop.stop_requested())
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
    run->engine.startSupervised();

    Run* r = run.get();
    // Once the back end answers, the run goes on as a start that found it there.
    run->spawn([this, r, cfg] { r->link.comeBack([this, r, &cfg] { (void)finishStart(*r, cfg, true); }); });
    {
        std::lock_guard lifecycle(m_lifecycleMu);
        if (run->stop.stop_requested())
            return cancelled();
        m_status.change([](AgentState& s) { s.Run = RunPhase::Running; });
    }
    ORVEK_LOG("✓ Agent is running without the back end");
    return ok();
}

bool Agent::configureEngine(Run& run)
{
    const std::string& stationID = run.stationID;
    ORVEK_LOG("🔧 Fetching streaming configuration from backend...");
    auto sc = run.auth->GetStreamingConfig();
    if (run.stop.stop_requested())
        return false;
    if (sc) {
        ORVEK_LOG("✅ Streaming config fetched successfully");
        ORVEK_LOG("   Using Icecast: {}:{}{}", sc->Icecast.Host, sc->Icecast.Port, sc->Icecast.Mount);
        return run.engine.generateScript(*sc);
    }
    ORVEK_LOG("⚠️  Warning: Failed to fetch streaming config: {}", sc.error());
    // Never a guessed target: the engine as it is, else the last configuration that was on air.
    if (run.engine.scriptReady()) {
        ORVEK_LOG("  The engine keeps the configuration it is on air with");
        return true;
    }
    if (auto kept = keptScript(stationID); kept) {
        ORVEK_LOG("  Using the configuration station {} was last on air with ({}; kept {})", stationID,
                  fmt::format("http://{}:{}{}", kept->target.Host, kept->target.Port, kept->target.Mount),
                  time::formatLogStamp(kept->keptAt));
        orvek::Status installed = run.engine.useScript(kept->script, kept->target);
        if (run.stop.stop_requested())
            return false;
        if (installed)
            return true;
        ORVEK_LOG("  The kept configuration could not be installed: {}", installed.error());
    }
    ORVEK_LOG("  No configuration to start the engine with: it starts once the streaming configuration "
              "has been fetched");
    run.setState([](AgentState& s) { s.Engine = EnginePhase::Waiting; });
    Run* r = &run;
    run.spawn([this, r] { fetchConfigLater(*r); });
    return true;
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
        if (!run.engine.generateScript(*sc) || !run.engine.scriptReady())
            continue;
        if (run.engineStarted.load()) {
            writeScheduledPlaylist(run);
            run.engine.startSupervised();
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
        if (!started)
            r->engine.startSupervised();
    });
    run.sync->SetOnProgress([this, r](int done, int total) {
        r->setState([&](AgentState& s) {
            if (!s.FirstPass)
                return;
            s.MediaDone = done - 1;
            s.MediaTotal = total;
        });
    });
    run.setState([](AgentState& s) { s.FirstPass = true; });
    if (auto st = run.sync->Start(); !st && !run.stop.stop_requested())
        ORVEK_LOG("Warning: Failed to start media sync: {}", st.error());
    run.setState([](AgentState& s) {
        s.MediaDone = s.MediaTotal;
        s.FirstPass = false;
    });
}

orvek::Status Agent::finishStart(Run& run, const config::Config& cfg, bool fromKept)
{
    auto stopped = [&] { return run.stop.stop_requested(); };
    // Stopped: a start says so; the end of a run that was on air without the back end is quiet.
    auto cancelled = [&]() -> orvek::Status { return fromKept ? fail("stopped") : this->cancelled(); };
    if (!configureEngine(run))
        return cancelled();
    if (fromKept) {
        // On air with the kept script: a changed configuration restarts the engine once.
        auto generated = files::readFile(m_engine->GetConfigPath());
        if (generated && !liquidsoap::sameScript(*generated, run.keptScript)) {
            ORVEK_LOG("The streaming configuration changed while the back end was away: restarting the engine");
            run.engine.reload();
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
                ORVEK_LOG("[Schedule] Using scheduled playlist: {}", text::forLog(*block->SourceID));
                updatePlaylistByID(run, *block->SourceID);
            } else {
                ORVEK_LOG("No active schedule block, using default playlist");
                updatePlaylist(run);
            }
            run.engine.startSupervised();
        }
        ORVEK_LOG("Waiting for initial schedule evaluation...");
        if (!run.engine.waitOnAir(m_options.startWait) || !run.engine.waitOnAir(m_options.startWait))
            return cancelled();
    }
    run.sendStatus();
    int seconds = cfg.HeartbeatInterval;
    if (seconds <= 0) {
        ORVEK_LOG("Warning: heartbeat interval {} is not positive, using {} seconds", seconds,
                  config::kDefaultHeartbeatInterval);
        seconds = config::kDefaultHeartbeatInterval;
    }
    const auto interval = m_options.heartbeatUnit * seconds;
    Run* r = &run;
    run.spawn([r, interval] { r->link.heartbeat(interval); });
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
    run.link.close();
    // Passes have left the media folder once these return.
    run.sync->Close();
    run.schedule->Close();
    {
        std::lock_guard fence(m_fence);
        run.closed = true;
        run.engine.stopEngine();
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
