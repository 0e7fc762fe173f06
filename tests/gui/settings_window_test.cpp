// The settings window: Save Settings and Cancel, and the Audio, Transitions and Advanced tabs.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "config/audio_settings.h"
#include "gui/autostart.h"
#include "gui/desktop_env.h"
#include "gui/widgets.h"
#include "settings_fixture.h"

namespace orvek::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using SettingsWindowTest = SettingsFixture;

// Drives the settings window through its widgets and checks what reaches the shared configuration,
// the config file, the audio settings file, the autostart entry and the log. Most tests prepare
// files or the fake device list first, call open(), change widgets and then click Save or Cancel.
// A successful Save closes the window, so a test that goes on has to open it again and look its
// widgets up afresh. AudioTabTest adds helpers for the device select on top of the same fixture.
TEST_F(SettingsWindowTest, LayoutAndTitles)
{
    open();
    EXPECT_EQ(window->windowTitle(), "Settings");
    EXPECT_EQ(window->size(), QSize(500, 450));
    auto* tabs = window->findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    std::vector<std::string> titles;
    for (int i = 0; i < tabs->count(); ++i)
        titles.push_back(tabs->tabText(i).toStdString());
    EXPECT_THAT(titles, ElementsAre("Profiles", "Audio", "Transitions", "Advanced"));
    EXPECT_EQ(tabs->tabPosition(), QTabWidget::North);
    EXPECT_TRUE(get("saveSettingsBtn")->isDefault());
    EXPECT_FALSE(get("cancelSettingsBtn")->isDefault());
    // isVisibleTo asks whether the form would show if the window did, so the answer reflects the
    // form's own hidden state and not whether its tab is in front.
    EXPECT_FALSE(get<QWidget>("formContainer")->isVisibleTo(window));
    EXPECT_EQ(get<QLineEdit>("apiSecretEntry")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(get<QLineEdit>("apiKeyEntry")->echoMode(), QLineEdit::Password);
}

TEST_F(SettingsWindowTest, SaveWritesBothFilesAppliesOnceAndCloses)
{
    // The system default is deliberately second: the expected stored device is "0", so with
    // nothing saved the first entry wins over the default flag.
    devices.next = std::vector<audio::Device>{{"0", "USB Mic"}, {"1", "Built-in Microphone", true}};
    open();
    // The slider counts half seconds: position 5 is 5 × 0.5 = 2.5, the FadeDuration expected
    // below.
    get<QSlider>("fadeSlider")->setValue(5);
    // Zero is a value the operator may choose; it has to come back from the file as 0 and not be
    // replaced by a default.
    get<QSpinBox>("deadAirSecondsEntry")->setValue(0);
    get<QSpinBox>("downloadParallelEntry")->setValue(2);
    get<QSpinBox>("downloadLimitEntry")->setValue(8000);
    click("saveSettingsBtn");

    EXPECT_TRUE(openDialogs().empty());
    // click() has already run the deferred deletions, so a window closed by Save is gone by now.
    EXPECT_TRUE(window.isNull()) << "the window stays open";
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(appliedWith, &cfg);
    auto file = config::LoadConfig(configPath);
    ASSERT_TRUE(file);
    // Comparing the whole configuration catches any field that the file loses or alters; the
    // checks after it pin the three edited values themselves.
    EXPECT_EQ(*file, cfg.snapshot());
    EXPECT_EQ(file->DeadAirSeconds, 0);
    EXPECT_EQ(file->DownloadParallel, 2);
    EXPECT_EQ(file->DownloadLimitKbps, 8000);
    struct stat st {};
    ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
    // The mask keeps only the permission bits. The file holds API keys and secrets, so it must be
    // readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    config::AudioSettings audio = config::loadAudioSettings();
    EXPECT_EQ(audio.DefaultDeviceID, "0");
    EXPECT_EQ(audio.DefaultDeviceName, "USB Mic");
    EXPECT_EQ(audio.FadeDuration, 2.5);
    EXPECT_TRUE(logs.contains("✓ Settings saved successfully"));
}

// Each row breaks Save at a different point: the first two fail validation, the third passes it
// and fails when the data folder is made. In each case the operator gets one error dialog, nothing
// is applied or written, and the window stays open for another try.
TEST_F(SettingsWindowTest, SaveFailuresKeepTheWindowOpen)
{
    struct Case {
        const char* name;
        // Runs after the reset and before open(), so the window comes up over the broken state.
        std::function<void(SettingsWindowTest&)> arrange;
        std::string shown;  // the dialog's text starts so
        std::string logged;
    };
    const Case cases[] = {
        {"active profile without its secret",
         [](SettingsWindowTest& t) { t.cfg.modify([](config::Config& c) { c.Profiles[0].APISecret.clear(); }); },
         "Invalid configuration: API secret is required", "Invalid configuration: API secret is required"},
        {"no such active profile", [](SettingsWindowTest& t) { t.cfg.modify([](config::Config& c) { c.ActiveProfile = "Gone"; }); },
         "Invalid configuration: active profile not found: Gone", "Invalid configuration: active profile not found: Gone"},
        {"data folder cannot be made",
         [](SettingsWindowTest& t) { writeFile(t.home.path() + "/.orvek-streamer", "a file in the way"); },
         "Failed to save config: failed to create config directory: ", "Failed to save config: failed to create config directory: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so the configuration, the counter and the log are put back
        // before each; otherwise a profile emptied by the first row would fail the next one for
        // the wrong reason.
        cfg.replace(threeProfiles());
        applied = 0;
        logs.clear();
        c.arrange(*this);
        open();
        click("saveSettingsBtn");

        // The click returns while the error box is still open, so the box can be answered here.
        // answerDialog also fails the test if there is not exactly one.
        auto shown = answerDialog(QMessageBox::Ok);
        EXPECT_EQ(shown.title, "Error");
        EXPECT_THAT(shown.text, StartsWith(c.shown));
        EXPECT_EQ(shown.over, window.data()) << "shown over the settings window";
        EXPECT_TRUE(logs.contains(c.logged)) << logs.text();
        EXPECT_FALSE(window.isNull());
        EXPECT_TRUE(window && window->isVisible());
        EXPECT_EQ(applied, 0);
        EXPECT_FALSE(files::exists(configPath));
        // The audio settings must not be saved either when the configuration was refused; a
        // half-done Save would leave the two files out of step.
        EXPECT_FALSE(files::exists(audioPath));
        // The window survived the failed Save, so it is closed here for the next row to open its
        // own. The unlink after it takes away the plain file that blocked the data folder in the
        // last row.
        closeAllWindows();
        ::unlink((home.path() + "/.orvek-streamer").c_str());
    }
}

// Edits go into the shared configuration as they are made, not on Save. Cancel therefore does not
// roll them back; it only skips writing the files and the apply callback.
TEST_F(SettingsWindowTest, CancelKeepsChangesInMemoryAndWritesNothing)
{
    writeConfigFile();
    // The raw text is kept, not the parsed configuration, so even a rewrite with the same meaning
    // but another layout would be noticed.
    std::string before = readFile(configPath);
    open();
    get<QLineEdit>("logDirEntry")->setText(" /var/log/elsewhere ");
    get<QLineEdit>("liquidsoapBinaryEntry")->clear();
    get<QLineEdit>("mediaCacheDirEntry")->setText("/media/cache");
    get<QSlider>("fadeSlider")->setValue(0);
    click("cancelSettingsBtn");

    EXPECT_TRUE(window.isNull());
    config::Config now = cfg.snapshot();
    // The blanks around the path are kept: the text is stored untrimmed.
    EXPECT_EQ(now.LogDir, " /var/log/elsewhere ");
    EXPECT_EQ(now.LiquidsoapBinary, "");
    EXPECT_EQ(now.MediaCacheDir, "/media/cache");
    EXPECT_EQ(readFile(configPath), before);
    // The moved fade slider belongs to the audio settings, which only Save writes, so no such file
    // may appear.
    EXPECT_FALSE(files::exists(audioPath));
    EXPECT_EQ(applied, 0);
}

// "Start OrvekStreamer when I log in" shows what is on disk when the window opens, and Save
// writes or removes the autostart entry in the private XDG_CONFIG_HOME.
TEST_F(SettingsWindowTest, StartAtLoginWritesAndRemovesTheAutostartEntry)
{
    TempDir xdg;
    // Keeps the test away from the autostart folder of whoever runs it.
    ScopedEnv xdgEnv{"XDG_CONFIG_HOME", xdg.path()};
    const std::string entry = xdg.path() + "/autostart/com.orvek.streamer.desktop";
    EXPECT_EQ(gui::autostartEntryPath(), entry);

    open();
    auto* check = get<QCheckBox>("autostartCheck");
    EXPECT_EQ(check->text(), "Start OrvekStreamer when I log in");
    EXPECT_FALSE(check->isChecked());
    check->setChecked(true);
    click("saveSettingsBtn");
    ASSERT_TRUE(std::filesystem::exists(entry));
    const std::string text = readFile(entry);
    EXPECT_THAT(text, StartsWith("[Desktop Entry]\nType=Application\nName=OrvekStreamer\n"));
    // The entry names the running executable, which here is the test binary, so the expected path
    // is asked of Qt and not spelled out.
    EXPECT_THAT(text, HasSubstr("\nExec=" + QCoreApplication::applicationFilePath().toStdString() + " -hidden\n"));

    open();
    // The first check box was deleted with its window, so the pointer has to be looked up again.
    check = get<QCheckBox>("autostartCheck");
    EXPECT_TRUE(check->isChecked());
    check->setChecked(false);
    click("saveSettingsBtn");
    EXPECT_FALSE(std::filesystem::exists(entry));

    // Written by anyone else, switched off in the entry, or cancelled: as it is on disk.
    writeFile(entry, "[Desktop Entry]\nType=Application\nExec=x\n");
    open();
    // This entry has neither the -hidden argument nor the program's path, and still counts as on:
    // what matters is that it is there and not marked hidden.
    EXPECT_TRUE(get<QCheckBox>("autostartCheck")->isChecked());
    get<QCheckBox>("autostartCheck")->setChecked(false);
    click("cancelSettingsBtn");
    // The box was unticked before Cancel, yet the entry stays, because only Save touches the disk.
    EXPECT_TRUE(std::filesystem::exists(entry));
    // Hidden=true is the desktop entry way of saying the entry is to be treated as absent, so the
    // box must be clear although the file exists.
    writeFile(entry, "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
    open();
    EXPECT_FALSE(get<QCheckBox>("autostartCheck")->isChecked());
}

// Paths with blanks and the characters the Exec line reserves still name the program.
TEST(Autostart, ExecLineQuoting)
{
    // A path without special characters is written bare, with no quotes.
    EXPECT_THAT(gui::autostartEntry("/usr/bin/orvek-streamer"), HasSubstr("\nExec=/usr/bin/orvek-streamer -hidden\n"));
    // The blank forces double quotes. The dollar sign gets two backslashes, since the file
    // format's string rules undo one level and the Exec quoting rules the other. The percent sign
    // is doubled because a single one starts a field code. So orvek$1% becomes orvek\\$1%%.
    EXPECT_THAT(gui::autostartEntry("/opt/My Apps/orvek$1%"),
                HasSubstr(R"(Exec="/opt/My Apps/orvek\\$1%%" -hidden)"));
}

TEST_F(SettingsWindowTest, FadeSliderSteps)
{
    struct Case {
        int position;
        const char* shown;
        double stored;
    };
    for (const Case& c : {Case{0, "0.0 seconds", 0.0}, Case{5, "2.5 seconds", 2.5}, Case{20, "10.0 seconds", 10.0}}) {
        SCOPED_TRACE(c.shown);
        ::unlink(audioPath.c_str());
        open();
        // The saved file is removed before each pass, so the window starts from the default of 2.0
        // seconds and not from the value the previous pass stored.
        EXPECT_EQ(get<QLabel>("fadeValueLabel")->text(), "2.0 seconds");
        auto* slider = get<QSlider>("fadeSlider");
        EXPECT_EQ(slider->minimum(), 0);
        EXPECT_EQ(slider->maximum(), 20);
        slider->setValue(c.position);
        EXPECT_EQ(get<QLabel>("fadeValueLabel")->text(), c.shown);
        click("saveSettingsBtn");
        EXPECT_EQ(config::loadAudioSettings().FadeDuration, c.stored);
    }
}

// 2.3 falls between positions 4 (2.0) and 5 (2.5). Opening and saving without touching the slider
// must keep 2.3; taking the value back from the slider position would quietly turn it into a
// neighbouring step.
TEST_F(SettingsWindowTest, ASavedFadeBetweenTheStepsIsShownAsRead)
{
    ASSERT_TRUE(files::makeDirs(files::parentDir(audioPath)));
    writeFile(audioPath, R"({"fade_duration": 2.3})");
    open();
    EXPECT_EQ(get<QLabel>("fadeValueLabel")->text(), "2.3 seconds");
    click("saveSettingsBtn");
    EXPECT_EQ(config::loadAudioSettings().FadeDuration, 2.3);
}

// The loudness target: the saved value shown, the usual ones offered, the choice saved.
TEST_F(SettingsWindowTest, LoudnessTargetIsChosenFromTheUsualOnes)
{
    ASSERT_TRUE(files::makeDirs(files::parentDir(audioPath)));
    writeFile(audioPath, R"({"loudness_target_lufs": -16})");
    open();
    auto* target = get<QComboBox>("loudnessTargetEntry");
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->currentText(), "-16 LUFS");
    std::vector<std::string> offered;
    for (int i = 0; i < target->count(); ++i)
        offered.push_back(target->itemText(i).toStdString());
    EXPECT_THAT(offered, ::testing::ElementsAre("Off", "-23 LUFS", "-18 LUFS (default)", "-16 LUFS", "-14 LUFS"));
    // Entry 0 is "Off", which is stored as a target of 0.
    target->setCurrentIndex(0);
    click("saveSettingsBtn");
    EXPECT_EQ(config::loadAudioSettings().LoudnessTargetLUFS, 0.0);
}

// A new live input password on request: the active profile's alone, shown and copied at once,
// written with the settings; the other profiles keep theirs.
TEST_F(SettingsWindowTest, NewMakesTheActiveProfileAFreshLiveInputPassword)
{
    open();
    auto* shown = get<QLineEdit>("harborPasswordEntry");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text(), "live-main");
    // isHidden reads the note's own flag, so the result does not depend on which tab is in front.
    EXPECT_TRUE(get<QLabel>("harborPasswordNote")->isHidden());
    // Starts with the password already in use, so the first new one must differ from "live-main"
    // as well as from the later ones.
    std::set<QString> seen{shown->text()};
    for (int i = 0; i < 3; ++i) {
        click("newHarborPasswordBtn");
        EXPECT_EQ(shown->text().size(), 32);
        // insert reports false in second when the value was already in the set.
        EXPECT_TRUE(seen.insert(shown->text()).second) << "a password came twice";
        // The new password is in the shared configuration right after the click, before any Save.
        EXPECT_EQ(gui::qs(cfg.read([](const config::Config& c) { return c.GetActiveProfile()->HarborPassword; })),
                  shown->text());
        click("copyHarborPasswordBtn");
        EXPECT_EQ(QGuiApplication::clipboard()->text(), shown->text());
    }
    EXPECT_FALSE(get<QLabel>("harborPasswordNote")->isHidden());
    const QString made = shown->text();
    click("saveSettingsBtn");
    auto file = config::LoadConfig(configPath);
    ASSERT_TRUE(file);
    EXPECT_EQ(gui::qs(file->Profiles[0].HarborPassword), made);
    // The other two profiles must still have the passwords they got from threeProfiles().
    EXPECT_EQ(file->Profiles[1].HarborPassword, "live-backup");
    EXPECT_EQ(file->Profiles[2].HarborPassword, "live-spare");
    EXPECT_EQ(applied, 1);
}

// Without a lister of its own the window asks this machine's devices; whatever it finds, the
// select offers something.
TEST_F(SettingsWindowTest, TheDefaultListerIsThisMachines)
{
    // Bypasses open(), which would pass the fake lister. The count is checked without waiting for
    // the listing, so the select must not be empty even while the devices are still being looked
    // up.
    window = gui::ShowSettingsWindow(mainWindow.get(), cfg, [] { return false; }, nullptr);
    auto* select = get<QComboBox>("deviceSelect");
    ASSERT_NE(select, nullptr);
    EXPECT_GE(select->count(), 1);
    // Shows that the fake took no part and the window used a lister of its own.
    EXPECT_EQ(devices.calls, 0);
}

// Adds the sample devices and shorthands for reading the device select and for putting a device
// into the audio settings file and getting it back.
class AudioTabTest : public SettingsFixture {
public:
    const audio::Device usb{"0", "USB Mic"};
    // The third value marks the system default. The select shows it as "Built-in Microphone
    // (System Default)", but the stored name goes without the suffix.
    const audio::Device builtIn{"1", "Built-in Microphone", true};
    const audio::Device line{"2", "Line In"};

    std::vector<std::string> options()
    {
        std::vector<std::string> out;
        auto* select = get<QComboBox>("deviceSelect");
        for (int i = 0; i < select->count(); ++i)
            out.push_back(select->itemText(i).toStdString());
        return out;
    }
    std::string selected() { return get<QComboBox>("deviceSelect")->currentText().toStdString(); }

    // What Save Settings stores as the device.
    std::pair<std::string, std::string> savedDevice()
    {
        // A successful Save closes the window, so this can be called once per open() and must come
        // after the checks on the select.
        click("saveSettingsBtn");
        auto a = config::loadAudioSettings();
        return {a.DefaultDeviceID, a.DefaultDeviceName};
    }

    // Writes the file directly, bypassing the window, so it has to run before open() for the
    // window to pick the device up.
    void saveDevice(const std::string& id, const std::string& name)
    {
        config::AudioSettings a;
        a.DefaultDeviceID = id;
        a.DefaultDeviceName = name;
        ASSERT_TRUE(config::saveAudioSettings(a));
    }
};

// The saved device is looked up by name and its stored ID is brought up to date: "Line In" saved
// as "9" comes back as "2". If the name is not listed, the first device is taken instead. If there
// is nothing to choose from, the saved pair is left alone, so unplugging a device does not lose
// the setting.
TEST_F(AudioTabTest, ChoosesTheSavedDevice)
{
    struct Case {
        const char* name;
        std::string savedName;
        // Either the devices to list or the error with which the listing fails.
        Result<std::vector<audio::Device>> listed;
        std::vector<std::string> options;
        std::string selected;
        std::pair<std::string, std::string> stored;
        std::string logged;
    };
    const Case cases[] = {
        {"found", "Line In", std::vector{usb, builtIn, line},
         {"USB Mic", "Built-in Microphone (System Default)", "Line In"}, "Line In", {"2", "Line In"},
         "[Settings] Selected audio device: Line In (ID: 2)"},
        {"found as the system default", "Built-in Microphone", std::vector{usb, builtIn},
         {"USB Mic", "Built-in Microphone (System Default)"}, "Built-in Microphone (System Default)",
         {"1", "Built-in Microphone"}, "[Settings] Selected audio device: Built-in Microphone (System Default) (ID: 1)"},
        {"missing: the first is chosen and saved", "Gone Mic", std::vector{builtIn, usb},
         {"Built-in Microphone (System Default)", "USB Mic"}, "Built-in Microphone (System Default)",
         {"1", "Built-in Microphone"}, ""},
        {"none saved", "", std::vector{usb, line}, {"USB Mic", "Line In"}, "USB Mic", {"0", "USB Mic"}, ""},
        {"no devices", "Gone Mic", std::vector<audio::Device>{}, {"No audio devices found"}, "No audio devices found",
         {"9", "Gone Mic"}, ""},
        {"listing failed", "Gone Mic", fail("ffmpeg not found"), {"No audio devices found"}, "No audio devices found",
         {"9", "Gone Mic"}, "Failed to list audio devices: ffmpeg not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No sample device has the ID "9", so a match can only come from the name, and a "9" in
        // the result means that nothing was chosen.
        saveDevice("9", c.savedName);
        devices.next = c.listed;
        logs.clear();
        open();
        EXPECT_THAT(options(), ElementsAreArray(c.options));
        EXPECT_EQ(selected(), c.selected);
        if (!c.logged.empty()) {
            EXPECT_TRUE(logs.contains(c.logged)) << logs.text();
        }
        // Comes last in the row because it closes the window.
        EXPECT_EQ(savedDevice(), c.stored);
    }
}

TEST_F(AudioTabTest, ChoosingTheNoDevicesTextChangesNothing)
{
    saveDevice("9", "Gone Mic");
    open();
    // Moving to -1 first makes the step back to 0 a real change; Qt sends no change signal when
    // the index stays the same.
    get<QComboBox>("deviceSelect")->setCurrentIndex(-1);
    get<QComboBox>("deviceSelect")->setCurrentIndex(0);
    EXPECT_FALSE(logs.contains("Selected audio device"));
    EXPECT_EQ(savedDevice(), (std::pair<std::string, std::string>{"9", "Gone Mic"}));
}

TEST_F(AudioTabTest, OperatorChoiceIsStored)
{
    devices.next = std::vector{usb, builtIn};
    open();
    get<QComboBox>("deviceSelect")->setCurrentIndex(1);
    EXPECT_TRUE(logs.contains("[Settings] Selected audio device: Built-in Microphone (System Default) (ID: 1)"));
    // The name is stored without "(System Default)", so it still matches when another device
    // becomes the default.
    EXPECT_EQ(savedDevice(), (std::pair<std::string, std::string>{"1", "Built-in Microphone"}));
}

// Recording: on by default into the music folder (left unnamed in the file), a folder of the
// operator's, or off.
TEST_F(AudioTabTest, RecordingIsOnOrOffIntoAFolder)
{
    devices.next = std::vector{usb};
    open();
    auto* record = get<QCheckBox>("recordShowsCheck");
    auto* folder = get<QLineEdit>("recordingFolderEdit");
    EXPECT_TRUE(record->isChecked());
    EXPECT_EQ(folder->text().toStdString(), gui::defaultRecordingFolder());
    folder->setText("/srv/shows");
    click("saveSettingsBtn");
    EXPECT_EQ(config::loadAudioSettings().RecordingFolder, "/srv/shows");
    EXPECT_TRUE(config::loadAudioSettings().RecordShows);

    open();
    EXPECT_EQ(get<QLineEdit>("recordingFolderEdit")->text(), "/srv/shows");
    // Entering the default folder by hand counts as having no folder of one's own: the file gets
    // an empty name below, not this path.
    get<QLineEdit>("recordingFolderEdit")->setText(QString::fromStdString(gui::defaultRecordingFolder()));
    get<QCheckBox>("recordShowsCheck")->setChecked(false);
    // With recording off the folder cannot be edited, but its text is still saved.
    EXPECT_FALSE(get<QLineEdit>("recordingFolderEdit")->isEnabled());
    click("saveSettingsBtn");
    EXPECT_EQ(config::loadAudioSettings().RecordingFolder, "");
    EXPECT_FALSE(config::loadAudioSettings().RecordShows);
}

TEST_F(AudioTabTest, Refresh)
{
    // Picks the second device of the first listing, so a selection that falls back to the first
    // can be told from one that was kept.
    saveDevice("2", "Line In");
    devices.next = std::vector{usb, line};
    open();
    ASSERT_EQ(selected(), "Line In");

    // An error keeps the options and the choice.
    devices.next = fail("ffmpeg ended early");
    click("refreshDevicesBtn");
    // The listing runs off the UI thread, so the settle() inside click() is not enough; the result
    // is in once the button is enabled again.
    waitForDevices();
    EXPECT_TRUE(logs.contains("Failed to refresh devices: ffmpeg ended early"));
    EXPECT_THAT(options(), ElementsAre("USB Mic", "Line In"));
    EXPECT_EQ(selected(), "Line In");

    // A new listing chooses its first device, whatever was chosen before.
    devices.next = std::vector{builtIn, line};
    logs.clear();
    click("refreshDevicesBtn");
    waitForDevices();
    EXPECT_THAT(options(), ElementsAre("Built-in Microphone (System Default)", "Line In"));
    EXPECT_EQ(selected(), "Built-in Microphone (System Default)");
    EXPECT_TRUE(logs.contains("[Settings] Refreshed audio devices"));

    // An empty listing leaves no options at all; the choice stays.
    devices.next = std::vector<audio::Device>{};
    click("refreshDevicesBtn");
    waitForDevices();
    // ElementsAre() without arguments matches only an empty list. Opening the window with no
    // devices shows a placeholder text instead; a refresh does not.
    EXPECT_THAT(options(), ElementsAre());
    EXPECT_EQ(selected(), "");
    // One listing from open() and three from the refreshes, the failed one included.
    EXPECT_EQ(devices.calls, 4);
    // The device chosen by the second refresh survives the empty listing and is what Save stores.
    EXPECT_EQ(savedDevice(), (std::pair<std::string, std::string>{"1", "Built-in Microphone"}));
}

} // namespace
} // namespace orvek::test
