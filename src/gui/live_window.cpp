#include "gui/live_window.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <QBoxLayout>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <fmt/format.h>

#include "audio/capture.h"
#include "audio/capture_command.h"
#include "common/logger.h"
#include "common/stop_wait.h"
#include "gui/background.h"
#include "gui/circle.h"
#include "gui/level_meter_view.h"
#include "gui/ui_target.h"
#include "gui/utils.h"
#include "gui/widgets.h"

namespace orvek::gui {
namespace {

using Clock = std::chrono::steady_clock;

// The one open live window; UI thread only.
QPointer<LiveWindow> activeLiveWindow;

// Every live window's capture starts and stops, one at a time in the order they were asked for:
// a capture never starts while an earlier one is still stopping, as both would want the harbor
// (a switch, or a window opened while the last one's capture stops). A place is taken where the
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

class RealCapture final : public Capture {
public:
    explicit RealCapture(std::unique_ptr<audio::CaptureService> service) : m_service(std::move(service)) {}
    Status Start() override { return m_service->Start(); }
    Status Stop() override { return m_service->Stop(); }
    bool IsCapturing() const override { return m_service->IsCapturing(); }
    audio::LiveStatus GetLiveStatus() const override { return m_service->GetLiveStatus(); }
    std::string TitleOnAir() const override { return m_service->TitleOnAir(); }

private:
    std::unique_ptr<audio::CaptureService> m_service;
};

QStringList deviceEntries(const std::vector<audio::Device>& devices)
{
    QStringList entries;
    for (const auto& d : devices)
        entries << qs(d.IsDefault ? d.Name + " (Default)" : d.Name);
    return entries;
}

} // namespace

std::unique_ptr<Capture> newCaptureService(const audio::Device& device, const std::string& harborURL,
                                           const std::string& harborPass, const LiveShow& show)
{
    audio::CaptureOptions options;
    options.recording = show.recording;
    options.title = show.title;
    return std::make_unique<RealCapture>(audio::NewCaptureService(device, harborURL, harborPass, std::move(options)));
}

QString formatMegabytes(uint64_t bytes)
{
    return qs(fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6));
}

QString formatDuration(std::chrono::seconds d)
{
    const long long s = d.count() < 0 ? 0 : d.count();
    return qs(fmt::format("Duration: {:02d}:{:02d}:{:02d}", s / 3600, (s / 60) % 60, s % 60));
}

// What the window's threads share; every field under mu.
struct LiveWindow::State {
    std::mutex mu;
    bool open = true;
    std::unique_ptr<Capture> captureService; // only ever started or stopped in a lane turn
    std::string captureDevice;               // the name of captureService's device
    std::vector<audio::Device> devices;
    int currentDeviceIdx = -1;
    Clock::time_point startTime;
    LiveShow show;                // the recording is made when the session starts
    std::string recordingError;   // why there is none, when it could not be made

    // Set once before any thread starts.
    std::shared_ptr<config::SharedConfig> cfg;
    LiveDeps deps;
    std::shared_ptr<UiTarget> target;
    LiveWindow* window = nullptr; // reached only through target's posts

    std::string harborURL() const
    {
        return audio::harborURLForPort(cfg->read([](const config::Config& c) { return c.LiquidsoapPort; }));
    }
    // The station's name as the engine has it, for the recordings' folder.
    std::string stationName() const
    {
        return cfg->read([](const config::Config& c) {
            const auto* p = c.GetActiveProfile();
            return p ? config::StationName(p->StationID) : std::string("Station");
        });
    }
    // At the session's start: the show's recording, unless turned off.
    void openRecording(const config::AudioSettings& settings)
    {
        if (!settings.RecordShows)
            return;
        const std::string folder = settings.RecordingFolder.empty() ? defaultRecordingFolder() : settings.RecordingFolder;
        auto made = audio::Recording::create(audio::recordingPath(folder, stationName(), deps.wallClock()));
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
    // The live input's own password, which the agent's start gave the profile; never the API secret.
    std::string harborPass() const
    {
        return cfg->read([](const config::Config& c) {
            const auto* p = c.GetActiveProfile();
            return p ? p->HarborPassword : std::string();
        });
    }

    // In a lane turn: a capture of device, kept as the window's once started; none when the
    // window closed meanwhile (a capture it no longer wants is stopped before the turn ends).
    std::optional<Status> startInTurn(const audio::Device& device, int index)
    {
        const std::string url = harborURL();
        const std::string pass = harborPass();
        {
            std::lock_guard lock(mu);
            if (!open)
                return std::nullopt;
            currentDeviceIdx = index;
        }
        LiveShow session;
        {
            std::lock_guard lock(mu);
            session = show;
        }
        // Outside the lock: a start may connect for seconds, and the UI thread reads the state.
        std::unique_ptr<Capture> capture = deps.newCapture(device, url, pass, session);
        Status started = capture->Start();
        {
            std::lock_guard lock(mu);
            if (open && started) {
                captureService = std::move(capture);
                captureDevice = device.Name;
                startTime = deps.now();
            }
        }
        if (capture && started) {
            (void)capture->Stop();
            return std::nullopt;
        }
        return started;
    }
};

LiveWindow* ShowLiveWindow(std::shared_ptr<config::SharedConfig> cfg, LiveDeps deps)
{
    if (activeLiveWindow) {
        activeLiveWindow->show();
        activeLiveWindow->raise();
        activeLiveWindow->activateWindow();
        ORVEK_LOG("[Live] Focusing existing live window");
        return activeLiveWindow;
    }
    auto* window = new LiveWindow(std::move(cfg), std::move(deps));
    sizeAndCentre(window, 400, 380);
    window->show();
    runInBackground([state = window->m_state](std::stop_token stop) {
        if (waitFor(stop, state->deps.startDelay))
            LiveWindow::startBroadcastingThreadSafe(state);
    });
    activeLiveWindow = window;
    return window;
}

LiveWindow::LiveWindow(std::shared_ptr<config::SharedConfig> cfg, LiveDeps deps)
    : QWidget(nullptr, Qt::Window), m_state(std::make_shared<State>())
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Live Broadcasting"));
    if (!deps.listDevices)
        deps.listDevices = audio::listDevices;
    if (!deps.newMeter)
        deps.newMeter = [](const audio::Device& device) { return audio::openLevelMeter(device); };
    if (!deps.loadSettings)
        deps.loadSettings = config::loadAudioSettings;
    if (!deps.now)
        deps.now = [] { return Clock::now(); };
    if (!deps.wallClock)
        deps.wallClock = [] { return std::chrono::system_clock::now(); };
    if (!deps.newCapture)
        deps.newCapture = newCaptureService;
    m_state->cfg = std::move(cfg);
    m_state->deps = std::move(deps);
    m_state->target = UiTarget::make(this);
    m_state->window = this;
    buildUI();
}

LiveWindow::~LiveWindow()
{
    m_state->target->clear();
    bool capturing;
    {
        std::lock_guard lock(m_state->mu);
        m_state->open = false;
        capturing = m_state->captureService != nullptr;
    }
    // Not closed first (closing stops it): stopped all the same, never here.
    if (capturing)
        stopInBackground(m_state, {});
}

void LiveWindow::buildUI()
{
    QBoxLayout* content = vbox(true);
    content->addStretch(1);

    QBoxLayout* indicator = hbox();
    indicator->addStretch(1);
    // Live only once the engine has the stream (see updateLoop).
    m_liveLight = new Circle(16, QColor(255, 193, 7, 255));
    m_liveLabel = makeLabel(QStringLiteral("STARTING…"), {.bold = true, .centred = true});
    m_liveLabel->setObjectName("liveLabel");
    indicator->addWidget(m_liveLight);
    indicator->addWidget(m_liveLabel);
    indicator->addStretch(1);
    content->addLayout(indicator);
    content->addWidget(makeLabel(QString()));

    m_deviceLabel = makeLabel(QStringLiteral("Loading..."), {.centred = true});
    m_deviceLabel->setObjectName("deviceLabel");
    m_durationLabel = makeLabel(QStringLiteral("00:00:00"), {.bold = true, .monospace = true, .centred = true});
    m_durationLabel->setObjectName("durationLabel");
    m_statusLabel = makeLabel(QString(), {.centred = true, .wrapped = true});
    m_statusLabel->setObjectName("statusLabel");
    m_showLabel = makeLabel(QString(), {.centred = true, .wrapped = true});
    m_showLabel->setObjectName("showLabel");
    m_meter = new LevelMeterView(this);
    content->addWidget(m_deviceLabel);
    content->addWidget(m_meter);
    content->addWidget(m_durationLabel);
    content->addWidget(m_statusLabel);
    content->addWidget(m_showLabel);
    content->addStretch(1);
    content->addWidget(makeSeparator());

    // The title goes to the engine at once on Enter (or when the field is left), else once the
    // typing has paused: listeners do not see every keystroke.
    m_titleEdit = new QLineEdit;
    m_titleEdit->setObjectName("showTitleEdit");
    m_titleEdit->setPlaceholderText(QStringLiteral("Shown to listeners while you are live"));
    m_titleEdit->setMaxLength(200);
    auto* titleSettle = new QTimer(this);
    titleSettle->setSingleShot(true);
    titleSettle->setInterval(1500);
    auto sendTitle = [this, titleSettle] {
        titleSettle->stop();
        m_state->show.title->set(m_titleEdit->text().trimmed().toStdString());
    };
    connect(m_titleEdit, &QLineEdit::textChanged, titleSettle, qOverload<>(&QTimer::start));
    connect(titleSettle, &QTimer::timeout, this, sendTitle);
    connect(m_titleEdit, &QLineEdit::editingFinished, this, sendTitle);
    QBoxLayout* titleRow = hbox();
    titleRow->addWidget(makeLabel(QStringLiteral("Show title")));
    titleRow->addWidget(m_titleEdit, 1);
    content->addLayout(titleRow);

    m_changeDeviceBtn = makeButton(QStringLiteral("Change Input"), Importance::Low);
    m_changeDeviceBtn->setObjectName("changeDeviceBtn");
    m_stopBtn = makeButton(QStringLiteral("Stop Live"));
    m_stopBtn->setObjectName("stopLiveBtn");
    // Danger: the error colour.
    m_stopBtn->setStyleSheet(QStringLiteral("QPushButton { background: rgb(244, 67, 54); color: white; "
                                            "border-radius: 4px; padding: 6px; }"));
    connect(m_changeDeviceBtn, &QPushButton::clicked, this, [this] { onChangeDevice(); });
    connect(m_stopBtn, &QPushButton::clicked, this, [this] { onStop(); });
    content->addLayout(gridOfTwo({m_changeDeviceBtn, m_stopBtn}));
    m_retryBtn = makeButton(QStringLiteral("Try Again"), Importance::High);
    m_retryBtn->setObjectName("retryBtn");
    m_retryBtn->hide();
    connect(m_retryBtn, &QPushButton::clicked, this, [this] {
        int current;
        {
            std::lock_guard lock(m_state->mu);
            current = m_state->currentDeviceIdx;
        }
        m_retryBtn->hide();
        switchDevice(current < 0 ? 0 : current);
    });
    content->addWidget(m_retryBtn);
    setLayout(content);

    auto* ticker = new QTimer(this);
    ticker->setObjectName("updateTicker");
    connect(ticker, &QTimer::timeout, this, [this] { updateLoop(); });
    ticker->start(m_state->deps.tick);
}

void LiveWindow::startBroadcastingThreadSafe(const std::shared_ptr<State>& state)
{
    auto setStatus = [&state](std::string text) {
        state->target->post([w = state->window, text = std::move(text)] { w->m_statusLabel->setText(qs(text)); });
    };
    {
        std::lock_guard lock(state->mu);
        if (!state->open)
            return;
    }
    const config::AudioSettings settings = state->deps.loadSettings();
    auto listed = state->deps.listDevices();
    if (!listed) {
        setStatus("❌ Failed to list devices: " + listed.error().message());
        ORVEK_LOG("[Live] Failed to list audio devices: {}", listed.error());
        return;
    }
    const std::vector<audio::Device> devices = *listed;
    {
        std::lock_guard lock(state->mu);
        state->devices = devices;
    }
    if (devices.empty()) {
        setStatus("❌ No audio devices found");
        ORVEK_LOG("[Live] No audio devices found");
        return;
    }
    ORVEK_LOG("[Live] Found {} audio devices:", devices.size());
    for (size_t i = 0; i < devices.size(); ++i)
        ORVEK_LOG("  [{}] ID={}, Name={}, Default={}", i, devices[i].ID, devices[i].Name, devices[i].IsDefault);

    size_t index = 0;
    if (!settings.DefaultDeviceName.empty()) {
        ORVEK_LOG("[Live] Looking for saved device: '{}'", settings.DefaultDeviceName);
        bool found = false;
        for (size_t i = 0; i < devices.size() && !found; ++i) {
            if (devices[i].Name == settings.DefaultDeviceName) {
                index = i;
                found = true;
                ORVEK_LOG("[Live] ✓ Found saved device at index {}: {} (ID={})", i, devices[i].Name, devices[i].ID);
            }
        }
        if (!found)
            ORVEK_LOG("[Live] ⚠ Saved device '{}' not found, using first device", settings.DefaultDeviceName);
    } else {
        ORVEK_LOG("[Live] No saved device, using first available device");
    }
    const audio::Device device = devices[index];
    state->openRecording(settings);
    // Heard before it goes out: the meter reads the device before the capture starts.
    std::shared_ptr<audio::LevelMeter> meter = shareMeter(state->deps.newMeter(device));
    state->target->post([w = state->window, name = device.Name, meter] {
        w->m_deviceLabel->setText(qs(name));
        w->m_meter->setMeter(meter);
    });

    std::optional<Status> started;
    {
        CaptureLane::Place place(captureLane);
        place.waitTurn();
        {
            std::lock_guard lock(state->mu);
            if (state->captureService)
                return; // a switch got there first
        }
        started = state->startInTurn(device, static_cast<int>(index));
    }
    if (!started)
        return;
    if (!*started) {
        ORVEK_LOG("[Live] Failed to start capture: {}", started->error());
        state->target->post([w = state->window, why = "❌ Failed to start: " + started->error().message()] {
            w->showNotLive(qs(why));
        });
        return;
    }
    ORVEK_LOG("[Live] Started broadcasting from: {}", device.Name);
}

void LiveWindow::stopInBackground(const std::shared_ptr<State>& state, std::string doneLog)
{
    // The place is taken now: whatever is asked for after this call starts after this stop.
    runInBackground([state, place = std::make_shared<CaptureLane::Place>(captureLane),
                     doneLog = std::move(doneLog)](std::stop_token) {
        place->waitTurn();
        std::unique_ptr<Capture> capture;
        {
            std::lock_guard lock(state->mu);
            capture = std::move(state->captureService);
        }
        if (capture) {
            ORVEK_LOG("[Live] Stopping live broadcast...");
            (void)capture->Stop();
            capture.reset(); // its threads are joined here too
        }
        // The show ends with the window: its recording gets its name.
        std::shared_ptr<audio::Recording> recording;
        {
            std::lock_guard lock(state->mu);
            if (!state->open)
                recording = state->show.recording;
        }
        if (recording)
            (void)recording->finish();
        if (!doneLog.empty())
            ORVEK_LOG("{}", doneLog);
    });
}

void LiveWindow::updateLoop()
{
    std::optional<audio::LiveStatus> status;
    std::string device;
    {
        std::lock_guard lock(m_state->mu);
        if (!m_state->captureService)
            return;
        status = m_state->captureService->GetLiveStatus();
        device = m_state->captureDevice;
        if (m_state->captureService->IsCapturing()) {
            auto d = std::chrono::duration_cast<std::chrono::seconds>(m_state->deps.now() - m_state->startTime);
            m_durationLabel->setText(formatDuration(d));
        }
    }
    showShow();
    // While a switch stops the old capture, the window says so rather than what the old one does.
    if (m_switching || status == m_shown)
        return;
    m_shown = status;
    showStatus(*status, device);
}

// The recording as written (its length from the MP3 frames, its size) and the title the engine took.
void LiveWindow::showShow()
{
    std::shared_ptr<audio::Recording> recording;
    std::string notRecorded, title;
    {
        std::lock_guard lock(m_state->mu);
        recording = m_state->show.recording;
        notRecorded = m_state->recordingError;
        if (m_state->captureService)
            title = m_state->captureService->TitleOnAir();
    }
    QStringList lines;
    if (recording) {
        const auto p = recording->progress();
        if (!p.Stopped.empty())
            lines << qs("⚠️ Recording stopped: " + p.Stopped);
        else
            lines << QStringLiteral("⏺ Recording %1 · %2")
                         .arg(formatDuration(std::chrono::duration_cast<std::chrono::seconds>(p.Length)).mid(10),
                              formatMegabytes(p.Bytes));
    } else if (!notRecorded.empty()) {
        lines << qs("⚠️ Not recording: " + notRecorded);
    }
    if (!title.empty())
        lines << qs("Title on air: " + title);
    m_showLabel->setText(lines.join(QLatin1Char('\n')));
}

// One state at a time: the light, the title and the line under it all say the same. What the
// engine has, never more: a refused or ended stream is never shown as live.
void LiveWindow::showStatus(const audio::LiveStatus& status, const std::string& device)
{
    switch (status.State) {
    case audio::LiveState::Starting:
        m_liveLight->setColor(QColor(255, 193, 7, 255));
        m_liveLabel->setText(QStringLiteral("STARTING…"));
        m_statusLabel->setText(QStringLiteral("⏳ Starting live session... (about 3 seconds)"));
        break;
    case audio::LiveState::Live:
        m_liveLight->setColor(QColor(244, 67, 54, 255));
        m_liveLabel->setText(QStringLiteral("YOU ARE LIVE"));
        m_statusLabel->setText(qs("On air from " + device));
        break;
    case audio::LiveState::Reconnecting:
        m_liveLight->setColor(QColor(255, 193, 7, 255));
        m_liveLabel->setText(QStringLiteral("RECONNECTING…"));
        m_statusLabel->setText(qs("⚠️ " + status.Reason + " — trying again"));
        break;
    case audio::LiveState::InputLost:
        m_liveLight->setColor(QColor(255, 193, 7, 255));
        m_liveLabel->setText(QStringLiteral("INPUT LOST"));
        m_statusLabel->setText(qs("Input lost: " + status.Reason + " — waiting for it"));
        break;
    case audio::LiveState::Ended:
        showNotLive(qs("❌ Live session ended: " + status.Reason));
        return;
    }
    m_retryBtn->hide();
}

void LiveWindow::showNotLive(const QString& why)
{
    m_liveLight->setColor(QColor(158, 158, 158, 255));
    m_liveLabel->setText(QStringLiteral("NOT LIVE"));
    m_statusLabel->setText(why);
    m_retryBtn->show();
}

void LiveWindow::onStop()
{
    m_stoppedByUser = true;
    close();
}

// The window goes at once; its capture stops in the background, and the quit waits for that.
void LiveWindow::closeEvent(QCloseEvent* event)
{
    {
        std::lock_guard lock(m_state->mu);
        m_state->open = false;
    }
    stopInBackground(m_state, m_stoppedByUser ? "[Live] Live broadcasting stopped by user" : "");
    if (auto* ticker = findChild<QTimer*>("updateTicker"))
        ticker->stop();
    m_meter->setMeter(nullptr);
    if (activeLiveWindow == this)
        activeLiveWindow = nullptr;
    if (m_switchWindow)
        m_switchWindow->close();
    event->accept();
}

void LiveWindow::onChangeDevice()
{
    std::vector<audio::Device> devices;
    int current = -1;
    {
        std::lock_guard lock(m_state->mu);
        devices = m_state->devices;
        current = m_state->currentDeviceIdx;
    }
    if (devices.empty())
        return;

    auto* window = new QWidget(this, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Change Input Device"));
    m_switchWindow = window;

    auto* select = new QComboBox;
    select->setObjectName("deviceSelect");
    select->setPlaceholderText(QStringLiteral("(Select one)"));
    select->addItems(deviceEntries(devices));
    select->setCurrentIndex(current >= 0 && current < static_cast<int>(devices.size()) ? current : -1);

    auto* refresh = makeButton(QStringLiteral("🔄 Refresh"));
    refresh->setObjectName("refreshBtn");
    auto* cancel = makeButton(QStringLiteral("Cancel"));
    cancel->setObjectName("cancelBtn");
    auto* switchBtn = makeButton(QStringLiteral("Switch Device"), Importance::High);
    switchBtn->setObjectName("switchBtn");

    // The listing runs a program: off the UI thread, the buttons off until it is done.
    auto windowTarget = UiTarget::make(window);
    connect(window, &QObject::destroyed, [windowTarget] { windowTarget->clear(); });
    connect(refresh, &QPushButton::clicked, window, [this, windowTarget, select, refresh, switchBtn] {
        refresh->setEnabled(false);
        switchBtn->setEnabled(false);
        runInBackground([state = m_state, target = windowTarget, select, refresh, switchBtn](std::stop_token) {
            auto listed = state->deps.listDevices();
            if (listed) {
                std::lock_guard lock(state->mu);
                state->devices = *listed;
            }
            // A target of the switch window itself: nothing is drawn once it has closed.
            target->post([listed = std::move(listed), select, refresh, switchBtn] {
                refresh->setEnabled(true);
                switchBtn->setEnabled(true);
                if (!listed) {
                    ORVEK_LOG("[Live] Failed to refresh devices: {}", listed.error());
                    return;
                }
                select->clear();
                select->addItems(deviceEntries(*listed));
                select->setCurrentIndex(listed->empty() ? -1 : 0);
                select->update();
            });
        });
    });
    connect(switchBtn, &QPushButton::clicked, window, [this, window, select] {
        switchDevice(select->currentIndex() < 0 ? 0 : select->currentIndex());
        window->close();
    });
    connect(cancel, &QPushButton::clicked, window, &QWidget::close);

    QBoxLayout* content = vbox(true);
    content->addWidget(makeLabel(QStringLiteral("Select a different input device:")));
    content->addWidget(select);
    content->addWidget(refresh);
    content->addWidget(makeLabel(QString()));
    content->addWidget(makeLabel(QStringLiteral("⚠️ Brief interruption during switch")));
    content->addWidget(makeLabel(QString()));
    content->addLayout(gridOfTwo({cancel, switchBtn}));
    window->setLayout(content);
    sizeAndCentre(window, 400, 280);
    window->show();
}

// The old capture's stop (up to its grace period) and the new one's start run off the UI
// thread, in that order; meanwhile the window says the old one is stopping.
void LiveWindow::switchDevice(int index)
{
    audio::Device device;
    {
        std::lock_guard lock(m_state->mu);
        if (m_state->devices.empty())
            return;
        if (index >= static_cast<int>(m_state->devices.size()))
            index = 0;
        device = m_state->devices[static_cast<size_t>(index)];
    }
    m_switching = true;
    m_liveLight->setColor(QColor(255, 193, 7, 255));
    m_liveLabel->setText(QStringLiteral("STOPPING…"));
    m_statusLabel->setText(qs("⏳ Switching to " + device.Name + "…"));
    m_retryBtn->hide();
    m_deviceLabel->setText(qs(device.Name));
    m_meter->setMeter(shareMeter(m_state->deps.newMeter(device)));
    m_changeDeviceBtn->setEnabled(false);
    runInBackground([state = m_state, place = std::make_shared<CaptureLane::Place>(captureLane), device,
                     index](std::stop_token stop) mutable {
        place->waitTurn();
        std::unique_ptr<Capture> old;
        {
            std::lock_guard lock(state->mu);
            old = std::move(state->captureService);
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
        state->target->post([w = state->window, started = *started] {
            w->m_switching = false;
            w->m_shown.reset();
            w->m_changeDeviceBtn->setEnabled(true);
            if (!started) {
                w->showNotLive(qs("❌ Failed: " + started.error().message()));
                return;
            }
            w->updateLoop();
        });
    });
}

} // namespace orvek::gui
