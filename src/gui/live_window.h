// The live window: draws a live session (audio::LiveSession: the device, its capture, the show's
// recording and title) and drives it. It shows the device with its input level, a running
// duration and one state (starting, on air, reconnecting, input lost, ended, or stopping for a
// switch), switches devices, and ends the session and its meter when closed.
// One at a time. UI thread only; the session's work runs in the background (runInBackground),
// so the application's quit waits for a capture that is still stopping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "audio/device.h"
#include "audio/level.h"
#include "audio/live_session.h"
#include "config/audio_settings.h"
#include "config/config.h"
#include "gui/settings/tabs.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace orvek::gui {

class Circle;
class LevelMeterView;
class UiTarget;

using MeterFactory = std::function<std::unique_ptr<audio::LevelMeter>(const audio::Device& device)>;

struct LiveDeps {
    DeviceLister listDevices;            // none: this machine's devices
    audio::LiveCaptureFactory newCapture; // none: audio::newLiveCapture
    MeterFactory newMeter;               // none: audio::openLevelMeter
    std::function<config::AudioSettings()> loadSettings; // none: the audio settings file
    std::function<std::chrono::system_clock::time_point()> wallClock; // none: the system clock; names recordings
    std::chrono::milliseconds startDelay = std::chrono::milliseconds(500);
    std::chrono::milliseconds tick = std::chrono::seconds(1);
    std::chrono::milliseconds switchPause = std::chrono::milliseconds(300);
    std::function<std::chrono::steady_clock::time_point()> now; // none: the steady clock
};

// "Duration: %02d:%02d:%02d"; hours are not wrapped.
QString formatDuration(std::chrono::seconds d);

class LiveWindow;

// Opens the live window, or brings the open one to the front. cfg gives the active profile's API
// secret and the harbor port.
LiveWindow* ShowLiveWindow(std::shared_ptr<config::SharedConfig> cfg, LiveDeps deps = {});

class LiveWindow : public QWidget {
public:
    LiveWindow(std::shared_ptr<config::SharedConfig> cfg, LiveDeps deps);
    ~LiveWindow() override;

    void onStop();
    // Opens the device switch window; nothing while no device listing is known.
    void onChangeDevice();
    QWidget* switchWindow() const { return m_switchWindow; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    friend LiveWindow* ShowLiveWindow(std::shared_ptr<config::SharedConfig> cfg, LiveDeps deps);

    void buildUI();
    // Draws what the session shows now; nothing that has not changed.
    void draw();
    void switchDevice(int index);

    std::unique_ptr<audio::LiveSession> m_session;
    std::shared_ptr<UiTarget> m_target;
    std::chrono::milliseconds m_tick;
    std::optional<audio::LiveView> m_drawn; // without its meter, which m_meterDrawn stands for
    const audio::LevelMeter* m_meterDrawn = nullptr;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_liveLabel = nullptr;
    Circle* m_liveLight = nullptr;
    QPushButton* m_retryBtn = nullptr;
    bool m_stoppedByUser = false;
    QLabel* m_deviceLabel = nullptr;
    LevelMeterView* m_meter = nullptr;
    QLabel* m_durationLabel = nullptr;
    QLabel* m_showLabel = nullptr;     // the recording's length and size, and the title on air
    QLineEdit* m_titleEdit = nullptr;
    QPushButton* m_stopBtn = nullptr;
    QPushButton* m_changeDeviceBtn = nullptr;
    QPointer<QWidget> m_switchWindow;
};

} // namespace orvek::gui
