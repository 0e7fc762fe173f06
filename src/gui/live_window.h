// The live window: captures the saved (or first) input device into the engine's live input,
// shows the device with its input level (metered from the moment the device is chosen, before
// the capture starts), a running duration and one state (starting, on air, reconnecting, input
// lost, ended, or stopping for a switch), switches devices and stops the capture and the meter
// when closed. The session is one show: one recording (unless turned off) and one title, kept
// across device switches.
// One at a time. UI thread only; captures are started and stopped off the UI thread, one after
// another in the order asked for, by threads that hold the window's state by shared ownership
// and never start a capture once the window is closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "audio/capture.h"
#include "audio/device.h"
#include "audio/level.h"
#include "common/error.h"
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

// One capture of one device; any thread.
class Capture {
public:
    virtual ~Capture() = default;
    virtual Status Start() = 0;
    virtual Status Stop() = 0;
    virtual bool IsCapturing() const = 0;
    // Whether the engine has the stream: starting, live, reconnecting, input lost, or ended and why.
    virtual audio::LiveStatus GetLiveStatus() const = 0;
    // The show title the engine took last, if any.
    virtual std::string TitleOnAir() const { return {}; }
};

// What the window's captures share: the show's recording (none when off or not possible) and title.
struct LiveShow {
    std::shared_ptr<audio::Recording> recording;
    std::shared_ptr<audio::ShowTitle> title = std::make_shared<audio::ShowTitle>();
};

using CaptureFactory = std::function<std::unique_ptr<Capture>(
    const audio::Device& device, const std::string& harborURL, const std::string& harborPass, const LiveShow& show)>;

// The real capture service of the audio subsystem, recording into and titling show.
std::unique_ptr<Capture> newCaptureService(const audio::Device& device, const std::string& harborURL,
                                           const std::string& harborPass, const LiveShow& show = {});

using MeterFactory = std::function<std::unique_ptr<audio::LevelMeter>(const audio::Device& device)>;

struct LiveDeps {
    DeviceLister listDevices;            // none: this machine's devices
    CaptureFactory newCapture;           // none: newCaptureService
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
    struct State;

    void buildUI();
    void updateLoop();
    void showStatus(const audio::LiveStatus& status, const std::string& device);
    void showNotLive(const QString& why);
    void showShow();
    void switchDevice(int index);
    static void startBroadcastingThreadSafe(const std::shared_ptr<State>& state);
    // Any thread: the window's capture, if any, stopped in its place among the captures' starts
    // and stops; doneLog (if any) logged once it has stopped.
    static void stopInBackground(const std::shared_ptr<State>& state, std::string doneLog);

    std::shared_ptr<State> m_state;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_liveLabel = nullptr;
    Circle* m_liveLight = nullptr;
    QPushButton* m_retryBtn = nullptr;
    std::optional<audio::LiveStatus> m_shown; // none: nothing drawn of the current capture yet
    bool m_switching = false;                  // the old capture is stopping; its state is not drawn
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
