// The Profiles tab: the list of connection profiles, their five actions and the profile form.
#include <array>
#include <optional>
#include <utility>

#include <QBoxLayout>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>

#include "common/logger.h"
#include "common/text.h"
#include "gui/settings/tabs.h"
#include "gui/desktop_env.h"
#include "gui/widgets.h"

namespace orvek::gui {
namespace {

// One row of the list: the name with the active marker, the station ID below.
class ProfileRow : public QWidget {
public:
    // The name and station texts are placeholders until fill() runs. Installing the layout at the
    // end makes the row the parent of the three labels, so the row deletes them and a later
    // setVisible(true) does not open a label as a window of its own.
    ProfileRow()
    {
        m_name = makeLabel(QStringLiteral("Profile Name"), {.bold = true});
        m_name->setObjectName("rowName");
        m_active = makeLabel(QStringLiteral("✓ ACTIVE"), {.bold = true});
        m_active->setObjectName("rowActive");
        m_station = makeLabel(QStringLiteral("station-id"), {.monospace = true});
        m_station->setObjectName("rowStation");
        QBoxLayout* line = hbox();
        line->addWidget(m_name);
        line->addStretch();
        line->addWidget(m_active);
        QBoxLayout* rows = vbox();
        rows->setContentsMargins(6, 4, 6, 4);
        rows->addLayout(line);
        rows->addWidget(m_station);
        setLayout(rows);
    }

    // Rows are reused when the list changes, so each call sets the marker in both directions. Only
    // showing it would leave the mark on the row of a profile that is no longer active.
    void fill(const config::ConnectionProfile& profile, bool active)
    {
        m_name->setText(qs(profile.Name));
        m_station->setText(qs(profile.StationID));
        // Keeps its room when hidden, so the name does not jump between rows.
        QSizePolicy keep = m_active->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        m_active->setSizePolicy(keep);
        m_active->setVisible(active);
    }

private:
    QLabel* m_name;
    QLabel* m_active;
    QLabel* m_station;
};

// profileManagerState: the tab's widgets and the form's editing state.
class ProfilesTab : public QWidget {
public:
    // cfg is kept by reference and must outlive the tab. build() has to run first, because the two
    // calls after it use the widgets it creates.
    ProfilesTab(config::SharedConfig& cfg, IsRunning isRunning, std::function<void()> onProfileChange,
                QWidget* dialogParent)
        : m_cfg(cfg), m_isRunning(std::move(isRunning)), m_onProfileChange(std::move(onProfileChange)),
          m_dialogParent(dialogParent)
    {
        build();
        refreshList();
        // refreshList() blocks the list's signals, so the row handler has not run yet. With
        // m_selectedIndex still at -1, this call disables the four buttons that need a profile and
        // leaves Add Profile usable.
        updateButtonStates();
    }

private:
    void build()
    {
        m_profileList = new QListWidget;
        m_profileList->setObjectName("profileList");
        m_profileList->setSelectionMode(QAbstractItemView::SingleSelection);
        // After construction m_selectedIndex is assigned nowhere else. Qt passes -1 when no row is
        // current, and selectedProfile() turns that into an empty result.
        connect(m_profileList, &QListWidget::currentRowChanged, this, [this](int row) {
            m_selectedIndex = row;
            updateButtonStates();
        });

        m_addBtn = named(makeButton(QStringLiteral("Add Profile")), "addBtn");
        m_editBtn = named(makeButton(QStringLiteral("Edit")), "editBtn");
        m_deleteBtn = named(makeButton(QStringLiteral("Delete")), "deleteBtn");
        m_duplicateBtn = named(makeButton(QStringLiteral("Duplicate")), "duplicateBtn");
        m_setActiveBtn = named(makeButton(QStringLiteral("Set Active")), "setActiveBtn");
        connect(m_addBtn, &QPushButton::clicked, this, [this] { showFormForNew(); });
        connect(m_editBtn, &QPushButton::clicked, this, [this] {
            // Reads the record at the click, so the form starts from the present values and not
            // from what the row last displayed.
            if (auto p = selectedProfile())
                showFormForEdit(*p);
        });
        connect(m_duplicateBtn, &QPushButton::clicked, this, [this] { duplicateSelected(); });
        connect(m_deleteBtn, &QPushButton::clicked, this, [this] { deleteSelected(); });
        connect(m_setActiveBtn, &QPushButton::clicked, this, [this] { setSelectedActive(); });

        QBoxLayout* left = vbox();
        left->addWidget(m_profileList, 1);
        QBoxLayout* actions = vbox();
        actions->addLayout(gridOfTwo({m_addBtn, m_editBtn, m_duplicateBtn, m_deleteBtn}));
        QBoxLayout* activeBox = vbox();
        activeBox->addWidget(makeSeparator());
        activeBox->addWidget(m_setActiveBtn);
        actions->addLayout(activeBox);
        left->addLayout(actions);

        m_nameEntry = named(makeEntry(QStringLiteral("Production Station")), "nameEntry");
        m_apiEndpointEntry = named(makeEntry(qs(config::kDefaultAPIEndpoint)), "apiEndpointEntry");
        m_stationIDEntry = named(makeEntry(QStringLiteral("station123")), "stationIDEntry");
        m_apiKeyEntry = named(makeEntry(QStringLiteral("kvw_..."), true), "apiKeyEntry");
        m_apiSecretEntry = named(makeEntry(QStringLiteral("Enter API secret"), true), "apiSecretEntry");
        QFormLayout* fields = form();
        fields->addRow(QStringLiteral("Profile Name"), m_nameEntry);
        fields->addRow(QStringLiteral("API Endpoint"), m_apiEndpointEntry);
        fields->addRow(QStringLiteral("Station ID"), m_stationIDEntry);
        fields->addRow(QStringLiteral("API Key"), m_apiKeyEntry);
        fields->addRow(QStringLiteral("API Secret"), m_apiSecretEntry);

        m_saveBtn = named(makeButton(QStringLiteral("Save Profile"), Importance::High), "saveBtn");
        m_cancelBtn = named(makeButton(QStringLiteral("Cancel")), "cancelBtn");
        connect(m_saveBtn, &QPushButton::clicked, this, [this] { saveProfile(); });
        connect(m_cancelBtn, &QPushButton::clicked, this, [this] { hideForm(); });

        QBoxLayout* formBox = vbox();
        formBox->addWidget(makeSeparator());
        formBox->addWidget(makeLabel(QStringLiteral("Profile Details"), {.bold = true}));
        formBox->addLayout(fields);
        formBox->addLayout(gridOfTwo({m_cancelBtn, m_saveBtn}));
        formBox->addStretch();
        m_formContainer = named(container(formBox), "formContainer");

        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        // Together with the ban on collapsing below, this keeps the form's half at 300 pixels or
        // more wherever the divider is dragged.
        scroll->setMinimumWidth(300);
        scroll->setWidget(m_formContainer);
        // Hidden only now: the scrolling area shows what it is given.
        m_formContainer->hide();

        auto* split = new QSplitter(Qt::Horizontal);
        split->setChildrenCollapsible(false);
        split->addWidget(container(left));
        split->addWidget(scroll);
        // Equal factors share out added width evenly: a window made 100 pixels wider gives about
        // 50 to the list and 50 to the form.
        split->setStretchFactor(0, 1);
        split->setStretchFactor(1, 1);
        QBoxLayout* whole = vbox(true);
        whole->addWidget(split);
        setLayout(whole);
    }

    // Returns the widget with its own type, so a call can wrap makeButton() or makeEntry() and
    // still be assigned to a QPushButton or QLineEdit member without a cast.
    template <class W>
    static W* named(W* widget, const char* name)
    {
        widget->setObjectName(QString::fromLatin1(name));
        return widget;
    }

    // The QPointer turns null when the main window is destroyed, and it is null from the start if
    // no parent was given. Dialogs then appear over the tab itself.
    QWidget* dialogParent() { return m_dialogParent ? m_dialogParent.data() : this; }

    // The selected profile as it is now; nothing without a valid selection.
    std::optional<config::ConnectionProfile> selectedProfile() const
    {
        // The return type is spelled out because the two returns have different types. The result
        // is a copy, so callers may keep using it after the read ends and while the record
        // changes.
        return m_cfg.read([&](const config::Config& c) -> std::optional<config::ConnectionProfile> {
            // The index can outlast its row: with three profiles and row 2 selected, deleting that
            // one leaves indexes 0 and 1, and 2 has to yield nothing here instead of reading past
            // the end.
            if (m_selectedIndex < 0 || static_cast<size_t>(m_selectedIndex) >= c.Profiles.size())
                return std::nullopt;
            return c.Profiles[static_cast<size_t>(m_selectedIndex)];
        });
    }

    // Compares names, the same key that the update, delete and activate calls use to find a
    // profile.
    bool isActive(const config::ConnectionProfile& profile) const
    {
        return m_cfg.read([&](const config::Config& c) { return c.ActiveProfile == profile.Name; });
    }

    // Keeps the active profile from being deleted or activated again. If A is active and B is not,
    // selecting A enables Edit and Duplicate, selecting B enables Delete and Set Active as well,
    // and no selection disables all four. Anything that moves the selection with signals blocked
    // does not come through here.
    void updateButtonStates()
    {
        auto profile = selectedProfile();
        bool active = profile && isActive(*profile);
        m_editBtn->setEnabled(profile.has_value());
        m_duplicateBtn->setEnabled(profile.has_value());
        m_deleteBtn->setEnabled(profile && !active);
        m_setActiveBtn->setEnabled(profile && !active);
    }

    // Rewrites the rows in place: the selection and the button states stay as they were.
    void refreshList()
    {
        // One snapshot supplies the row count, the names and the active profile, so the rows
        // cannot mix two states of the record.
        config::Config c = m_cfg.snapshot();
        // Removing rows or setting the current one would emit currentRowChanged, and the handler
        // would overwrite m_selectedIndex before it is used at the end of this method.
        QSignalBlocker quiet(m_profileList);
        // takeItem() hands the item over to the caller, hence the delete. Going from five rows to
        // three profiles removes rows 4 and 3, and the remaining rows are refilled below.
        while (m_profileList->count() > static_cast<int>(c.Profiles.size()))
            delete m_profileList->takeItem(m_profileList->count() - 1);
        while (m_profileList->count() < static_cast<int>(c.Profiles.size())) {
            // Constructing the item with the list as its parent already appends it, so count()
            // grows and the loop ends. setItemWidget() then makes the list the owner of the row.
            auto* item = new QListWidgetItem(m_profileList);
            m_profileList->setItemWidget(item, new ProfileRow);
        }
        for (int i = 0; i < m_profileList->count(); ++i) {
            QListWidgetItem* item = m_profileList->item(i);
            // The cast holds because items are created only in the loop above, which gives each
            // one a ProfileRow. A different kind of row would need a check here.
            auto* row = static_cast<ProfileRow*>(m_profileList->itemWidget(item));
            const auto& profile = c.Profiles[static_cast<size_t>(i)];
            row->fill(profile, profile.Name == c.ActiveProfile);
            // The list does not take an item's height from the widget placed on it; without the
            // hint the two lines of text could be cut off.
            item->setSizeHint(row->sizeHint());
        }
        if (m_selectedIndex >= 0 && m_selectedIndex < m_profileList->count())
            m_profileList->setCurrentRow(m_selectedIndex);
        else
            m_profileList->setCurrentRow(-1);
    }

    // Clearing m_editingProfile and the flag makes saveProfile() add a profile. The fields are
    // emptied because hideForm() leaves their text in place.
    void showFormForNew()
    {
        m_isEditing = false;
        m_editingProfile.reset();
        for (QLineEdit* e : entries())
            e->clear();
        m_formContainer->show();
    }

    // Keeps a copy of the profile, since the reference points into the click handler's local and
    // is gone once the handler returns. The name in that copy is what saveProfile() later looks
    // up.
    void showFormForEdit(const config::ConnectionProfile& profile)
    {
        m_editingProfile = profile;
        m_isEditing = true;
        m_nameEntry->setText(qs(profile.Name));
        m_apiEndpointEntry->setText(qs(profile.APIEndpoint));
        m_stationIDEntry->setText(qs(profile.StationID));
        m_apiKeyEntry->setText(qs(profile.APIKey));
        m_apiSecretEntry->setText(qs(profile.APISecret));
        m_formContainer->show();
    }

    // Ends the editing state along with the display. Both ways of showing the form overwrite the
    // five fields, so nothing needs clearing here.
    void hideForm()
    {
        m_formContainer->hide();
        m_isEditing = false;
        m_editingProfile.reset();
    }

    // A field added to the form belongs in this list too, otherwise its old text would still be
    // there when the form opens for a new profile.
    std::array<QLineEdit*, 5> entries() const
    {
        return {m_nameEntry, m_apiEndpointEntry, m_stationIDEntry, m_apiKeyEntry, m_apiSecretEntry};
    }

    // Writes the record to config.json; on failure logs and shows it, and says so.
    bool saveConfig()
    {
        // Writes a snapshot of the whole record, so changes made earlier by other actions reach
        // the file too. saveProfile() stops on false, while deleteProfile() and switchProfile()
        // carry on.
        if (auto r = config::SaveConfig(m_cfg.snapshot(), getConfigPath()); !r) {
            ORVEK_LOG("Failed to save config: {}", r.error());
            showError(dialogParent(), qs(r.error().message()));
            return false;
        }
        return true;
    }

    // The hook may be empty. Callers run it after refreshList(), so the list already matches the
    // record when outside code reacts.
    void changed()
    {
        if (m_onProfileChange)
            m_onProfileChange();
    }

    // Works in a fixed order: check the name, change the record, write the file, then update the
    // list and close the form. hideForm() must come after the change, because it drops the old
    // name the update needs.
    void saveProfile()
    {
        if (m_nameEntry->text().isEmpty()) {
            showError(dialogParent(), QStringLiteral("profile name is required"));
            return;
        }
        // The values are matched by position. As they are all strings, swapping two of them, say
        // the key and the secret, would still compile.
        config::ConnectionProfile profile{
            m_nameEntry->text().toStdString(),      m_apiEndpointEntry->text().toStdString(),
            m_stationIDEntry->text().toStdString(), m_apiKeyEntry->text().toStdString(),
            m_apiSecretEntry->text().toStdString(),
        };
        // An edit is looked up by the name the profile had when the form opened, not by the typed
        // one. Renaming "Studio" to "Studio 2" therefore updates "Studio"; searching for the new
        // name would miss it.
        Status r = m_cfg.modify([&](config::Config& c) {
            return m_isEditing && m_editingProfile ? c.UpdateProfile(m_editingProfile->Name, profile)
                                                   : c.AddProfile(profile);
        });
        if (!r) {
            showError(dialogParent(), qs(r.error().message()));
            return;
        }
        if (!saveConfig())
            return;
        refreshList();
        hideForm();
        changed();
        ORVEK_LOG("✓ Profile saved: {}", text::forLog(profile.Name));
    }

    // Changes the record in memory without calling saveConfig(). A refusal is logged and leaves
    // the list as it is.
    void duplicateSelected()
    {
        auto profile = selectedProfile();
        if (!profile)
            return;
        if (auto r = m_cfg.modify([&](config::Config& c) { return c.DuplicateProfile(profile->Name); }); !r) {
            ORVEK_LOG("Failed to duplicate profile: {}", r.error());
            return;
        }
        refreshList();
        changed();
    }

    // Only asks the question; deleteProfile() does the work once the answer is yes.
    void deleteSelected()
    {
        auto profile = selectedProfile();
        if (!profile)
            return;
        QString message = QStringLiteral("Are you sure you want to delete profile '%1'?\n\nThis cannot be undone.")
                              .arg(qs(profile->Name));
        // The answer may arrive after the tab is gone, and the QPointer is null then. The name is
        // captured by value so that the deletion hits the profile named in the question, even if
        // another row has been selected meanwhile.
        QPointer<ProfilesTab> self(this);
        showConfirm(dialogParent(), QStringLiteral("Delete Profile"), message, [self, name = profile->Name](bool yes) {
            if (yes && self)
                self->deleteProfile(name);
        });
    }

    // Deletes by name, not by row, as rows may have shifted since the question was asked. If the
    // record refuses, the error is shown and list, file and hook are left alone.
    void deleteProfile(const std::string& name)
    {
        if (auto r = m_cfg.modify([&](config::Config& c) { return c.DeleteProfile(name); }); !r) {
            showError(dialogParent(), qs(r.error().message()));
            return;
        }
        // The profile is gone from the record either way; a failed write is shown, and the
        // next save carries the deletion.
        saveConfig();
        refreshList();
        changed();
        ORVEK_LOG("✓ Profile deleted: {}", text::forLog(name));
    }

    // Takes one of two paths: with the agent running it asks first and leaves the change to
    // switchProfile(); otherwise it changes the record directly, without a write to the file.
    void setSelectedActive()
    {
        auto profile = selectedProfile();
        if (!profile || isActive(*profile))
            return;
        // An empty callback counts as not running, so the change then happens without a question.
        if (m_isRunning && m_isRunning()) {
            QPointer<ProfilesTab> self(this);
            showConfirm(dialogParent(), QStringLiteral("Switch Profile"),
                        QStringLiteral("Switching profiles will stop your active stream and reconnect with new "
                                       "credentials.\n\nContinue?"),
                        [self, name = profile->Name](bool yes) {
                            if (yes && self)
                                self->switchProfile(name);
                        });
            return;
        }
        if (auto r = m_cfg.modify([&](config::Config& c) { return c.SetActiveProfile(profile->Name); }); !r) {
            ORVEK_LOG("Failed to set active profile: {}", r.error());
            return;
        }
        refreshList();
        changed();
    }

    // The running agent is switched over: the change is written at once.
    void switchProfile(const std::string& name)
    {
        if (auto r = m_cfg.modify([&](config::Config& c) { return c.SetActiveProfile(name); }); !r) {
            showError(dialogParent(), qs(r.error().message()));
            return;
        }
        // The result is not needed: the record has already changed, so the list and the hook must
        // follow it even if the write failed, and saveConfig() has shown the error itself.
        saveConfig();
        refreshList();
        changed();
        ORVEK_LOG("✓ Active profile changed to: {}", text::forLog(name));
    }

    // Shared with the settings window and its Advanced tab, so values are read afresh for each
    // action and not cached here.
    config::SharedConfig& m_cfg;
    IsRunning m_isRunning;
    std::function<void()> m_onProfileChange;
    QPointer<QWidget> m_dialogParent;

    // Row in the list and, at the same time, index into Config::Profiles; refreshList() keeps both
    // in the same order. -1 means no selection.
    int m_selectedIndex = -1;
    // The widget pointers below are not deleted by hand: once build() has installed the layout,
    // Qt's parent chain owns them.
    QListWidget* m_profileList = nullptr;
    QPushButton* m_addBtn = nullptr;
    QPushButton* m_editBtn = nullptr;
    QPushButton* m_deleteBtn = nullptr;
    QPushButton* m_duplicateBtn = nullptr;
    QPushButton* m_setActiveBtn = nullptr;
    QWidget* m_formContainer = nullptr;
    QLineEdit* m_nameEntry = nullptr;
    QLineEdit* m_apiEndpointEntry = nullptr;
    QLineEdit* m_stationIDEntry = nullptr;
    QLineEdit* m_apiKeyEntry = nullptr;
    QLineEdit* m_apiSecretEntry = nullptr;
    QPushButton* m_saveBtn = nullptr;
    QPushButton* m_cancelBtn = nullptr;
    // Set and reset together with m_isEditing. saveProfile() updates only when both are set and
    // adds a profile otherwise.
    std::optional<config::ConnectionProfile> m_editingProfile;
    bool m_isEditing = false;
};

} // namespace

// The tab is created without a parent, so it belongs to the caller until something adopts it, as
// QTabWidget::addTab() does in the settings window.
QWidget* createProfilesTab(config::SharedConfig& cfg, IsRunning isRunning, std::function<void()> onProfileChange,
                           QWidget* dialogParent)
{
    return new ProfilesTab(cfg, std::move(isRunning), std::move(onProfileChange), dialogParent);
}

} // namespace orvek::gui
