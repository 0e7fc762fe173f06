// desktop_preview: each desktop view over canned data, a stand-in agent and canned devices, for
// looking at them (scripts/screenshots) and for the tray test on a real display.
//   desktop_preview settings <tab> [form|end|renewed]  the settings window on tab 0-3; "form"
//                                    opens Edit, "end" scrolls the tab to its end, "renewed"
//                                    makes a new live input password and shows it
//   desktop_preview wizard           the setup wizard
//   desktop_preview main [started]   the main window, idle or after Start Engine
//   desktop_preview live [switch|refused|lost]  the live window, optionally with its device switch
//                                    window, a refused stream or a lost input
//   desktop_preview tray             the tray; prints "docked x y w h" and the menu's entries,
//                                    then "menu shown" whenever its menu opens
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include "desktop_fakes.h"
#include "gui/agent_runner.h"
#include "gui/live_window.h"
#include "gui/mainwindow.h"
#include "gui/settings_window.h"
#include "gui/setup.h"
#include "gui/systray.h"

using namespace orvek;

namespace {

config::Config cannedConfig()
{
    config::Config c = config::DefaultConfig();
    c.Profiles = {
        {"Production", "https://api.example.com", "station-main", "kvw_main", "secret-main"},
        {"Studio B", "https://api.example.com", "station-b", "kvw_b", "secret-b"},
        {"Testing", "https://staging.example.com", "test-station", "kvw_t", "secret-t"},
    };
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
    auto devices = []() -> Result<std::vector<audio::Device>> {
        return std::vector<audio::Device>{{"0", "Built-in Microphone", true}, {"1", "USB Audio CODEC"}};
    };
    // The input at a known level: -12 dBFS RMS, peaks at -6 (the red zone's start).
    test::FakeMeters meters;
    meters.setLevel("0", audio::ChannelLevel{.peakDb = -6, .rmsDb = -12});
    meters.setLevel("1", audio::ChannelLevel{.peakDb = -20, .rmsDb = -26});
    gui::LiveDeps live;
    live.listDevices = devices;
    live.newCapture = captures.factory();
    live.newMeter = meters.factory();
    live.loadSettings = [] { return config::AudioSettings{}; };

    gui::MainWindow::Options options;
    options.live = live;
    options.trayAvailable = [] { return true; };
    auto runner = std::make_shared<gui::AgentRunner>(agent);
    gui::MainWindow window(cfg, runner, options);

    if (view == "wizard") {
        static config::Config fresh = config::DefaultConfig();
        gui::ShowSetupWizard(fresh, [](const config::Config&) {});
        return app.exec();
    }
    if (view == "settings") {
        QWidget* settings = gui::ShowSettingsWindow(nullptr, *cfg, [] { return false; }, nullptr, devices);
        settings->findChild<QTabWidget*>()->setCurrentIndex(std::atoi(option.c_str()));
        if (argc > 3 && std::string(argv[3]) == "form") {
            settings->findChild<QListWidget*>("profileList")->setCurrentRow(1);
            settings->findChild<QPushButton*>("editBtn")->click();
        }
        // The end of a tab that scrolls (the Advanced tab's Downloads and File Locations).
        if (argc > 3 && std::string(argv[3]) == "end")
            QTimer::singleShot(300, settings, [settings] {
                for (auto* area : settings->findChildren<QScrollArea*>())
                    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
            });
        // A new live input password just made: the Live Input section in view.
        if (argc > 3 && std::string(argv[3]) == "renewed")
            QTimer::singleShot(300, settings, [settings] {
                settings->findChild<QPushButton*>("newHarborPasswordBtn")->click();
                QWidget* note = settings->findChild<QWidget*>("harborPasswordNote");
                for (auto* area : settings->findChildren<QScrollArea*>())
                    if (area->isAncestorOf(note))
                        area->ensureWidgetVisible(note, 0, 80);
            });
        return app.exec();
    }
    if (view == "main") {
        window.show();
        // The states beyond "started" are the agent's after a start: its engine down and
        // restarting, its channel being rebuilt, on air without the back end, its first media
        // pass under way, dead air, its stream not reaching Icecast, a hung engine, a refused
        // sign-in.
        agent::AgentState s;
        s.Run = agent::RunPhase::Running;
        s.Channel = agent::ChannelPhase::Connected;
        s.Engine = agent::EnginePhase::OnAir;
        const auto soon = std::chrono::system_clock::now() + std::chrono::seconds(9);
        if (option == "engine-down") {
            s.Engine = agent::EnginePhase::Restarting;
            s.EngineRetryAt = soon;
            agent->setStatus({.Connected = true, .Mode = "auto"}, liquidsoap::StatusMap{{"running", false}});
        } else if (option == "reconnecting") {
            s.Channel = agent::ChannelPhase::Reconnecting;
            s.ChannelRetryAt = soon;
        } else if (option == "offline") {
            s.Channel = agent::ChannelPhase::Down;
            s.Offline = true;
            s.ChannelRetryAt = soon;
        } else if (option == "silent") {
            s.SilentSince = std::chrono::system_clock::now() - std::chrono::seconds(20);
        } else if (option == "measuring") {
            s.LoudnessDone = 120;
            s.LoudnessTotal = 5000;
        } else if (option == "unreachable") {
            s.Engine = agent::EnginePhase::Unreachable;
            s.EngineError = "could not write data to host: Connection refused in write()";
        } else if (option == "not-responding") {
            s.Engine = agent::EnginePhase::Restarting;
            s.EngineError = "Engine not responding: no sign of life for 5s";
            s.EngineRetryAt = soon;
            agent->setStatus({.Connected = true, .Mode = "auto"}, liquidsoap::StatusMap{{"running", false}});
        } else if (option == "heartbeat-failing") {
            s.HeartbeatError = "heartbeat failed with status 503: maintenance";
        } else if (option == "refused") {
            s.Channel = agent::ChannelPhase::Down;
            s.Offline = true;
            s.SignInRefused = true;
            s.ChannelRetryAt = soon;
        } else if (option == "syncing") {
            s.Run = agent::RunPhase::Starting;
            s.FirstPass = true;
            s.MediaDone = 120;
            s.MediaTotal = 5000;
            agent->holdStart(true);
        }
        agent->setState(s);
        if (!option.empty())
            window.findChild<QPushButton*>("startBtn")->click();
        if (option == "syncing")
            QTimer::singleShot(300, [agent, s] { agent->setState(s); });
        const int status = app.exec();
        agent->holdStart(false);
        return status;
    }
    if (view == "live") {
        gui::LiveWindow* w = gui::ShowLiveWindow(cfg, live);
        // A show under way: titled, and some minutes recorded.
        QTimer::singleShot(800, w, [w, &captures] {
            if (auto* title = w->findChild<QLineEdit*>("showTitleEdit"))
                title->setText(QStringLiteral("Morning Show"));
            if (!captures.made().empty() && captures.made()[0].show.recording)
                captures.made()[0].show.recording->write(std::string(2'300'000, '\0'));
        });
        // The input went away (an unplugged interface).
        if (option == "lost")
            QTimer::singleShot(1000, w, [&captures] { captures.setStatus(0, {audio::LiveState::InputLost, "Built-in Microphone"}); });
        if (option == "switch")
            QTimer::singleShot(1000, w, [w] { w->onChangeDevice(); });
        // The engine refused the stream (an old password after a profile switch).
        if (option == "refused")
            QTimer::singleShot(1000, w, [&captures] {
                captures.setStatus(0, {audio::LiveState::Ended, "The engine did not take the live stream: the "
                                                                "engine's live input refused the password"});
            });
        return app.exec();
    }
    if (view != "tray")
        return 2;
    gui::SysTray tray(cfg, runner, &window);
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
