#include "gui/live_window.h"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <QBoxLayout>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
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
#include "gui/widgets.h"

namespace orvek::gui {
namespace {

using Clock = std::chrono::steady_clock;

// The one open live window; UI thread only.
QPointer<LiveWindow> activeLiveWindow;

class RealCapture final : public Capture {
public:
    explicit RealCapture(std::unique_ptr<audio::CaptureService> service) : m_service(std::move(service)) {}
    Status Start() override { return m_service->Start(); }
    Status Stop() override { return m_service->Stop(); }
    bool IsCapturing() const override { return m_service->IsCapturing(); }
    audio::LiveStatus GetLiveStatus() const override { return m_service->GetLiveStatus(); }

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
                                           const std::string& harborPass)
{
    return std::make_unique<RealCapture>(audio::NewCaptureService(device, harborURL, harborPass));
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
    std::unique_ptr<Capture> captureService;
    std::vector<audio::Device> devices;
    int currentDeviceIdx = -1;
    Clock::time_point startTime;

    // Set once before any thread starts.
    std::shared_ptr<config::SharedConfig> cfg;
    LiveDeps deps;
    std::shared_ptr<UiTarget> target;
    LiveWindow* window = nullptr; // reached only through target's posts

    std::string harborURL() const
    {
        return audio::harborURLForPort(cfg->read([](const config::Config& c) { return c.LiquidsoapPort; }));
    }
    std::string harborPass() const
    {
        return cfg->read([](const config::Config& c) {
            const auto* p = c.GetActiveProfile();
            return p ? p->APISecret : std::string();
        });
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
    sizeAndCentre(window, 380, 320);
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
    if (!deps.newCapture)
        deps.newCapture = newCaptureService;
    if (!deps.newMeter)
        deps.newMeter = [](const audio::Device& device) { return audio::openLevelMeter(device); };
    if (!deps.loadSettings)
        deps.loadSettings = config::loadAudioSettings;
    if (!deps.now)
        deps.now = [] { return Clock::now(); };
    m_state->cfg = std::move(cfg);
    m_state->deps = std::move(deps);
    m_state->target = UiTarget::make(this);
    m_state->window = this;
    buildUI();
}

LiveWindow::~LiveWindow()
{
    m_state->target->clear();
    std::unique_ptr<Capture> capture;
    {
        std::lock_guard lock(m_state->mu);
        m_state->open = false;
        capture = std::move(m_state->captureService);
    }
    if (capture)
        (void)capture->Stop();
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
    m_meter = new LevelMeterView(this);
    content->addWidget(m_deviceLabel);
    content->addWidget(m_meter);
    content->addWidget(m_durationLabel);
    content->addWidget(m_statusLabel);
    content->addStretch(1);
    content->addWidget(makeSeparator());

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
    const std::string url = state->harborURL();
    const std::string pass = state->harborPass();
    // Heard before it goes out: the meter reads the device before the capture starts.
    std::shared_ptr<audio::LevelMeter> meter = state->deps.newMeter(device);
    state->target->post([w = state->window, name = device.Name, meter] {
        w->m_deviceLabel->setText(qs(name));
        w->m_meter->setMeter(meter);
    });

    Status started;
    {
        // Checked, stored and started under the lock: a close either comes first and nothing
        // starts, or comes after and finds the capture to stop.
        std::lock_guard lock(state->mu);
        if (!state->open || state->captureService)
            return;
        state->currentDeviceIdx = static_cast<int>(index);
        state->captureService = state->deps.newCapture(device, url, pass);
        started = state->captureService->Start();
        if (started)
            state->startTime = state->deps.now();
    }
    if (!started) {
        setStatus("❌ Failed to start: " + started.error().message());
        ORVEK_LOG("[Live] Failed to start capture: {}", started.error());
        return;
    }
    ORVEK_LOG("[Live] Started broadcasting from: {}", device.Name);
    state->target->post([w = state->window, name = device.Name] {
        w->m_deviceLabel->setText(qs(name));
        w->m_statusLabel->setText(QStringLiteral("⏳ Starting live session... (about 3 seconds)"));
        // Cleared after a while if the capture is still on.
        QTimer::singleShot(w->m_state->deps.statusClear, w, [w] {
            std::lock_guard lock(w->m_state->mu);
            if (w->m_state->captureService && w->m_state->captureService->IsCapturing())
                w->m_statusLabel->clear();
        });
    });
}

void LiveWindow::updateLoop()
{
    std::optional<audio::LiveStatus> status;
    {
        std::lock_guard lock(m_state->mu);
        if (!m_state->captureService)
            return;
        status = m_state->captureService->GetLiveStatus();
        if (m_state->captureService->IsCapturing()) {
            auto d = std::chrono::duration_cast<std::chrono::seconds>(m_state->deps.now() - m_state->startTime);
            m_durationLabel->setText(formatDuration(d));
        }
    }
    if (*status == m_shown)
        return;
    m_shown = *status;
    // What the engine has, never more: a refused or ended stream is never shown as live.
    switch (status->State) {
    case audio::LiveState::Starting:
        m_liveLight->setColor(QColor(255, 193, 7, 255));
        m_liveLabel->setText(QStringLiteral("STARTING…"));
        break;
    case audio::LiveState::Live:
        m_liveLight->setColor(QColor(244, 67, 54, 255));
        m_liveLabel->setText(QStringLiteral("YOU ARE LIVE"));
        break;
    case audio::LiveState::Reconnecting:
        m_liveLight->setColor(QColor(255, 193, 7, 255));
        m_liveLabel->setText(QStringLiteral("RECONNECTING…"));
        m_statusLabel->setText(qs("⚠️ " + status->Reason + " — trying again in 5 seconds"));
        break;
    case audio::LiveState::Ended:
        m_liveLight->setColor(QColor(158, 158, 158, 255));
        m_liveLabel->setText(QStringLiteral("NOT LIVE"));
        m_statusLabel->setText(qs("❌ Live session ended: " + status->Reason));
        m_retryBtn->show();
        break;
    }
}

void LiveWindow::stopBroadcasting()
{
    std::unique_ptr<Capture> capture;
    {
        std::lock_guard lock(m_state->mu);
        capture = std::move(m_state->captureService);
    }
    if (capture) {
        ORVEK_LOG("[Live] Stopping live broadcast...");
        (void)capture->Stop();
    }
    if (auto* ticker = findChild<QTimer*>("updateTicker"))
        ticker->stop();
}

void LiveWindow::onStop()
{
    stopBroadcasting();
    close();
    ORVEK_LOG("[Live] Live broadcasting stopped by user");
}

void LiveWindow::closeEvent(QCloseEvent* event)
{
    {
        std::lock_guard lock(m_state->mu);
        m_state->open = false;
    }
    stopBroadcasting();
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
// thread; the window says the switch is under way.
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
    m_statusLabel->setText(qs("⏳ Switching to " + device.Name + "…"));
    m_deviceLabel->setText(qs(device.Name));
    m_meter->setMeter(m_state->deps.newMeter(device));
    m_changeDeviceBtn->setEnabled(false);
    runInBackground([state = m_state, device, index](std::stop_token) {
        std::unique_ptr<Capture> old;
        {
            std::lock_guard lock(state->mu);
            old = std::move(state->captureService);
        }
        if (old) {
            (void)old->Stop();
            old.reset();
            std::this_thread::sleep_for(state->deps.switchPause);
        }
        const std::string url = state->harborURL();
        const std::string pass = state->harborPass();
        Status started;
        {
            std::lock_guard lock(state->mu);
            if (!state->open)
                return;
            state->captureService = state->deps.newCapture(device, url, pass);
            started = state->captureService->Start();
            if (started) {
                state->currentDeviceIdx = index;
                state->startTime = state->deps.now();
            }
        }
        if (!started)
            ORVEK_LOG("[Live] Failed to switch device: {}", started.error());
        else
            ORVEK_LOG("[Live] Switched to device: {}", device.Name);
        state->target->post([w = state->window, started, name = device.Name] {
            w->m_changeDeviceBtn->setEnabled(true);
            if (!started) {
                w->m_statusLabel->setText(qs("❌ Failed: " + started.error().message()));
                return;
            }
            w->m_deviceLabel->setText(qs(name));
            w->m_statusLabel->clear();
        });
    });
}

} // namespace orvek::gui
