// A settings window over a three-profile configuration, with its file, a stand-in main window
// and a recording apply callback.
#pragma once

#include <memory>
#include <string>

#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "config/config.h"
#include "gui/settings_window.h"
#include "desktop_fakes.h"
#include "qt_app.h"
#include "support/temp_dir.h"

namespace orvek::test {

// Sets up what a settings window test needs: a home folder of its own, a shared configuration with
// three filled-in profiles, a fake device lister and captured logs. open() shows the window and
// returns once the device listing is in; a test then works the widgets through get, click and
// select. What happened is read back from window, applied, appliedWith, cfg and the two files
// under home.
inline config::Config threeProfiles()
{
    config::Config c = config::DefaultConfig();
    c.Profiles = {
        {"Main", "https://main.example", "st-main", "key-main", "secret-main", "live-main"},
        {"Backup", "https://backup.example", "st-backup", "key-backup", "secret-backup", "live-backup"},
        {"Spare", "https://spare.example", "st-spare", "key-spare", "secret-spare", "live-spare"},
    };
    c.ActiveProfile = "Main";
    return c;
}

class SettingsFixture : public ::testing::Test {
public:
    TempDir home;
    // Needs home declared above it: members are built top down and destroyed bottom up, so the
    // folder exists before HOME names it and outlasts this object.
    ScopedEnv homeEnv{"HOME", home.path()};
    std::string configPath = home.path() + "/.orvek-streamer/config.json";
    std::string audioPath = home.path() + "/.orvek-streamer/audio-settings.json";
    config::SharedConfig cfg{threeProfiles()};
    bool running = false;
    int applied = 0;
    config::SharedConfig* appliedWith = nullptr;
    FakeDevices devices;
    log::Capture logs;
    std::unique_ptr<QWidget> mainWindow = std::make_unique<QWidget>();
    // Turns null by itself when the window is deleted, which is how tests tell a closed window
    // from an open one.
    QPointer<QWidget> window;

    void writeConfigFile()
    {
        auto r = config::SaveConfig(cfg.snapshot(), configPath);
        ASSERT_TRUE(r) << r.error().message();
    }

    void open()
    {
        window = gui::ShowSettingsWindow(
            mainWindow.get(), cfg, [this] { return running; },
            [this](config::SharedConfig& c) {
                ++applied;
                appliedWith = &c;
            },
            devices.lister());
        waitForDevices();
    }
    // The Audio tab lists the devices off the UI thread; its Refresh is off meanwhile.
    void waitForDevices()
    {
        ASSERT_TRUE(eventuallyUi([&] {
            // A missing window or button ends the wait at once instead of running into the
            // timeout.
            auto* refresh = window ? window->findChild<QPushButton*>("refreshDevicesBtn") : nullptr;
            return !refresh || refresh->isEnabled();
        }));
    }

    template <class W = QPushButton>
    W* get(const char* name)
    {
        return child<W>(window, name);
    }

    void click(const char* name)
    {
        auto* b = get(name);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->isEnabled()) << name << " is disabled";
        b->click();
        settle();
    }

    void select(int row)
    {
        get<QListWidget>("profileList")->setCurrentRow(row);
        settle();
    }

    void TearDown() override
    {
        // The settings window goes before the main window it was opened over; settle() then runs
        // the deletions still queued.
        closeAllWindows();
        mainWindow.reset();
        settle();
    }
};

} // namespace orvek::test
