/*
 * Drives the agent from a tray menu and mirrors its state there. Nothing is drawn until onReady
 * has built the icon and menu; from then on a change signalled by the runner leads to
 * updateMenuItems, which redraws from a fresh view. Menu items call the private slots, which pass
 * the work to the runner, the main window or the callbacks in the options. Quit stops the agent
 * first and only then ends the application.
 */
#include "gui/systray.h"

#include <chrono>
#include <utility>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <fmt/format.h>

#include "common/logger.h"
#include "gui/icon.h"
#include "gui/presentation.h"
#include "gui/ui_post.h"
#include "gui/widgets.h"

namespace orvek::gui {

QString trayTooltip(const std::string& stationID, const QString& state)
{
    return qs(fmt::format("OrvekStreamer - {} ({})", stationID, state.toStdString()));
}

SysTray::SysTray(std::shared_ptr<config::SharedConfig> cfg, std::shared_ptr<AgentRunner> runner,
                 MainWindow* mainWindow, Options options)
    : m_config(std::move(cfg)), m_runner(std::move(runner)), m_mainWindow(mainWindow), m_options(std::move(options))
{
    // May fire before onReady, when updateMenuItems returns at once. With the tray as context
    // object, the connection ends when the tray is destroyed.
    connect(m_runner.get(), &AgentRunner::changed, this, [this] { updateMenuItems(); });
}

SysTray::~SysTray() = default;

std::string SysTray::stationID() const
{
    // Returned by value, so nothing points into the configuration once the read is over; empty
    // when no profile is active.
    return m_config->read([](const config::Config& c) {
        const auto* p = c.GetActiveProfile();
        return p ? p->StationID : std::string();
    });
}

void SysTray::onReady()
{
    m_icon = new QSystemTrayIcon(this);
    QIcon icon = iconResource();
    if (!icon.isNull())
        m_icon->setIcon(icon);
    // A tray icon has no title of its own here: the name leads the tooltip.
    m_icon->setToolTip(qs(fmt::format("OrvekStreamer - {}", stationID())));

    m_menu = std::make_unique<QMenu>();
    m_menu->setTitle(QStringLiteral("OrvekStreamer"));
    m_menu->setToolTipsVisible(true);
    // A null slot makes an item that is only displayed, as the status line is.
    auto add = [this](const char* title, const char* tooltip, bool enabled, void (SysTray::*slot)()) {
        QAction* item = m_menu->addAction(QString::fromUtf8(title));
        item->setToolTip(QString::fromUtf8(tooltip));
        item->setEnabled(enabled);
        if (slot)
            connect(item, &QAction::triggered, this, [this, slot] { (this->*slot)(); });
        return item;
    };
    m_statusItem = add("⚫ Disconnected", "Current status", false, nullptr);
    m_menu->addSeparator();
    m_showItem = add("📱 Show Window", "Show main window", true, &SysTray::onShow);
    m_menu->addSeparator();
    m_startItem = add("▶ Start Agent", "Start the streaming agent", true, &SysTray::onStartAgent);
    m_stopItem = add("■ Stop Agent", "Stop the streaming agent", false, &SysTray::onStopAgent);
    m_menu->addSeparator();
    m_settingsItem = add("⚙️ Settings", "Configure agent", true, &SysTray::onSettings);
    m_dashboardItem = add("🌐 Open Dashboard", "Open web dashboard", true, &SysTray::onDashboard);
    m_menu->addSeparator();
    m_quitItem = add("❌ Quit", "Quit the application", true, &SysTray::onQuit);
    m_icon->setContextMenu(m_menu.get());
    m_icon->show();
    // Changes signalled before the menu existed were skipped, so the new items catch up with the
    // runner here.
    updateMenuItems();
}

void SysTray::updateMenuItems()
{
    // Stands for the icon and the Start and Stop items too: onReady sets them all in one run on
    // this thread.
    if (!m_statusItem)
        return;
    const Presentation p = present(m_runner->view(), std::chrono::system_clock::now());
    m_statusItem->setText(p.trayTitle);
    m_icon->setToolTip(trayTooltip(stationID(), p.trayState));
    m_startItem->setEnabled(p.startEnabled);
    m_stopItem->setEnabled(p.stopEnabled);
}

void SysTray::onShow()
{
    m_mainWindow->showNormal();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
}

void SysTray::onStartAgent()
{
    ORVEK_LOG("Starting agent from system tray...");
    m_runner->start();
    updateMenuItems();
}

void SysTray::onStopAgent()
{
    ORVEK_LOG("Stopping agent from system tray...");
    m_runner->stop();
    updateMenuItems();
}

void SysTray::onSettings()
{
    // The main window may be hidden, so it is brought up before its settings are opened.
    onShow();
    m_mainWindow->onSettings();
}

void SysTray::onDashboard() { openDashboard(*m_config, m_options.openUrl); }

void SysTray::onQuit()
{
    ORVEK_LOG("Quitting application...");
    // The agent is stopped before anything quits, a start under way cut short; both are prompt.
    m_runner->shutdown();
    m_icon->hide();
    if (m_options.quit)
        m_options.quit();
    else
        quitApplication();
}

void SysTray::onExit()
{
    ORVEK_LOG("System tray exiting...");
    // The same call as in onQuit, so that leaving by another way stops the agent too; shutdown
    // must accept a second call.
    m_runner->shutdown();
}

} // namespace orvek::gui
