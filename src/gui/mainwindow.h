// MainWindow: the connection status, mode, station and three live figures, with the buttons
// that start and stop the agent, go live, open the settings and open the web dashboard.
// Lives on the UI thread; its worker threads and status loop hold the agent by shared
// ownership and reach the window only through posts that are dropped once it is gone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QMainWindow>
#include <QPointer>

#include "agent/status.h"
#include "config/config.h"
#include "gui/agent_control.h"
#include "gui/live_window.h"
#include "gui/settings/tabs.h"
#include "liquidsoap/controller.h"

class QLabel;
class QPushButton;
class QUrl;

namespace orvek::gui {

class Circle;
class UiTarget;

// "<endpoint>/dashboard/stations/<station ID>" of the active profile, endpoint as stored;
// nothing without an active profile.
std::optional<std::string> dashboardURL(const config::Config& cfg);

using UrlOpener = std::function<void(const QUrl&)>;
// The dashboard action of the window and the tray: logs and opens nothing on failure.
void openDashboard(const config::SharedConfig& cfg, const UrlOpener& open);

// What the status loop shows for one reading of the agent.
struct StatusView {
    bool connected = false;
    QString statusText;
    QString mode;
    QString uptime, bandwidth, streamed;
};
StatusView statusView(const agent::Status& status, const std::optional<liquidsoap::StatusMap>& engine);

class MainWindow : public QMainWindow {
public:
    struct Options {
        std::chrono::milliseconds tick = std::chrono::seconds(1);         // status loop period
        std::chrono::milliseconds restartPause = std::chrono::seconds(1); // "Disconnected" during a restart
        DeviceLister listDevices;                                         // settings window; none: this machine's
        LiveDeps live;
        UrlOpener openUrl;                   // none: the default browser
        std::function<bool()> trayAvailable; // none: asks Qt
    };

    MainWindow(std::shared_ptr<config::SharedConfig> cfg, std::shared_ptr<AgentControl> agent, Options options);
    MainWindow(std::shared_ptr<config::SharedConfig> cfg, std::shared_ptr<AgentControl> agent);
    ~MainWindow() override;

    void onStart();
    void onStop();
    void onGoLive();
    void onSettings();
    void onOpenDashboard();

    // The settings window's apply callback.
    void applySettings(config::SharedConfig& cfg);

    QWidget* settingsWindow() const { return m_settingsWindow; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildUI();
    QWidget* createMetricItem(const QString& icon, const QString& title, const QString& value);
    void updateStatusLoop(std::stop_token stop);
    void showStatus(QColor colour, const QString& text);
    void showStopped();
    void showStarted();
    void showFailed(const std::string& error);
    void restart();

    std::shared_ptr<config::SharedConfig> m_config;
    std::shared_ptr<AgentControl> m_agent;
    Options m_options;
    std::shared_ptr<UiTarget> m_target;

    Circle* m_statusIndicator = nullptr;
    QLabel* m_statusText = nullptr;
    QLabel* m_modeLabel = nullptr;
    QLabel* m_stationLabel = nullptr;
    QLabel* m_uptimeValue = nullptr;
    QLabel* m_bandwidthValue = nullptr;
    QLabel* m_streamedValue = nullptr;
    QPushButton* m_startBtn = nullptr;
    QPushButton* m_stopBtn = nullptr;
    QPushButton* m_liveBtn = nullptr;
    QPointer<QWidget> m_settingsWindow;

    std::string m_appliedProfileName, m_appliedStationID; // UI thread
    bool m_appliedHadProfile = false;

    std::jthread m_updateTicker; // last: stopped and joined first
};

} // namespace orvek::gui
