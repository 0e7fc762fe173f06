// gui_preview: opens one desktop view over canned data, for looking at it (scripts/screenshots).
//   gui_preview settings <tab> [form]   the settings window on tab 0-3; "form" opens Edit
//   gui_preview wizard                  the setup wizard
#include <cstring>
#include <string>
#include <vector>

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>

#include "audio/device.h"
#include "config/config.h"
#include "gui/settings_window.h"
#include "gui/setup.h"

int main(int argc, char** argv)
{
    using namespace orvek;
    if (argc < 2)
        return 2;
    std::string view = argv[1];
    // QApplication takes argc by reference and removes the options Qt itself handles, so the argc
    // tests below count only what is left.
    QApplication app(argc, argv);

    // Static, so it is destroyed after app, which is a local of main.
    static config::SharedConfig cfg([] {
        config::Config c = config::DefaultConfig();
        c.Profiles = {
            {"Production", "https://api.example.com", "station-main", "kvw_main", "secret-main"},
            {"Studio B", "https://api.example.com", "station-b", "kvw_b", "secret-b"},
            {"Testing", "https://staging.example.com", "test-station", "kvw_t", "secret-t"},
        };
        c.ActiveProfile = "Production";
        return c;
    }());

    if (view == "wizard") {
        static config::Config fresh = config::DefaultConfig();
        gui::ShowSetupWizard(fresh, [](const config::Config&) {});
        return app.exec();
    }
    if (view != "settings" || argc < 3)
        return 2;
    // Fixed entries, so the device list handed to the window is the same on every machine.
    auto devices = []() -> Result<std::vector<audio::Device>> {
        return std::vector<audio::Device>{{"0", "Built-in Microphone", true}, {"1", "USB Audio CODEC"}};
    };
    QWidget* window = gui::ShowSettingsWindow(nullptr, cfg, [] { return false; }, nullptr, devices);
    // atoi gives 0 for text that is not a number, so such an argument selects the first tab.
    window->findChild<QTabWidget*>()->setCurrentIndex(std::atoi(argv[2]));
    if (argc > 3 && std::strcmp(argv[3], "form") == 0) {
        // The row is selected before the click because Edit is disabled without a selection, and
        // click() does nothing on a disabled button. Row 1 is Studio B, which is not the active
        // profile.
        window->findChild<QListWidget*>("profileList")->setCurrentRow(1);
        window->findChild<QPushButton*>("editBtn")->click();
    }
    return app.exec();
}
