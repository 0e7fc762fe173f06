// SysTray: the agent in the system tray: a status line that follows the agent, and items to
// show the main window, start and stop the agent, open the settings and the dashboard, quit.
// Lives on the UI thread and follows the agent runner, as the main window does.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QString>

#include "agent/status.h"
#include "config/config.h"
#include "gui/agent_runner.h"
#include "gui/mainwindow.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace orvek::gui {

// "OrvekStreamer - <station ID> (<state>)", the state as the presentation gives it.
QString trayTooltip(const std::string& stationID, const QString& state);

class SysTray : public QObject {
public:
    struct Options {
        UrlOpener openUrl;          // none: the default browser
        std::function<void()> quit; // none: quitApplication
    };

    SysTray(std::shared_ptr<config::SharedConfig> cfg, std::shared_ptr<AgentRunner> runner, MainWindow* mainWindow,
            Options options = {});
    ~SysTray() override;

    // Builds the icon and menu and shows the icon.
    void onReady();
    // The application is quitting.
    void onExit();
    // Draws the runner's view: the status line, the tooltip, Start and Stop.
    void updateMenuItems();
    // Show Window: the main window shown, raised and focused (also for a second launch).
    void onShow();

    QSystemTrayIcon* icon() const { return m_icon; }
    QMenu* menu() const { return m_menu.get(); }
    QAction* statusItem() const { return m_statusItem; }
    QAction* startItem() const { return m_startItem; }
    QAction* stopItem() const { return m_stopItem; }

private:
    void onStartAgent();
    void onStopAgent();
    void onSettings();
    void onDashboard();
    void onQuit();
    std::string stationID() const;

    std::shared_ptr<config::SharedConfig> m_config;
    std::shared_ptr<AgentRunner> m_runner;
    MainWindow* m_mainWindow;
    Options m_options;

    QSystemTrayIcon* m_icon = nullptr;
    std::unique_ptr<QMenu> m_menu; // a menu has no parent object; the tray owns it
    QAction* m_statusItem = nullptr;
    QAction* m_showItem = nullptr;
    QAction* m_startItem = nullptr;
    QAction* m_stopItem = nullptr;
    QAction* m_settingsItem = nullptr;
    QAction* m_dashboardItem = nullptr;
    QAction* m_quitItem = nullptr;
};

} // namespace orvek::gui
