#include "gui/desktop_app.h"

#include <memory>
#include <utility>

#include <QApplication>
#include <QSystemTrayIcon>

#include "agent/agent.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/signal_waiter.h"
#include "config/data_layout.h"
#include "gui/agent_runner.h"
#include "gui/background.h"
#include "gui/icon.h"
#include "gui/mainwindow.h"
#include "gui/single_instance.h"
#include "gui/systray.h"
#include "gui/ui_post.h"
#include "gui/desktop_env.h"
#include "monitor/endpoint.h"

namespace orvek::gui {
namespace {

bool hasCredentials(const config::Config& c)
{
    const auto* p = c.GetActiveProfile();
    return p && !p->APIKey.empty() && !p->StationID.empty();
}

} // namespace

int RunGUI(config::Config config, RunOptions options)
{
    ORVEK_LOG("🎨 Starting OrvekStreamer GUI...");
    if (!haveDisplay()) {
        ORVEK_LOG("❌ No display to open the window on (the console run mode needs -cli)");
        return 1;
    }
    // SIGINT or SIGTERM (Ctrl-C, a logout, the demo's clean-up) quits the application the way
    // Quit does, so the engine is stopped rather than left running without its agent.
    SignalWaiter stopSignals([](int) { postToUi([] { quitApplication(); }); });
    QApplication app(appArgc(), appArgv());
    // Qt has no unique application object: the ID names the desktop entry the desktop ties
    // the windows to.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kApplicationID));
    QApplication::setApplicationName(QStringLiteral("OrvekStreamer"));
    if (QIcon icon = iconResource(); !icon.isNull())
        QApplication::setWindowIcon(icon);
    // Only Quit ends the application; closing the main window does not.
    QApplication::setQuitOnLastWindowClosed(false);

    auto cfg = std::make_shared<config::SharedConfig>(std::move(config));
    int status = 0;
    {
        // Torn down in reverse, all before the application: the tray and the window, then the
        // runner (the agent stopped, its threads joined), then the agent.
        auto theAgent = std::make_shared<agent::Agent>(cfg);
        auto runner = std::make_shared<AgentRunner>(wrapAgent(theAgent));
        // The station's monitoring asks the desktop's agent as it would the service's. The
        // station is the active profile's at each question: the settings may switch it.
        monitor::Endpoint endpoint(cfg->read([](const config::Config& c) { return c.StatusPort; }), [theAgent, cfg] {
            const std::string station = cfg->read([](const config::Config& c) {
                const auto* p = c.GetActiveProfile();
                return p ? p->StationID : std::string();
            });
            return monitor::takeSnapshot(*theAgent, station);
        });
        MainWindow window(cfg, runner);
        SysTray tray(cfg, runner, &window);
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &tray, [&tray] { tray.onExit(); });
        // A second launch on this data folder brings this window back instead of starting.
        HandOverServer handOver(config::DataLayout().dataDir(), [&tray] { tray.onShow(); });

        if (options.hidden && QSystemTrayIcon::isSystemTrayAvailable()) {
            ORVEK_LOG("✓ OrvekStreamer started hidden in the system tray");
        } else {
            window.show();
            ORVEK_LOG("✓ OrvekStreamer window opened");
            ORVEK_LOG("💡 You can close the window to minimize to menu bar");
        }

        if (!cfg->read(hasCredentials)) {
            ORVEK_LOG("No credentials configured yet — opening Settings");
            window.onSettings();
        }
        tray.onReady();
        status = app.exec();
        runner->shutdown();
        // Each window closed on its own (closeAllWindows stops at the first that declines, and
        // the main window declines): a live window still open stops its capture now.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != &window)
                w->close();
        joinBackground();
    }
    return status;
}

} // namespace orvek::gui
