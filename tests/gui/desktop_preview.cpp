// desktop_preview: the main window, live window and tray over a stand-in agent and canned
// devices, for looking at them (scripts/screenshots) and for the tray test on a real display.
//   desktop_preview main [started]   the main window, idle or after Start Engine
//   desktop_preview live [switch]    the live window, optionally with its device switch window
//   desktop_preview tray             the tray; prints "docked x y w h" and the menu's entries,
//                                    then "menu shown" whenever its menu opens
#include <cstdio>
#include <memory>
#include <string>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>

#include "desktop_fakes.h"
#include "gui/live_window.h"
#include "gui/mainwindow.h"
#include "gui/systray.h"

using namespace orvek;

namespace {

config::Config cannedConfig()
{
    config::Config c = config::DefaultConfig();
    c.Profiles = {{"Production", "https://api.example.com", "station-main", "kvw_main", "secret-main"}};
    c.ActiveProfile = "Production";
    return c;
}

void print(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void printMenu(QMenu* menu)
{
    for (QAction* a : menu->actions())
        print(a->isSeparator() ? QStringLiteral("entry ---")
                               : QStringLiteral("entry %1 | %2%3").arg(a->text(), a->toolTip(),
                                                                      a->isEnabled() ? "" : " | disabled"));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string view = argv[1];
    const std::string option = argc > 2 ? argv[2] : "";
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    auto cfg = std::make_shared<config::SharedConfig>(cannedConfig());
    auto agent = std::make_shared<test::FakeAgent>();
    agent->setStatus({.Connected = true, .Mode = "auto"},
                     liquidsoap::StatusMap{{"running", true},
                                           {"uptime_formatted", std::string("12m 4s")},
                                           {"bitrate_kbps", std::int64_t{128}},
                                           {"total_streamed_formatted", std::string("11.3 MB")}});
    test::FakeCaptures captures;
    gui::LiveDeps live;
    live.listDevices = []() -> Result<std::vector<audio::Device>> {
        return std::vector<audio::Device>{{"0", "Built-in Microphone", true}, {"1", "USB Audio CODEC"}};
    };
    live.newCapture = captures.factory();
    live.loadSettings = [] { return config::AudioSettings{}; };

    gui::MainWindow::Options options;
    options.live = live;
    options.trayAvailable = [] { return true; };
    gui::MainWindow window(cfg, agent, options);

    if (view == "main") {
        window.show();
        if (option == "started")
            window.findChild<QPushButton*>("startBtn")->click();
        return app.exec();
    }
    if (view == "live") {
        gui::LiveWindow* w = gui::ShowLiveWindow(cfg, live);
        if (option == "switch")
            QTimer::singleShot(1000, w, [w] { w->onChangeDevice(); });
        return app.exec();
    }
    if (view != "tray")
        return 2;
    gui::SysTray tray(cfg, agent, &window);
    print(QStringLiteral("tray available %1").arg(QSystemTrayIcon::isSystemTrayAvailable() ? "yes" : "no"));
    tray.onReady();
    QObject::connect(tray.menu(), &QMenu::aboutToShow, [&tray] {
        print(QStringLiteral("menu shown"));
        printMenu(tray.menu());
    });
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [&tray, poll] {
        QRect r = tray.icon()->geometry();
        if (r.isEmpty())
            return;
        poll->stop();
        print(QStringLiteral("docked %1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()));
        printMenu(tray.menu());
    });
    poll->start(100);
    return app.exec();
}
