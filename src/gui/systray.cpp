#include "gui/systray.h"

#include <thread>
#include <utility>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <fmt/format.h>

#include "common/logger.h"
#include "gui/icon.h"
#include "gui/ui_target.h"
#include "gui/widgets.h"

namespace orvek::gui {

QString trayStatusTitle(const agent::Status& status)
{
    std::string suffix;
    if (status.Streaming && status.Mode == "live")
        suffix = " - 🔴 Live";
    else if (status.Mode == "auto")
        suffix = " - 📻 Auto";
    return qs(fmt::format("{} {}{}", status.Connected ? "🟢" : "⚫", status.Connected ? "Connected" : "Disconnected",
                          suffix));
}

QString trayTooltip(const std::string& stationID, bool connected)
{
    return qs(fmt::format("OrvekStreamer - {} ({})", stationID, connected ? "Connected" : "Disconnected"));
}

SysTray::SysTray(std::shared_ptr<config::SharedConfig> cfg, std::shared_ptr<AgentControl> agent,
                 MainWindow* mainWindow, Options options)
    : m_config(std::move(cfg)), m_agent(std::move(agent)), m_mainWindow(mainWindow), m_options(std::move(options)),
      m_target(UiTarget::make(this))
{
}

SysTray::~SysTray()
{
    m_target->clear();
    // The agent outlives the tray: its callback must not reach a destroyed one.
    m_agent->SetStatusCallback(nullptr);
}

std::string SysTray::stationID() const
{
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
    m_agent->SetStatusCallback([target = m_target, self = this](agent::Status status) {
        target->post([self, status = std::move(status)] { self->updateMenuItems(status); });
    });

    m_menu = std::make_unique<QMenu>();
    m_menu->setTitle(QStringLiteral("OrvekStreamer"));
    m_menu->setToolTipsVisible(true);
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
}

void SysTray::updateMenuItems(const agent::Status& status)
{
    if (!m_statusItem)
        return;
    m_statusItem->setText(trayStatusTitle(status));
    m_icon->setToolTip(trayTooltip(stationID(), status.Connected));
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
    m_startItem->setEnabled(false);
    std::thread([agent = m_agent, target = m_target, self = this] {
        auto r = agent->Start();
        if (!r) {
            ORVEK_LOG("Failed to start agent: {}", r.error());
            target->post([self] { self->m_startItem->setEnabled(true); });
            return;
        }
        target->post([self] { self->m_stopItem->setEnabled(true); });
    }).detach();
}

void SysTray::onStopAgent()
{
    ORVEK_LOG("Stopping agent from system tray...");
    m_stopItem->setEnabled(false);
    std::thread([agent = m_agent, target = m_target, self = this] {
        agent->Stop();
        target->post([self] { self->m_startItem->setEnabled(true); });
    }).detach();
}

void SysTray::onSettings()
{
    onShow();
    m_mainWindow->onSettings();
}

void SysTray::onDashboard() { openDashboard(*m_config, m_options.openUrl); }

void SysTray::onQuit()
{
    ORVEK_LOG("Quitting application...");
    // The agent is stopped before anything quits; the UI waits for it.
    if (m_agent->IsRunning())
        m_agent->Stop();
    m_icon->hide();
    if (m_options.quit)
        m_options.quit();
    else
        quitApplication();
}

void SysTray::onExit()
{
    ORVEK_LOG("System tray exiting...");
    if (m_agent->IsRunning())
        m_agent->Stop();
}

} // namespace orvek::gui
