// The setup wizard: its window, its outcomes, and the real executable's -setup run.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QKeySequence>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/logger.h"
#include "gui/setup.h"
#include "qt_app.h"
#include "support/temp_dir.h"

namespace orvek::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the setup wizard in two ways: ShowSetupWizard, which returns its window with a completion
// callback, and SetupWizardGUI, which blocks in its own event loop until the wizard ends. Tests of
// the first fill and click directly; for the second, runWizard queues the steps beforehand and
// they find the window by its title. Both kinds fill the fields through fill(), where an unset
// entry leaves a field alone, and then check the resulting configuration, the config file and the
// log.
QWidget* wizardWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == "OrvekStreamer Setup")
            return w;
    return nullptr;
}

// An empty string is not the same as nullopt: it clears the field, which is how the validation
// cases blank out the default endpoint.
struct Entries {
    std::optional<std::string> endpoint, stationID, apiKey, apiSecret; // nullopt: left as it is
};

void fill(QWidget* w, const Entries& e)
{
    auto set = [w](const char* name, const std::optional<std::string>& value) {
        if (value)
            child<QLineEdit>(w, name)->setText(QString::fromStdString(*value));
    };
    set("apiEndpointEntry", e.endpoint);
    set("stationIDEntry", e.stationID);
    set("apiKeyEntry", e.apiKey);
    set("apiSecretEntry", e.apiSecret);
}

// Gives each test an empty home folder, so the wizard neither reads nor overwrites the
// configuration of whoever runs the tests.
class WizardTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    std::string configPath = home.path() + "/.orvek-streamer/config.json";
    log::Capture logs;

    void TearDown() override { closeAllWindows(); }
};

TEST_F(WizardTest, WindowAndValidation)
{
    config::Config cfg = config::DefaultConfig();
    int completed = 0;
    // Returns with the window open. The wizard keeps working on cfg itself, as the profile checks
    // at the end show, so cfg has to outlive the window.
    QPointer<QWidget> w = gui::ShowSetupWizard(cfg, [&](const config::Config&) { ++completed; });
    EXPECT_EQ(w->windowTitle(), "OrvekStreamer Setup");
    EXPECT_EQ(w->size(), QSize(500, 400));
    EXPECT_EQ(child<QLineEdit>(w, "apiEndpointEntry")->text().toStdString(), config::kDefaultAPIEndpoint);
    EXPECT_EQ(child<QLineEdit>(w, "stationIDEntry")->text(), "");
    EXPECT_EQ(child<QLineEdit>(w, "stationIDEntry")->placeholderText(), "your-station-id");
    EXPECT_EQ(child<QLineEdit>(w, "apiKeyEntry")->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(child<QLineEdit>(w, "apiSecretEntry")->echoMode(), QLineEdit::Password);
    // The caption reads as written, with no shortcut letter taken from it.
    QString caption = child<QPushButton>(w, "saveContinueBtn")->text();
    // Qt reads a single & in a caption as a shortcut marker and draws && as one &. The raw caption
    // must therefore hold the doubled form, which the next check folds back.
    EXPECT_TRUE(QKeySequence::mnemonic(caption).isEmpty()) << caption.toStdString();
    EXPECT_EQ(caption.replace("&&", "&"), "Save & Continue");

    struct Case {
        Entries entries;
        std::string shown;
    };
    // The rows follow the order of the checks: with everything empty the endpoint is reported,
    // with only the endpoint given it is the station ID, and with just the secret missing it is
    // the secret.
    const Case cases[] = {
        {{"", "", "", ""}, "Invalid configuration: API endpoint is required"},
        {{"https://a.example", "", "", ""}, "Invalid configuration: station ID is required"},
        {{"https://a.example", "st", "key", ""}, "Invalid configuration: API secret is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        fill(w, c.entries);
        child<QPushButton>(w, "saveContinueBtn")->click();
        settle();
        // Compares title, text and the window the box was shown over in one go.
        EXPECT_EQ(answerDialog(QMessageBox::Ok), (ShownDialog{"Error", c.shown, w.data()}));
        ASSERT_FALSE(w.isNull());
        EXPECT_TRUE(w->isVisible());
        // A refused entry stays in the field for the operator to correct.
        EXPECT_EQ(child<QLineEdit>(w, "apiEndpointEntry")->text().toStdString(), *c.entries.endpoint);
    }
    EXPECT_EQ(completed, 0);

    // Texts are taken as entered.
    fill(w, {" https://a.example ", " st ", "key", "secret"});
    child<QPushButton>(w, "saveContinueBtn")->click();
    settle();
    EXPECT_TRUE(openDialogs().empty());
    EXPECT_EQ(completed, 1);
    EXPECT_TRUE(w.isNull()) << "the window stays open";
    ASSERT_EQ(cfg.Profiles.size(), 1u);
    // The blanks around the endpoint and station ID are kept, and the wizard's profile is called
    // "Default".
    EXPECT_EQ(cfg.Profiles[0], (config::ConnectionProfile{"Default", " https://a.example ", " st ", "key", "secret"}));
    EXPECT_TRUE(logs.contains("✓ Configuration saved"));
}

TEST_F(WizardTest, WithoutAnActiveProfileTheEntriesStartEmptyAndDefaultIsAdded)
{
    config::Config cfg = config::DefaultConfig();
    cfg.Profiles[0].Name = "Kept";
    // Names a profile that does not exist, so there is none to fill the fields from.
    cfg.ActiveProfile = "Gone";
    std::optional<config::Config> got;
    QWidget* w = gui::ShowSetupWizard(cfg, [&](const config::Config& c) { got = c; });
    EXPECT_EQ(child<QLineEdit>(w, "apiEndpointEntry")->text(), "");
    fill(w, {"https://a.example", "st", "key", "secret"});
    child<QPushButton>(w, "saveContinueBtn")->click();
    settle();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ActiveProfile, "Default");
    ASSERT_EQ(got->Profiles.size(), 2u);
    // The existing profile stays at index 0 and the new one is added after it.
    EXPECT_EQ(got->Profiles[1], (config::ConnectionProfile{"Default", "https://a.example", "st", "key", "secret"}));
}

// SetupWizardGUI runs its own loop: the test's steps run inside it, and a watchdog closes the
// window should a step not find what it expects.
Result<config::Config> runWizard(std::function<void(QWidget*)> steps)
{
    // SetupWizardGUI does not return until the wizard is done, so the steps are queued first. A
    // zero timer fires once an event loop runs, which here is the wizard's own.
    QTimer::singleShot(0, [steps] {
        QWidget* w = wizardWindow();
        EXPECT_NE(w, nullptr);
        if (w)
            steps(w);
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Closing the windows ends the wizard's loop, so a stuck step becomes a test failure and not a
    // hang. The timer is local, so it is gone as soon as the wizard returns in time.
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        ADD_FAILURE() << "the wizard was still open";
        closeAllWindows();
    });
    watchdog.start(20000);
    return gui::SetupWizardGUI();
}

TEST_F(WizardTest, Outcomes)
{
    // Two profiles with B active, so that a completed run can show that both were replaced and a
    // cancelled one that the file is untouched.
    const std::string several =
        R"({"active_profile":"B","profiles":[{"name":"A","api_endpoint":"https://a","station_id":"a","api_key":"a","api_secret":"a"},)"
        R"({"name":"B","api_endpoint":"https://b","station_id":"b","api_key":"b","api_secret":"b"}]})";
    // The endpoint is left as it is, so the saved profile must carry the default endpoint and not
    // the one from the file.
    auto complete = [](QWidget* w) {
        fill(w, {std::nullopt, "st-9", "key-9", "secret-9"});
        child<QPushButton>(w, "saveContinueBtn")->click();
    };
    struct Case {
        const char* name;
        std::function<void(QWidget*)> steps;
        // Whether SetupWizardGUI is expected to return a configuration; otherwise it must return
        // an error.
        bool completed;
        std::string logged;
        std::string notLogged = {};
        bool blockDataDir = false;
        bool existingFile = true;
    };
    const Case cases[] = {
        {"save over a file with several profiles", complete, true, "✓ Configuration saved successfully"},
        {"save, a new file", complete, true, "✓ Configuration saved successfully", "", false, false},
        {"cancel",
         [](QWidget* w) {
             // Fills in a complete, valid set first, so that only the Cancel click keeps it from
             // being saved.
             fill(w, {"https://x", "x", "x", "x"});
             child<QPushButton>(w, "cancelBtn")->click();
         },
         false, "Setup cancelled"},
        {"window closed", [](QWidget* w) { w->close(); }, false, "", "Setup cancelled"},
        {"validation, then cancel",
         [](QWidget* w) {
             fill(w, {"", "", "", ""});
             child<QPushButton>(w, "saveContinueBtn")->click();
             // The click returns with the error box still open; it has to be answered before
             // Cancel is used. The refused Save must leave the wizard running.
             answerDialog(QMessageBox::Ok);
             child<QPushButton>(w, "cancelBtn")->click();
         },
         false, "Setup cancelled"},
        {"data folder cannot be made", complete, false, "Failed to create config directory: ", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row left, be it the data folder or the plain file put in its
        // place.
        std::filesystem::remove_all(home.path() + "/.orvek-streamer");
        if (c.blockDataDir) {
            // A plain file under the folder's name makes creating the folder fail.
            writeFile(home.path() + "/.orvek-streamer", "in the way");
        } else {
            ASSERT_TRUE(files::makeDirs(home.path() + "/.orvek-streamer"));
            ::unlink(configPath.c_str());
            if (c.existingFile)
                writeFile(configPath, several);
        }
        logs.clear();
        auto r = runWizard(c.steps);
        // Only asks that these three lines are among those logged; other lines and their order do
        // not matter.
        EXPECT_THAT(logs.lines(), ::testing::IsSupersetOf({"🎨 Opening GUI setup wizard...",
                                                            "Please look for the setup window on your screen",
                                                            "Setup window should now be visible..."}));
        if (!c.logged.empty()) {
            EXPECT_TRUE(logs.contains(c.logged)) << logs.text();
        }
        if (!c.notLogged.empty()) {
            EXPECT_FALSE(logs.contains(c.notLogged)) << logs.text();
        }
        EXPECT_EQ(wizardWindow(), nullptr);
        if (!c.completed) {
            ASSERT_FALSE(r);
            // The caller gets the same error whether the operator gave up or the data folder could
            // not be made; only the log tells the two apart.
            EXPECT_EQ(r.error().message(), "setup cancelled");
            // With the folder blocked there is no config file to compare.
            if (!c.blockDataDir) {
                EXPECT_EQ(readFile(configPath), several);
            }
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        auto file = config::LoadConfig(configPath);
        ASSERT_TRUE(file);
        // What the caller receives must be just what a later start would load from the file.
        EXPECT_EQ(*file, *r);
        EXPECT_EQ(file->ActiveProfile, "Default");
        // Exactly one profile: A and B from the earlier file are gone, not merged.
        EXPECT_THAT(file->Profiles, ElementsAre(config::ConnectionProfile{"Default", std::string(config::kDefaultAPIEndpoint),
                                                                          "st-9", "key-9", "secret-9"}));
        // The permissions are checked only where the wizard creates the file itself; in the other
        // rows it was already there.
        if (!c.existingFile) {
            struct stat st {};
            ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        // The secret typed into the wizard must not turn up in the log.
        EXPECT_THAT(logs.text(), Not(HasSubstr("secret-9")));
    }
}

} // namespace
} // namespace orvek::test
