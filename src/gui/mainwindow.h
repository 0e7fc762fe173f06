// MainWindow: the connection status, mode, station and three live figures, with the buttons
// that start and stop the agent, go live, open the settings and open the web dashboard.
// Lives on the UI thread; it asks the agent runner for starts and stops and draws what the
// runner's view says whenever it changes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QMainWindow>
#include <QPointer>

#include "agent/status.h"
#include "config/config.h"
#include "gui/agent_runner.h"
#include "gui/live_window.h"
#include "gui/settings/tabs.h"

class QLabel;
class QPushButton;
class QUrl;

namespace orvek::gui {

class Circle;

// "<endpoint>/dashboard/stations/<station ID>" of the active profile, endpoint as stored;
// nothing without an active profile.
std::optional<std::string> dashboardURL(const config::Config& cfg);

using UrlOpener = std::function<void(const QUrl&)>;
// The dashboard action of the window and the tray: logs and opens nothing on failure.
void openDashboard(const config::SharedConfig& cfg, const UrlOpener& open);

class MainWindow : public QMainWindow {
public:
    struct Options {
        DeviceLister listDevices; // settings window; none: this machine's
        LiveDeps live;
        UrlOpener openUrl;                   // none: the default browser
        std::function<bool()> trayAvailable; // none: asks Qt
    };

    MainWindow(std::shared_ptr<config::SharedConfig> cfg, std::shared_ptr<AgentRunner> runner, Options options);
    MainWindow(std::shared_ptr<config::SharedConfig> cfg, std::shared_ptr<AgentRunner> runner);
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
    // Draws the runner's view as it is now.
    void render();

    std::shared_ptr<config::SharedConfig> m_config;
    std::shared_ptr<AgentRunner> m_runner;
    Options m_options;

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
};

} // namespace orvek::gui
