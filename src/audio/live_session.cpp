#include "audio/live_session.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "audio/capture_command.h"
#include "common/logger.h"
#include "common/stop_wait.h"

namespace orvek::audio {
namespace {

using Clock = std::chrono::steady_clock;

// Every session's capture starts and stops, one at a time in the order they were asked for: a
// capture never starts while an earlier one is still stopping, as both would want the harbor (a
// switch, or a session started while the last one's capture stops). A place is taken where the
// order is decided (a click, on the UI thread) and its turn waited for in the background; the
// next place's turn comes when it is let go.
class CaptureLane {
public:
    class Place {
    public:
        explicit Place(CaptureLane& lane) : m_lane(lane)
        {
            std::lock_guard lock(lane.m_mu);
            m_number = lane.m_next++;
        }
        ~Place()
        {
            waitTurn();
            std::lock_guard lock(m_lane.m_mu);
            ++m_lane.m_serving;
            m_lane.m_turn.notify_all();
        }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        // Never on the UI thread: the turn before may be a stop of several seconds.
        void waitTurn()
        {
            std::unique_lock lock(m_lane.m_mu);
            m_lane.m_turn.wait(lock, [this] { return m_lane.m_serving == m_number; });
        }

    private:
        CaptureLane& m_lane;
        uint64_t m_number = 0;
    };

private:
    std::mutex m_mu;
    std::condition_variable m_turn;
    uint64_t m_next = 0;    // guarded by m_mu
    uint64_t m_serving = 0; // guarded by m_mu
};

CaptureLane captureLane;

class RealCapture final : public LiveCapture {
public:
    explicit RealCapture(std::unique_ptr<CaptureService> service) : m_service(std::move(service)) {}
    Status Start() override { return m_service->Start(); }
    Status Stop() override { return m_service->Stop(); }
    bool IsCapturing() const override { return m_service->IsCapturing(); }
    LiveStatus GetLiveStatus() const override { return m_service->GetLiveStatus(); }
    std::string TitleOnAir() const override { return m_service->TitleOnAir(); }

private:
    std::unique_ptr<CaptureService> m_service;
};

std::string formatMegabytes(uint64_t bytes)
{
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// What the view says while no capture is kept, or while a switch runs.
struct Notice {
    LiveView::Light light = LiveView::Light::Waiting;
    std::string headline = "STARTING…";
    std::string status;
    bool canRetry = false;
};

Notice notLive(std::string why)
{
    return {LiveView::Light::Off, "NOT LIVE", std::move(why), true};
}

// What the engine has, never more: a refused or ended stream is never shown as live.
Notice noticeOf(const LiveStatus& status, const std::string& device)
{
    switch (status.State) {
    case LiveState::Starting:
        return {LiveView::Light::Waiting, "STARTING…", "⏳ Starting live session... (about 3 seconds)", false};
    case LiveState::Live:
        return {LiveView::Light::OnAir, "YOU ARE LIVE", "On air from " + device, false};
    case LiveState::Reconnecting:
        return {LiveView::Light::Waiting, "RECONNECTING…", "⚠️ " + status.Reason + " — trying again", false};
    case LiveState::InputLost:
        return {LiveView::Light::Waiting, "INPUT LOST", "Input lost: " + status.Reason + " — waiting for it", false};
    case LiveState::Ended:
        break;
    }
    return notLive("❌ Live session ended: " + status.Reason);
}

} // namespace

std::unique_ptr<LiveCapture> newLiveCapture(const Device& device, const std::string& harborURL,
                                            const std::string& harborPass, const LiveShow& show)
{
    CaptureOptions options;
    options.recording = show.recording;
    options.title = show.title;
    return std::make_unique<RealCapture>(NewCaptureService(device, harborURL, harborPass, std::move(options)));
}

std::string formatDuration(std::chrono::seconds d)
{
    const long long s = d.count() < 0 ? 0 : d.count();
    return fmt::format("Duration: {:02d}:{:02d}:{:02d}", s / 3600, (s / 60) % 60, s % 60);
}

// What the session's threads share; every field under mu.
struct LiveSession::State {
    mutable std::mutex mu;
    bool open = true;
    std::unique_ptr<LiveCapture> capture; // only ever started or stopped in a lane turn
    std::string captureDevice;            // the name of capture's device
    std::vector<Device> devices;
    int currentDeviceIdx = -1;
    Clock::time_point startTime;
    LiveShow show;              // the recording is made when the session starts; the title never changes
    std::string recordingError; // why there is none, when it could not be made
    Notice notice;
    bool switching = false; // the old capture is stopping; its state is not shown
    std::optional<std::string> device;
    std::shared_ptr<LevelMeter> meter;

    // Set once before any thread starts.
    std::shared_ptr<config::SharedConfig> cfg;
    Deps deps;

    void changed() const
    {
        if (deps.changed)
            deps.changed();
    }
    void setNotice(Notice n)
    {
        {
            std::lock_guard lock(mu);
            notice = std::move(n);
        }
        changed();
    }

    std::string harborURL() const
    {
        return harborURLForPort(cfg->read([](const config::Config& c) { return c.LiquidsoapPort; }));
    }
    // The station's name as the engine has it, for the recordings' folder.
    std::string stationName() const
    {
        return cfg->read([](const config::Config& c) {
            const auto* p = c.GetActiveProfile();
            return p ? config::StationName(p->StationID) : std::string("Station");
        });
    }
    // The live input's own password, which the agent's start gave the profile; never the API secret.
    std::string harborPass() const
    {
        return cfg->read([](const config::Config& c) {
            const auto* p = c.GetActiveProfile();
            return p ? p->HarborPassword : std::string();
        });
    }

    // At the session's start: the show's recording, unless turned off.
    void openRecording(const config::AudioSettings& settings)
    {
        if (!settings.RecordShows)
            return;
        const std::string folder = settings.RecordingFolder.empty() ? deps.defaultRecordingFolder() : settings.RecordingFolder;
        auto made = Recording::create(recordingPath(folder, stationName(), deps.wallClock()));
        if (made)
            ORVEK_LOG("[Live] Recording the show to: {}", (*made)->progress().Path);
        else
            ORVEK_LOG("[Live] ⚠ The show is not recorded: {}", made.error());
        std::lock_guard lock(mu);
        if (made)
            show.recording = *made;
        else
            recordingError = made.error().message();
    }

    // device is chosen: metered from now on (a session ended meanwhile keeps no meter).
    void choose(const Device& chosen)
    {
        std::shared_ptr<LevelMeter> made = deps.newMeter(chosen);
        {
            std::lock_guard lock(mu);
            device = chosen.Name;
            if (open)
                std::swap(meter, made);
        }
        changed();
    }

    // In a lane turn: a capture of device, kept as the session's once started; none when the
    // session ended meanwhile (a capture it no longer wants is stopped before the turn ends).
    std::optional<Status> startInTurn(const Device& device, int index)
    {
        const std::string url = harborURL();
        const std::string pass = harborPass();
        LiveShow session;
        {
            std::lock_guard lock(mu);
            if (!open)
                return std::nullopt;
            currentDeviceIdx = index;
            session = show;
        }
        // Outside the lock: a start may connect for seconds, and the view is read meanwhile.
        std::unique_ptr<LiveCapture> started = deps.newCapture(device, url, pass, session);
        Status result = started->Start();
        {
            std::lock_guard lock(mu);
            if (open && result) {
                capture = std::move(started);
                captureDevice = device.Name;
                startTime = deps.now();
            }
        }
        if (started && result) {
            (void)started->Stop();
            return std::nullopt;
        }
        return result;
    }

    void startBroadcasting()
    {
        {
            std::lock_guard lock(mu);
            if (!open)
                return;
        }
        const config::AudioSettings settings = deps.loadSettings();
        auto listed = deps.listDevices();
        if (!listed) {
            setNotice({.status = "❌ Failed to list devices: " + listed.error().message()});
            ORVEK_LOG("[Live] Failed to list audio devices: {}", listed.error());
            return;
        }
        const std::vector<Device> found = *listed;
        {
            std::lock_guard lock(mu);
            devices = found;
        }
        if (found.empty()) {
            setNotice({.status = "❌ No audio devices found"});
            ORVEK_LOG("[Live] No audio devices found");
            return;
        }
        ORVEK_LOG("[Live] Found {} audio devices:", found.size());
        for (size_t i = 0; i < found.size(); ++i)
            ORVEK_LOG("  [{}] ID={}, Name={}, Default={}", i, found[i].ID, found[i].Name, found[i].IsDefault);

        size_t index = 0;
        if (!settings.DefaultDeviceName.empty()) {
            ORVEK_LOG("[Live] Looking for saved device: '{}'", settings.DefaultDeviceName);
            bool saved = false;
            for (size_t i = 0; i < found.size() && !saved; ++i) {
                if (found[i].Name == settings.DefaultDeviceName) {
                    index = i;
                    saved = true;
                    ORVEK_LOG("[Live] ✓ Found saved device at index {}: {} (ID={})", i, found[i].Name, found[i].ID);
                }
            }
            if (!saved)
                ORVEK_LOG("[Live] ⚠ Saved device '{}' not found, using first device", settings.DefaultDeviceName);
        } else {
            ORVEK_LOG("[Live] No saved device, using first available device");
        }
        const Device chosen = found[index];
        openRecording(settings);
        // Heard before it goes out: the meter reads the device before the capture starts.
        choose(chosen);

        std::optional<Status> started;
        {
            CaptureLane::Place place(captureLane);
            place.waitTurn();
            {
                std::lock_guard lock(mu);
                if (capture)
                    return; // a switch got there first
            }
            started = startInTurn(chosen, static_cast<int>(index));
        }
        if (!started)
            return;
        if (!*started) {
            ORVEK_LOG("[Live] Failed to start capture: {}", started->error());
            setNotice(notLive("❌ Failed to start: " + started->error().message()));
            return;
        }
        ORVEK_LOG("[Live] Started broadcasting from: {}", chosen.Name);
        changed();
    }
};

LiveSession::LiveSession(std::shared_ptr<config::SharedConfig> cfg, Deps deps) : m_state(std::make_shared<State>())
{
    if (!deps.listDevices)
        deps.listDevices = listDevices;
    if (!deps.newCapture)
        deps.newCapture = [](const Device& d, const std::string& url, const std::string& pass, const LiveShow& show) {
            return newLiveCapture(d, url, pass, show);
        };
    if (!deps.newMeter)
        deps.newMeter = [](const Device& device) { return std::shared_ptr<LevelMeter>(openLevelMeter(device)); };
    if (!deps.loadSettings)
        deps.loadSettings = config::loadAudioSettings;
    if (!deps.defaultRecordingFolder)
        deps.defaultRecordingFolder = [] { return std::string(); };
    if (!deps.now)
        deps.now = [] { return Clock::now(); };
    if (!deps.wallClock)
        deps.wallClock = [] { return std::chrono::system_clock::now(); };
    m_state->cfg = std::move(cfg);
    m_state->deps = std::move(deps);
}

LiveSession::~LiveSession()
{
    end(false);
    std::lock_guard lock(m_threadsMu);
    m_threads.clear(); // stops and joins them
}

void LiveSession::spawn(std::function<void(std::stop_token)> work)
{
    if (m_state->deps.spawn) {
        m_state->deps.spawn(std::move(work));
        return;
    }
    std::lock_guard lock(m_threadsMu);
    m_threads.emplace_back(std::move(work));
}

void LiveSession::start()
{
    spawn([state = m_state](std::stop_token stop) {
        if (waitFor(stop, state->deps.startDelay))
            state->startBroadcasting();
    });
}

// The old capture's stop (up to its grace period) and the new one's start run in the background,
// in that order; meanwhile the view says the old one is stopping.
void LiveSession::switchTo(int index)
{
    Device device;
    {
        std::lock_guard lock(m_state->mu);
        if (m_state->devices.empty())
            return;
        if (index < 0 || index >= static_cast<int>(m_state->devices.size()))
            index = 0;
        device = m_state->devices[static_cast<size_t>(index)];
        m_state->switching = true;
        m_state->notice = {LiveView::Light::Waiting, "STOPPING…", "⏳ Switching to " + device.Name + "…", false};
    }
    m_state->choose(device);
    spawn([state = m_state, place = std::make_shared<CaptureLane::Place>(captureLane), device,
           index](std::stop_token stop) mutable {
        place->waitTurn();
        std::unique_ptr<LiveCapture> old;
        {
            std::lock_guard lock(state->mu);
            old = std::move(state->capture);
        }
        if (old) {
            (void)old->Stop();
            old.reset();
            (void)waitFor(stop, state->deps.switchPause);
        }
        const std::optional<Status> started = state->startInTurn(device, index);
        place.reset(); // the next start or stop may go
        if (!started)
            return;
        if (!*started)
            ORVEK_LOG("[Live] Failed to switch device: {}", started->error());
        else
            ORVEK_LOG("[Live] Switched to device: {}", device.Name);
        {
            std::lock_guard lock(state->mu);
            state->switching = false;
            if (!*started)
                state->notice = notLive("❌ Failed: " + started->error().message());
        }
        state->changed();
    });
}

void LiveSession::retry()
{
    switchTo(std::max(currentDevice(), 0));
}

void LiveSession::end(bool byUser)
{
    std::shared_ptr<LevelMeter> meter; // the meter goes with the session, let go outside the lock
    {
        std::lock_guard lock(m_state->mu);
        if (!m_state->open)
            return;
        m_state->open = false;
        meter = std::move(m_state->meter);
    }
    meter.reset();
    // The place is taken now: whatever is asked for after this call starts after this stop.
    spawn([state = m_state, place = std::make_shared<CaptureLane::Place>(captureLane), byUser](std::stop_token) {
        place->waitTurn();
        std::unique_ptr<LiveCapture> capture;
        std::shared_ptr<Recording> recording;
        {
            std::lock_guard lock(state->mu);
            capture = std::move(state->capture);
            recording = state->show.recording;
        }
        if (capture) {
            ORVEK_LOG("[Live] Stopping live broadcast...");
            (void)capture->Stop();
            capture.reset(); // its threads are joined here too
        }
        // The show ends with the session: its recording gets its name.
        if (recording)
            (void)recording->finish();
        if (byUser)
            ORVEK_LOG("[Live] Live broadcasting stopped by user");
    });
    m_state->changed();
}

void LiveSession::setTitle(std::string title)
{
    m_state->show.title->set(std::move(title));
}

void LiveSession::refreshDevices(std::function<void(Result<std::vector<Device>>)> done)
{
    spawn([state = m_state, done = std::move(done)](std::stop_token) {
        auto listed = state->deps.listDevices();
        if (listed) {
            std::lock_guard lock(state->mu);
            state->devices = *listed;
        }
        done(std::move(listed));
    });
}

std::vector<Device> LiveSession::devices() const
{
    std::lock_guard lock(m_state->mu);
    return m_state->devices;
}

int LiveSession::currentDevice() const
{
    std::lock_guard lock(m_state->mu);
    return m_state->currentDeviceIdx;
}

LiveView LiveSession::view() const
{
    LiveView v;
    Notice notice;
    std::shared_ptr<Recording> recording;
    std::string notRecorded, title;
    bool kept = false;
    {
        std::lock_guard lock(m_state->mu);
        v.device = m_state->device;
        v.meter = m_state->meter;
        v.canChangeDevice = !m_state->switching;
        notice = m_state->notice;
        if (const auto& capture = m_state->capture) {
            kept = true;
            if (capture->IsCapturing())
                v.duration = std::chrono::duration_cast<std::chrono::seconds>(m_state->deps.now() - m_state->startTime);
            // While a switch stops the old capture, the view says so rather than what the old one does.
            if (!m_state->switching)
                notice = noticeOf(capture->GetLiveStatus(), m_state->captureDevice);
            title = capture->TitleOnAir();
        }
        recording = m_state->show.recording;
        notRecorded = m_state->recordingError;
    }
    v.light = notice.light;
    v.headline = std::move(notice.headline);
    v.status = std::move(notice.status);
    v.canRetry = notice.canRetry;
    if (!kept)
        return v;
    std::string lines;
    if (recording) {
        const auto p = recording->progress();
        if (!p.Stopped.empty())
            lines = "⚠️ Recording stopped: " + p.Stopped;
        else
            lines = fmt::format("⏺ Recording {} · {}",
                                formatDuration(std::chrono::duration_cast<std::chrono::seconds>(p.Length)).substr(10),
                                formatMegabytes(p.Bytes));
    } else if (!notRecorded.empty()) {
        lines = "⚠️ Not recording: " + notRecorded;
    }
    if (!title.empty())
        lines += (lines.empty() ? "" : "\n") + ("Title on air: " + title);
    v.show = std::move(lines);
    return v;
}

} // namespace orvek::audio
