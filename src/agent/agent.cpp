#include "agent/agent.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/audio_settings.h"
#include "agent/stale_listeners.h"
#include "auth/client.h"
#include "common/logger.h"
#include "common/stop_wait.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "media/playlist.h"
#include "schedule/block.h"

namespace orvek::agent {
namespace {

using Json = nlohmann::json;
constexpr int kEngineAttempts = 3;
const std::string kRule(40, '=');

std::string text(const liquidsoap::StatusMap& map, const std::string& key)
{
    auto it = map.find(key);
    if (it == map.end())
        return "";
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return v;
            else if constexpr (std::is_same_v<T, bool>)
                return v ? "true" : "false";
            else
                return std::to_string(v);
        },
        it->second);
}

// A JSON value as the welcome line shows it: text without quotes, "<nil>" for none.
std::string plainValue(const Json* value)
{
    if (!value || value->is_null())
        return "<nil>";
    if (value->is_string())
        return value->get<std::string>();
    return value->dump();
}

bool folderHasEntries(const std::string& dir)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    return !ec && it != std::filesystem::directory_iterator();
}

} // namespace

// One start's components. Declared so that each is destroyed before what its threads and
// callbacks use: the channel first (its handlers use everything), then the schedule and sync
// services (their callbacks use the playlist manager).
struct Agent::Run : std::enable_shared_from_this<Agent::Run> {
    std::string stationID;
    std::shared_ptr<auth::AuthClient> auth;
    std::shared_ptr<media::PlaylistManager> playlists;
    std::shared_ptr<media::SyncService> sync;
    std::shared_ptr<schedule::ScheduleService> schedule;
    // What handlers emit through: they never touch `ws` itself, which may be going away
    // while they run.
    std::weak_ptr<ws::Client> channel;
    std::shared_ptr<ws::Client> ws;

    std::atomic<bool> engineStarted = false;
    std::stop_source stop;
    std::once_flag stopOnce;
    // Ends the engine supervision; requested under engineStartMu, which a supervised restart
    // holds, so no restart begins after Stop has started.
    std::stop_source engineWatch;
    std::mutex engineStartMu;
};

Agent::Agent(std::shared_ptr<config::SharedConfig> config, std::unique_ptr<Engine> engine, AgentOptions options)
    : m_config(std::move(config)), m_options(std::move(options)),
      m_engine(engine ? std::move(engine) : makeControllerEngine(m_config))
{
    m_engine->SetOnUnexpectedExit([this](const std::string& how) {
        {
            std::lock_guard lock(m_engineMu);
            m_engineExit = how;
        }
        m_engineCv.notify_all();
    });
}

Agent::~Agent()
{
    m_destroying.request_stop();
    m_engine->SetOnUnexpectedExit(nullptr);
    if (IsRunning())
        Stop();
    // The latest start's components first: the channel waits for a running handler, which may
    // still hand work to a new thread of ours, joined below.
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(m_lifecycleMu);
        run = std::move(m_run);
    }
    run.reset();
    for (;;) {
        std::vector<Worker> workers;
        {
            std::lock_guard lock(m_workersMu);
            workers.swap(m_workers);
        }
        if (workers.empty())
            break;
        workers.clear(); // joins; a worker holding the last reference to a start retires it
    }
}

std::shared_ptr<config::SharedConfig> Agent::config() const
{
    std::lock_guard lock(m_configMu);
    return m_config;
}

void Agent::UpdateConfig(std::shared_ptr<config::SharedConfig> config)
{
    auto active = config->read([](const config::Config& c) -> std::optional<std::pair<std::string, std::string>> {
        if (const auto* p = c.GetActiveProfile())
            return std::pair{p->Name, p->StationID};
        return std::nullopt;
    });
    {
        std::lock_guard lock(m_configMu);
        m_config = std::move(config);
    }
    if (active)
        ORVEK_LOG("✓ Agent config updated (Profile: {}, Station: {})", active->first, active->second);
}

bool Agent::IsRunning() const
{
    std::shared_lock lock(m_runningMu);
    return m_running;
}

void Agent::setRunning(bool value)
{
    std::unique_lock lock(m_runningMu);
    m_running = value;
}

std::optional<liquidsoap::StatusMap> Agent::GetLiquidsoapStatus() const
{
    if (!m_engine)
        return std::nullopt;
    return m_engine->GetStatus();
}

orvek::Status Agent::Start()
{
    {
        std::unique_lock lock(m_runningMu);
        if (m_running) {
            ORVEK_LOG("Agent is already running");
            return ok();
        }
        m_running = true;
    }
    std::lock_guard lifecycle(m_lifecycleMu); // after a Stop in progress
    orvek::Status st = startLocked();
    if (!st)
        setRunning(false);
    return st;
}

orvek::Status Agent::startLocked()
{
    m_status.restartClock();
    {
        std::lock_guard lock(m_engineMu);
        m_engineExit.reset(); // an end from before this start is no business of its supervision
    }
    const config::Config cfg = config()->snapshot();
    const config::ConnectionProfile* profile = cfg.GetActiveProfile();
    if (!profile)
        return fail("no active profile configured");

    auto run = std::make_shared<Run>();
    run->stationID = profile->StationID;
    run->auth = std::make_shared<auth::AuthClient>(profile->APIEndpoint, profile->APIKey, profile->APISecret);
    ORVEK_LOG("Authenticating with backend...");
    if (auto st = run->auth->Authenticate(); !st) {
        m_status.update({.connected = false, .lastError = fmt::format("Authentication failed: {}", st.error())});
        return wrap("authentication failed", st.error());
    }
    ORVEK_LOG("✓ Authentication successful");
    auto token = run->auth->GetToken();
    if (!token)
        return wrap("failed to get token", token.error());

    // The previous start's components go now, on this thread, never on one of their own.
    m_run.reset();

    run->ws = std::make_shared<ws::Client>(profile->APIEndpoint, *token, m_options.channel);
    run->channel = run->ws;
    run->sync = std::make_shared<media::SyncService>(profile->APIEndpoint, *token, profile->StationID, m_options.media);
    run->playlists = std::make_shared<media::PlaylistManager>(profile->APIEndpoint, *token, profile->StationID,
                                                              run->sync->GetMediaDir());
    run->schedule = std::make_shared<schedule::ScheduleService>(profile->APIEndpoint, *token, profile->StationID,
                                                                m_options.schedule);
    Run* r = run.get();
    run->schedule->SetOnChange([this, r](const std::optional<schedule::ScheduleBlock>& block) {
        handleScheduleChange(*r, block);
    });
    registerEventHandlers(run);
    m_run = run;

    ORVEK_LOG("Connecting to WebSocket...");
    if (auto st = run->ws->Connect(); !st) {
        m_status.update({.connected = false, .lastError = fmt::format("WebSocket connection failed: {}", st.error())});
        return wrap("failed to connect to WebSocket", st.error());
    }
    m_status.update({.connected = true, .mode = "auto"});

    ORVEK_LOG("🔧 Fetching streaming configuration from backend...");
    std::optional<auth::StreamingConfig> streaming;
    if (auto sc = run->auth->GetStreamingConfig(); !sc) {
        ORVEK_LOG("⚠️  Warning: Failed to fetch streaming config: {}", sc.error());
        ORVEK_LOG("  Will use default configuration");
        ORVEK_LOG("  Default config: localhost:8000, mount=/station_{}", profile->StationID);
    } else {
        streaming = *sc;
        ORVEK_LOG("✅ Streaming config fetched successfully");
        ORVEK_LOG("   Using Icecast: {}:{}{}", sc->Icecast.Host, sc->Icecast.Port, sc->Icecast.Mount);
    }

    if (auto audio = loadAudioSettings(); audio && audio->FadeDuration > 0) {
        m_engine->SetFadeDuration(audio->FadeDuration);
        ORVEK_LOG("✓ Loaded fade duration: {:.1f} seconds", audio->FadeDuration);
    }

    ORVEK_LOG("📝 Generating Liquidsoap configuration...");
    const std::string stationName = fmt::format("Station {}", profile->StationID);
    orvek::Status generated = ok();
    if (streaming) {
        const auto& ic = streaming->Icecast;
        ORVEK_LOG("🔗 Configuring Liquidsoap with backend Icecast settings:");
        ORVEK_LOG("   Host: {}", ic.Host);
        ORVEK_LOG("   Port: {}", ic.Port);
        ORVEK_LOG("   Username: {}", ic.Username);
        ORVEK_LOG("   Mount: {}", ic.Mount);
        generated = m_engine->GenerateConfigWithIcecast(
            stationName, liquidsoap::IcecastConfig{ic.Host, ic.Port, ic.Username, ic.Password, ic.Mount});
        if (generated)
            ORVEK_LOG("✅ Liquidsoap config generated with backend credentials");
    } else {
        ORVEK_LOG("⚠️  Using default Icecast configuration (localhost:8000)");
        generated = m_engine->GenerateConfigWithIcecast(stationName, std::nullopt);
        if (generated)
            ORVEK_LOG("✅ Liquidsoap config generated with default credentials");
    }
    if (!generated)
        ORVEK_LOG("❌ Error: Failed to generate Liquidsoap config: {}", generated.error());

    ORVEK_LOG("Starting media sync service...");
    run->engineStarted = false;
    run->sync->SetOnFirstTrackReady([this, r] {
        if (r->engineStarted.exchange(true))
            return;
        updatePlaylist(*r);
        startLiquidsoap(*r);
    });
    if (auto st = run->sync->Start(); !st)
        ORVEK_LOG("Warning: Failed to start media sync: {}", st.error());
    // The engine started after the pass's first download, with a playlist of that one track:
    // now that the pass is over, write it again with every track the pass brought in.
    if (run->engineStarted.load())
        updatePlaylist(*run);
    if (auto st = run->schedule->Start(); !st)
        ORVEK_LOG("Warning: Failed to start schedule service: {}", st.error());

    ORVEK_LOG("Waiting for initial schedule evaluation...");
    waitFor(m_destroying.get_token(), m_options.startWait);
    if (!run->engineStarted.load() && folderHasEntries(run->sync->GetMediaDir()) && !run->engineStarted.exchange(true)) {
        ORVEK_LOG("✓ Local tracks found, starting with scheduled playlist");
        auto block = run->schedule->GetCurrentBlock();
        if (block && block->SourceType == "playlist" && block->SourceID && !block->SourceID->empty()) {
            ORVEK_LOG("[Schedule] Using scheduled playlist: {}", text::outside(*block->SourceID));
            updatePlaylistByID(*run, *block->SourceID);
        } else {
            ORVEK_LOG("No active schedule block, using default playlist");
            updatePlaylist(*run);
        }
        startLiquidsoap(*run);
    }

    waitFor(m_destroying.get_token(), m_options.startWait);
    sendStatus(*run);
    int seconds = cfg.HeartbeatInterval;
    if (seconds <= 0) {
        ORVEK_LOG("Warning: heartbeat interval {} is not positive, using {} seconds", seconds,
                  config::kDefaultHeartbeatInterval);
        seconds = config::kDefaultHeartbeatInterval;
    }
    const auto interval = m_options.heartbeatUnit * seconds;
    spawnWorker([this, run, interval](std::stop_token) { mainLoop(*run, interval); });
    spawnWorker([this, run](std::stop_token) { superviseEngine(*run); });
    ORVEK_LOG("✓ Agent is running");
    return ok();
}

void Agent::Stop()
{
    std::lock_guard lifecycle(m_lifecycleMu); // a Stop during a Start takes effect after it
    {
        std::unique_lock lock(m_runningMu);
        if (!std::exchange(m_running, false)) {
            ORVEK_LOG("Agent is already stopped");
            return;
        }
    }
    ORVEK_LOG("Stopping agent...");
    std::shared_ptr<Run> run = m_run;
    if (run) {
        std::lock_guard engineStart(run->engineStartMu); // waits for a supervised restart under way
        run->engineWatch.request_stop();
    }
    if (run && run->sync)
        run->sync->Stop();
    if (run && run->schedule)
        run->schedule->Stop();
    if (run && run->playlists)
        run->playlists->Stop(); // no playlist rewrite after the stop
    if (m_engine->IsRunning()) {
        ORVEK_LOG("Stopping Liquidsoap...");
        if (auto st = m_engine->Stop(); !st)
            ORVEK_LOG("Warning: Failed to stop Liquidsoap: {}", st.error());
        else
            ORVEK_LOG("✓ Liquidsoap stopped");
    }
    if (run && run->ws)
        run->ws->Disconnect();
    if (run)
        std::call_once(run->stopOnce, [&] { run->stop.request_stop(); });
    m_status.update({.connected = false, .mode = "stopped"});
    ORVEK_LOG("✓ Agent stopped");
}

void Agent::spawnWorker(std::function<void(std::stop_token)> work)
{
    std::lock_guard lock(m_workersMu);
    std::erase_if(m_workers, [](Worker& w) { return w.finished->load(); }); // joins them
    auto finished = std::make_shared<std::atomic<bool>>(false);
    m_workers.push_back({std::jthread([work = std::move(work), finished](std::stop_token stop) {
                             work(stop);
                             finished->store(true);
                         }),
                         finished});
}

void Agent::mainLoop(Run& run, std::chrono::milliseconds interval)
{
    auto stop = run.stop.get_token();
    while (waitFor(stop, interval)) {
        if (m_destroying.stop_requested())
            return;
        if (auto st = run.auth->SendHeartbeat(); !st) {
            ORVEK_LOG("Heartbeat failed: {}", st.error());
            m_status.update({.connected = false, .lastError = st.error().message()});
        }
        sendStatus(run);
    }
}

void Agent::sendStatus(Run& run)
{
    auto channel = run.channel.lock();
    if (!channel || !channel->IsConnected())
        return;
    Status status = GetStatus();
    Json report = {
        {"status", "online"},
        {"streaming", status.Streaming},
        {"mode", status.Mode},
        {"uptime", status.Uptime},
        {"version", kStatusVersion},
        {"liquidsoap", m_engine ? liquidsoap::toJson(m_engine->GetStatus()) : Json(nullptr)},
    };
    if (auto st = channel->Emit("agent:status", report); !st)
        ORVEK_LOG("Failed to send status: {}", st.error());
}

void Agent::registerEventHandlers(const std::shared_ptr<Run>& run)
{
    Run* r = run.get();
    auto& ws = *run->ws;
    ws.On("agent:welcome", [this](const std::string& payload) {
        Json j = Json::parse(payload, nullptr, false);
        if (j.is_object()) {
            auto it = j.find("message");
            ORVEK_LOG("✓ Connected: {}", text::outside(plainValue(it == j.end() ? nullptr : &*it)));
        }
        m_status.update({.connected = true});
    });
    ws.On("command:go_live", [this, r](const std::string&) {
        ORVEK_LOG("📢 Received GO LIVE command");
        handleGoLive(*r);
    });
    ws.On("command:stop_live", [this, r](const std::string&) {
        ORVEK_LOG("📢 Received STOP LIVE command");
        handleStopLive(*r);
    });
    ws.On("command:reload_engine", [this](const std::string&) {
        ORVEK_LOG("📢 Received RELOAD ENGINE command");
        if (!m_engine)
            return;
        if (auto st = m_engine->Restart(); !st) {
            ORVEK_LOG("Failed to restart Liquidsoap: {}", st.error());
            m_status.update({.lastError = st.error().message()});
        } else {
            ORVEK_LOG("✓ Liquidsoap restarted");
        }
        wakeSupervisor(); // a back-off in progress has nothing left to wait for
    });
    ws.On("command:update_schedule", [this, r](const std::string&) {
        ORVEK_LOG("📢 Received UPDATE SCHEDULE command");
        auto self = r->weak_from_this().lock();
        if (!self || !self->schedule)
            return;
        spawnWorker([self](std::stop_token) {
            if (auto st = self->schedule->SyncSchedule(); !st)
                ORVEK_LOG("Schedule sync failed: {}", st.error());
            else
                ORVEK_LOG("✓ Schedule synced");
        });
    });
    ws.On("command:sync_media", [this, r](const std::string&) {
        ORVEK_LOG("📢 Received SYNC MEDIA command");
        auto self = r->weak_from_this().lock();
        if (!self || !self->sync)
            return;
        spawnWorker([this, self](std::stop_token) {
            if (auto st = self->sync->Sync(); !st)
                ORVEK_LOG("Media sync failed: {}", st.error());
            else
                updatePlaylist(*self);
        });
    });
    ws.On("command:update_playlist", [this, r](const std::string& payload) {
        ORVEK_LOG("📢 Received UPDATE PLAYLIST command");
        Json j = Json::parse(payload, nullptr, false);
        if (j.is_object()) {
            auto it = j.find("playlistId");
            if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
                updatePlaylistByID(*r, it->get<std::string>());
                return;
            }
        }
        updatePlaylist(*r);
    });
}

void Agent::handleScheduleChange(Run& run, const std::optional<schedule::ScheduleBlock>& block)
{
    if (!block) {
        ORVEK_LOG("[Schedule] No active schedule block, using default playlist");
        updatePlaylist(run);
        return;
    }
    ORVEK_LOG("[Schedule] Active block: {} (type: {})", text::outside(block->Name), text::outside(block->SourceType));
    if (block->SourceType == "playlist") {
        if (block->SourceID && !block->SourceID->empty()) {
            ORVEK_LOG("[Schedule] Switching to playlist: {}", text::outside(*block->SourceID));
            updatePlaylistByID(run, *block->SourceID);
        } else {
            ORVEK_LOG("[Schedule] Playlist block has no source ID, using default");
            updatePlaylist(run);
        }
    } else if (block->SourceType == "live") {
        ORVEK_LOG("[Schedule] Live block active - expecting live input");
    } else if (block->SourceType == "replay") {
        ORVEK_LOG("[Schedule] Replay block active (source ID: {})", text::outside(block->SourceID.value_or("<nil>")));
    } else {
        ORVEK_LOG("[Schedule] Unknown source type: {}", text::outside(block->SourceType));
    }
}

void Agent::emitLiveEvent(Run& run, const char* event, const char* mode, const char* failure)
{
    auto channel = run.channel.lock();
    if (!channel)
        return;
    Json payload = {{"timestamp", time::formatRfc3339(std::chrono::system_clock::now())}, {"mode", mode}};
    if (auto st = channel->Emit(event, payload); !st)
        ORVEK_LOG("{}: {}", failure, st.error());
}

void Agent::handleGoLive(Run& run)
{
    ORVEK_LOG("🔴 Going LIVE - switching to live input mode");
    m_status.update({.streaming = true, .mode = "live"});
    emitLiveEvent(run, "agent:live_started", "live", "Failed to send live_started event");
    ORVEK_LOG("✓ Live mode activated - waiting for live input");
}

void Agent::handleStopLive(Run& run)
{
    ORVEK_LOG("⏹️  Stopping LIVE - switching back to auto mode");
    m_status.update({.streaming = m_engine && m_engine->IsRunning(), .mode = "auto"});
    if (run.schedule)
        handleScheduleChange(run, run.schedule->GetCurrentBlock());
    else
        updatePlaylist(run);
    emitLiveEvent(run, "agent:live_stopped", "auto", "Failed to send live_stopped event");
    ORVEK_LOG("✓ Auto mode restored");
}

void Agent::updatePlaylist(Run& run)
{
    if (!run.playlists || !m_engine)
        return;
    auto playlists = run.playlists->FetchPlaylists();
    if (playlists && !playlists->empty()) {
        updatePlaylistByID(run, playlists->front().ID);
        return;
    }
    ORVEK_LOG("No default playlist available: {}", playlists ? std::string("<nil>") : playlists.error().message());
}

void Agent::updatePlaylistByID(Run& run, const std::string& playlistID)
{
    if (!run.playlists || !m_engine)
        return;
    ORVEK_LOG("Updating playlist: {}", text::outside(playlistID));
    if (auto st = run.playlists->UpdateLiquidsoapPlaylist(m_engine->GetPlaylistPath(), playlistID); !st)
        ORVEK_LOG("Failed to update playlist: {}", st.error());
}

void Agent::cleanupStaleLiquidsoapProcesses()
{
    int port = config()->read([](const config::Config& c) { return c.LiquidsoapPort; });
    if (port == 0)
        port = config::kDefaultLiquidsoapPort;
    auto pids = listenersOnPort(port);
    if (!pids || pids->empty())
        return;
    ORVEK_LOG("Found stale processes on port {}, cleaning up...", port);
    killProcesses(*pids);
    waitFor(m_destroying.get_token(), m_options.cleanupWait);
}

bool Agent::startLiquidsoap(Run&)
{
    cleanupStaleLiquidsoapProcesses();
    ORVEK_LOG("Starting Liquidsoap engine...");
    const auto icecast = m_engine->GetIcecastConnectionInfo();
    ORVEK_LOG("{}", kRule);
    ORVEK_LOG("🎯 TARGET ICECAST SERVER:");
    ORVEK_LOG("   URL: {}", text(icecast, "url"));
    ORVEK_LOG("   Host: {}", text(icecast, "host"));
    ORVEK_LOG("   Port: {}", text(icecast, "port"));
    ORVEK_LOG("   Mount: {}", text(icecast, "mount"));
    ORVEK_LOG("   Username: {}", text(icecast, "username"));
    ORVEK_LOG("{}", kRule);

    const std::string logDir = config()->read([](const config::Config& c) { return c.LogDir; });
    for (int attempt = 1; attempt <= kEngineAttempts; ++attempt) {
        auto st = m_engine->Start();
        if (st) {
            ORVEK_LOG("✓ Liquidsoap process started");
            ORVEK_LOG("{}", kRule);
            ORVEK_LOG("🔗 CONNECTING TO ICECAST: {}", text(icecast, "url"));
            ORVEK_LOG("   Check Liquidsoap logs for connection status");
            ORVEK_LOG("   Log file: {}/liquidsoap.log", logDir);
            ORVEK_LOG("{}", kRule);
            const auto harbor = m_engine->GetHarborConnectionInfo();
            ORVEK_LOG("  Harbor input available at: {}", text(harbor, "example_url"));
            ORVEK_LOG("  Mount: {} | Password: [configured]", text(harbor, "mount"));
            m_status.update({.connected = true, .streaming = true, .mode = "auto"});
            return true;
        }
        if (attempt < kEngineAttempts) {
            cleanupStaleLiquidsoapProcesses();
            const auto delay = m_options.retryDelay * attempt;
            ORVEK_LOG("Failed to start Liquidsoap (attempt {}/{}), retrying in {}...", attempt, kEngineAttempts,
                      time::formatDuration(delay));
            waitFor(m_destroying.get_token(), delay);
            continue;
        }
        ORVEK_LOG("✗ Failed to start Liquidsoap after {} attempts: {}", kEngineAttempts, st.error());
        ORVEK_LOG("  Make sure:");
        ORVEK_LOG("    1. Liquidsoap is installed: brew install liquidsoap");
        ORVEK_LOG("    2. Port 8001 is not in use: lsof -ti :8001 | xargs kill -9");
        ORVEK_LOG("  Target Icecast was: {}", text(icecast, "url"));
    }
    return false;
}

void Agent::wakeSupervisor()
{
    {
        std::lock_guard lock(m_engineMu);
        m_engineWake = true;
    }
    m_engineCv.notify_all();
}

void Agent::superviseEngine(Run& run)
{
    using Clock = std::chrono::steady_clock;
    auto stop = run.engineWatch.get_token();
    int attempt = 0;
    auto upSince = Clock::now();
    for (;;) {
        std::string how;
        {
            std::unique_lock lock(m_engineMu);
            if (!m_engineCv.wait(lock, stop, [&] { return m_engineExit.has_value(); }))
                return;
            how = *std::exchange(m_engineExit, std::nullopt);
        }
        if (Clock::now() - upSince >= m_options.engineStableAfter)
            attempt = 0;
        for (;;) {
            ++attempt;
            auto delay = m_options.restartBackoff;
            for (int i = 1; i < attempt && delay < m_options.restartBackoffMax; ++i)
                delay *= 2;
            delay = std::min(delay, m_options.restartBackoffMax);
            ORVEK_LOG("Engine exited unexpectedly ({}), restarting in {} (attempt {})", how,
                      time::formatDuration(delay), attempt);
            m_status.update({.lastError = fmt::format("Engine exited unexpectedly: {}", how)});
            sendStatus(run); // the station sees the outage now, not at the next heartbeat
            {
                std::unique_lock lock(m_engineMu);
                m_engineWake = false;
                m_engineCv.wait_for(lock, stop, delay, [&] { return m_engineWake; });
            }
            std::lock_guard engineStart(run.engineStartMu);
            if (stop.stop_requested() || m_destroying.stop_requested())
                return;
            if (m_engine->IsRunning() || startLiquidsoap(run))
                break;
            how = "it could not be started again";
        }
        upSince = Clock::now();
        sendStatus(run);
    }
}

} // namespace orvek::agent
