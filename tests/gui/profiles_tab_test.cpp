// The Profiles tab: its actions on the shared record and config.json, its dialogs and buttons.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings_fixture.h"

namespace orvek::test {
namespace {

using ::testing::ElementsAreArray;

class ProfilesTabTest : public SettingsFixture {
public:
    // Replaces the text of all five fields, so an empty member of p clears its field instead of
    // leaving the old text.
    void fillForm(const config::ConnectionProfile& p)
    {
        get<QLineEdit>("nameEntry")->setText(QString::fromStdString(p.Name));
        get<QLineEdit>("apiEndpointEntry")->setText(QString::fromStdString(p.APIEndpoint));
        get<QLineEdit>("stationIDEntry")->setText(QString::fromStdString(p.StationID));
        get<QLineEdit>("apiKeyEntry")->setText(QString::fromStdString(p.APIKey));
        get<QLineEdit>("apiSecretEntry")->setText(QString::fromStdString(p.APISecret));
    }

    // isVisibleTo() asks whether the form itself is hidden inside the window, so the answer does
    // not depend on the window being on screen.
    bool formShown() { return get<QWidget>("formContainer")->isVisibleTo(window); }

    // What the list shows: one "name|station" per row, with "*" after the name on the row
    // that carries the active marker.
    std::vector<std::string> rows()
    {
        std::vector<std::string> out;
        auto* list = get<QListWidget>("profileList");
        for (int i = 0; i < list->count(); ++i) {
            QWidget* row = list->itemWidget(list->item(i));
            // Visibility is taken relative to the row, so a marker still counts when the row is
            // scrolled out of view or on a tab that is not shown.
            std::string marker = child<QLabel>(row, "rowActive")->isVisibleTo(row) ? "*" : "";
            out.push_back(child<QLabel>(row, "rowName")->text().toStdString() + marker + "|" +
                          child<QLabel>(row, "rowStation")->text().toStdString());
        }
        return out;
    }

    std::vector<std::string> names(const config::Config& c)
    {
        std::vector<std::string> out;
        for (const auto& p : c.Profiles)
            out.push_back(p.Name);
        return out;
    }

    // Edit, Duplicate, Delete, Set Active as "1" (enabled) or "0".
    std::string buttonStates()
    {
        // The order of the names fixes the meaning of each digit: "1100" is Edit and Duplicate
        // enabled, Delete and Set Active disabled.
        std::string s;
        for (const char* b : {"editBtn", "duplicateBtn", "deleteBtn", "setActiveBtn"})
            s += get(b)->isEnabled() ? '1' : '0';
        return s;
    }
};

// The state checked after a case's action. The cases fill it by position, so the order of the
// members matters. The record and the file have separate expectations because some actions change
// only the record.
struct Expect {
    std::vector<std::string> rows;          // the list afterwards ("name*|station" for the active)
    std::string active;                     // the record's active profile
    std::vector<std::string> fileNames;     // config.json's profiles afterwards
    std::string fileActive;                 // and its active profile
    // The cases give only title and text; the loop fills in the window before comparing.
    std::vector<ShownDialog> dialogs = {};  // error dialogs left open (over the main window)
    // Empty means that no log line is checked.
    std::string logged = {};                // a line that must have been logged
    int applied = 0;                        // calls of the apply callback
    bool formOpen = false;
};

TEST_F(ProfilesTabTest, Actions)
{
    const std::vector<std::string> unchangedRows = {"Main*|st-main", "Backup|st-backup", "Spare|st-spare"};
    const std::vector<std::string> unchangedFile = {"Main", "Backup", "Spare"};
    const config::ConnectionProfile fresh{"New", "https://new.example", "st-new", "key-new", "secret-new"};

    struct Case {
        const char* name;
        bool running;
        std::function<void(ProfilesTabTest&)> act;
        Expect expect;
        // Alters the starting profiles before they reach the record, the file and the window.
        std::function<void(config::Config&)> before = nullptr;
    };
    const Case cases[] = {
        {"add", false,
         [&](ProfilesTabTest& t) {
             t.click("addBtn");
             t.fillForm(fresh);
             t.click("saveBtn");
         },
         {{"Main*|st-main", "Backup|st-backup", "Spare|st-spare", "New|st-new"}, "Main",
          {"Main", "Backup", "Spare", "New"}, "Main", {}, "✓ Profile saved: New", 1}},
        {"add under a taken name", false,
         [&](ProfilesTabTest& t) {
             t.click("addBtn");
             // The other fields are empty too, yet the error expected is the one about the name. A
             // refused save leaves the form open and does not call the apply callback.
             t.fillForm({"Backup", "", "", "", ""});
             t.click("saveBtn");
         },
         {unchangedRows, "Main", unchangedFile, "Main", {{"Error", "profile already exists: Backup"}}, "", 0, true}},
        {"empty name", false,
         [&](ProfilesTabTest& t) {
             t.select(1);
             t.click("editBtn");
             t.get<QLineEdit>("nameEntry")->clear();
             t.click("saveBtn");
         },
         {unchangedRows, "Main", unchangedFile, "Main", {{"Error", "profile name is required"}}, "", 0, true}},
        {"edit, untrimmed", false,
         [&](ProfilesTabTest& t) {
             t.select(1);
             t.click("editBtn");
             EXPECT_EQ(t.get<QLineEdit>("apiSecretEntry")->text(), "secret-backup");
             t.get<QLineEdit>("nameEntry")->setText("Backup 2");
             // The spaces are kept as typed, so the row is expected to read "Backup 2| st-b2 ".
             t.get<QLineEdit>("stationIDEntry")->setText(" st-b2 ");
             t.click("saveBtn");
         },
         {{"Main*|st-main", "Backup 2| st-b2 ", "Spare|st-spare"}, "Main", {"Main", "Backup 2", "Spare"}, "Main", {},
          "✓ Profile saved: Backup 2", 1}},
        {"rename the active profile", false,
         [&](ProfilesTabTest& t) {
             t.select(0);
             t.click("editBtn");
             // The active profile is referred to by name, so a rename must carry the new name into
             // ActiveProfile as well, both in the record and in the file.
             t.get<QLineEdit>("nameEntry")->setText("Studio");
             t.click("saveBtn");
         },
         {{"Studio*|st-main", "Backup|st-backup", "Spare|st-spare"}, "Studio", {"Studio", "Backup", "Spare"}, "Studio",
          {}, "✓ Profile saved: Studio", 1}},
        {"form cancel", false,
         [&](ProfilesTabTest& t) {
             t.select(1);
             t.click("editBtn");
             t.get<QLineEdit>("nameEntry")->setText("Changed");
             t.click("cancelBtn");
             // Cancel hides the form without resetting its fields; the list, the record and the
             // file stay as they were.
             EXPECT_EQ(t.get<QLineEdit>("nameEntry")->text(), "Changed");
         },
         {unchangedRows, "Main", unchangedFile, "Main"}},
        {"duplicate", false,
         [&](ProfilesTabTest& t) {
             t.select(1);
             // The copy shows up in the list and the apply callback runs, but config.json still
             // holds the three old profiles.
             t.click("duplicateBtn");
         },
         {{"Main*|st-main", "Backup|st-backup", "Spare|st-spare", "Backup (Copy)|st-backup"}, "Main", unchangedFile,
          "Main", {}, "", 1}},
        {"delete", false,
         [&](ProfilesTabTest& t) {
             t.select(2);
             t.click("deleteBtn");
             EXPECT_EQ(answerDialog(QMessageBox::Yes),
                       (ShownDialog{"Delete Profile", "Are you sure you want to delete profile 'Spare'?\n\nThis cannot be undone.",
                                    t.mainWindow.get()}));
         },
         {{"Main*|st-main", "Backup|st-backup"}, "Main", {"Main", "Backup"}, "Main", {}, "✓ Profile deleted: Spare", 1}},
        {"delete dismissed", false,
         [&](ProfilesTabTest& t) {
             t.select(2);
             t.click("deleteBtn");
             answerDialog(QMessageBox::No);
         },
         {unchangedRows, "Main", unchangedFile, "Main"}},
        {"delete of the profile made active meanwhile", false,
         [&](ProfilesTabTest& t) {
             t.select(1);
             // Set Active leaves the buttons as they were, so Delete can still be clicked for what
             // is now the active profile. The refusal comes only after the confirmation. The one
             // apply call expected is from Set Active.
             t.click("setActiveBtn");
             t.click("deleteBtn");
             answerDialog(QMessageBox::Yes);
         },
         {{"Main|st-main", "Backup*|st-backup", "Spare|st-spare"}, "Backup", unchangedFile, "Main",
          {{"Error", "cannot delete active profile"}}, "", 1}},
        {"delete of the last profile", false,
         [&](ProfilesTabTest& t) {
             t.select(0);
             t.click("deleteBtn");
             answerDialog(QMessageBox::Yes);
         },
         {{"Solo|st-solo"}, "Gone", {"Solo"}, "Gone", {{"Error", "cannot delete last profile"}}},
         [](config::Config& c) {
             // The active name matches no profile, so Solo carries no marker and Delete is enabled
             // for it. That lets the action get as far as the check for the last profile.
             c.Profiles = {{"Solo", "https://solo.example", "st-solo", "k", "s"}};
             c.ActiveProfile = "Gone";
         }},
        {"set active while stopped: marked at once, written with the next save", false,
         [&](ProfilesTabTest& t) {
             t.select(1);
             t.click("setActiveBtn");
             // With nothing running there is no stream to interrupt, so no confirmation is asked
             // for. The file keeps Main as active while the record already has Backup.
             EXPECT_TRUE(openDialogs().empty());
         },
         {{"Main|st-main", "Backup*|st-backup", "Spare|st-spare"}, "Backup", unchangedFile, "Main", {}, "", 1}},
        {"set active while running", true,
         [&](ProfilesTabTest& t) {
             t.select(1);
             t.click("setActiveBtn");
             // While running, the switch waits for the answer, and after Yes the new active name
             // is also in config.json, unlike in the stopped case.
             EXPECT_EQ(answerDialog(QMessageBox::Yes),
                       (ShownDialog{"Switch Profile",
                                    "Switching profiles will stop your active stream and reconnect with new "
                                    "credentials.\n\nContinue?",
                                    t.mainWindow.get()}));
         },
         {{"Main|st-main", "Backup*|st-backup", "Spare|st-spare"}, "Backup", unchangedFile, "Backup", {},
          "✓ Active profile changed to: Backup", 1}},
        {"set active while running, dismissed", true,
         [&](ProfilesTabTest& t) {
             t.select(1);
             t.click("setActiveBtn");
             answerDialog(QMessageBox::No);
         },
         {unchangedRows, "Main", unchangedFile, "Main"}},
    };

    // All cases run on one fixture object, so everything an earlier case may have changed is set
    // again before open(): record, file, running flag, apply counter and log.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::Config start = threeProfiles();
        if (c.before)
            c.before(start);
        cfg.replace(start);
        writeConfigFile();
        running = c.running;
        applied = 0;
        appliedWith = nullptr;
        logs.clear();
        open();

        c.act(*this);

        const Expect& e = c.expect;
        EXPECT_THAT(rows(), ElementsAreArray(e.rows));
        EXPECT_EQ(cfg.snapshot().ActiveProfile, e.active);
        // Read back from disk, so the check covers what was really written and not the record in
        // memory.
        auto file = config::LoadConfig(configPath);
        // A failed load ends the whole test, not just this case, because the lines below
        // dereference file.
        ASSERT_TRUE(file);
        EXPECT_THAT(names(*file), ElementsAreArray(e.fileNames));
        EXPECT_EQ(file->ActiveProfile, e.fileActive);
        std::vector<ShownDialog> expectedDialogs = e.dialogs;
        for (auto& d : expectedDialogs)
            d.over = mainWindow.get();
        // This also closes the dialogs. For a case that lists none, it proves that none was left
        // open.
        EXPECT_EQ(dismissDialogs(), expectedDialogs);
        if (!e.logged.empty()) {
            EXPECT_TRUE(logs.contains(e.logged)) << logs.text();
        }
        EXPECT_EQ(applied, e.applied);
        // appliedWith is reset to null for each case, so it is compared only when the callback
        // ran.
        if (applied) {
            EXPECT_EQ(appliedWith, &cfg);
        }
        EXPECT_EQ(formShown(), e.formOpen);
        // The secrets of the profiles typed or loaded here, such as "secret-new" and
        // "secret-backup", share this prefix, so one search shows whether any of them reached the
        // log.
        EXPECT_THAT(logs.text(), ::testing::Not(::testing::HasSubstr("secret-")));
        // The next case opens its own window, and the lookups by object name should find only that
        // one.
        closeAllWindows();
    }
}

TEST_F(ProfilesTabTest, ButtonStatesFollowTheSelectionOnly)
{
    open();
    EXPECT_TRUE(get("addBtn")->isEnabled());
    // Opening the window selects no row, so the four buttons that act on a profile start disabled.
    EXPECT_EQ(buttonStates(), "0000");
    select(0); // the active profile
    // The active profile can be edited and duplicated, but not deleted or set active again.
    EXPECT_EQ(buttonStates(), "1100");
    select(2);
    EXPECT_EQ(buttonStates(), "1111");
    // A change of the list keeps the selection and the states as they were.
    click("duplicateBtn");
    // The copy is added as a further row, and the current row stays at 2.
    EXPECT_EQ(get<QListWidget>("profileList")->currentRow(), 2);
    EXPECT_EQ(buttonStates(), "1111");
    click("setActiveBtn");
    // Row 2 is active now, but the states are worked out when the selection changes, so they still
    // read "1111". Only moving to row 1 and back gives "1100" below.
    EXPECT_EQ(buttonStates(), "1111");
    select(1);
    EXPECT_EQ(buttonStates(), "1111");
    select(2);
    EXPECT_EQ(buttonStates(), "1100");
    // Row -1 clears the selection, which disables the four buttons again.
    select(-1);
    EXPECT_EQ(buttonStates(), "0000");
}

} // namespace
} // namespace orvek::test
