// The Audio tab: which input device a live broadcast uses, and where live shows are recorded.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "common/logger.h"
#include "common/text.h"
#include "gui/background.h"
#include "gui/settings/tabs.h"
#include "gui/ui_target.h"
#include "gui/desktop_env.h"
#include "gui/widgets.h"

namespace orvek::gui {
namespace {

// Added to the shown text only. The settings store the bare device name, so chooseSaved() has to
// try both forms.
constexpr std::string_view kDefaultSuffix = " (System Default)";
// This and the loading text are put in the box as ordinary options but never enter m_byName, which
// is how onSelected() knows to ignore them.
constexpr std::string_view kNoDevices = "No audio devices found";
constexpr std::string_view kLoading = "Loading devices…";

// Lists the input devices on a background thread and writes the chosen one to the settings. A
// listing comes back to the UI thread, setDevices() rebuilds the name map, fill() the options, and
// select() stores the choice through onSelected(), the same handler a user's pick reaches. The map
// has to be rebuilt before anything is selected, or the lookup would use the previous listing.
class AudioTab : public QWidget {
public:
    AudioTab(config::AudioSettings& settings, DeviceLister listDevices)
        : m_settings(settings), m_listDevices(std::move(listDevices))
    {
        m_select = new QComboBox;
        m_select->setObjectName("deviceSelect");
        m_select->setPlaceholderText(QStringLiteral("(Select one)"));
        m_select->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        connect(m_select, &QComboBox::currentIndexChanged, this, [this](int index) {
            // The index is -1 when nothing is selected, and there is no option text to look up.
            if (index >= 0)
                onSelected(m_select->itemText(index).toStdString());
        });
        auto* refresh = makeButton(QStringLiteral("🔄 Refresh Devices"));
        refresh->setObjectName("refreshDevicesBtn");
        m_refresh = refresh;
        connect(refresh, &QPushButton::clicked, this, [this] { list(false); });

        QBoxLayout* content = vbox(true);
        content->addWidget(makeLabel(QStringLiteral("Audio Input Device"), {.bold = true}));
        content->addWidget(m_select);
        content->addWidget(refresh);
        content->addWidget(makeLabel(QStringLiteral("💡 Used when starting a live session")));
        content->addWidget(makeLabel(QString()));
        addRecording(content);
        content->addStretch();
        setLayout(content);
        fill({std::string(kLoading)});
        // Comes last, as list() uses both m_refresh and m_select.
        list(true);
    }
    // A listing may still be running when the tab closes. It shares ownership of the target and
    // touches the tab only inside what it posts there, so the target is cleared before the members
    // go.
    ~AudioTab() override { m_target->clear(); }

private:
    // Every live show kept as an MP3: on or off, and the folder (empty in the file: the default).
    void addRecording(QBoxLayout* content)
    {
        content->addWidget(makeLabel(QStringLiteral("Recording"), {.bold = true}));
        auto* record = new QCheckBox(QStringLiteral("Record every live show"));
        record->setObjectName("recordShowsCheck");
        record->setChecked(m_settings.RecordShows);
        // An empty setting is shown as the default folder's path. The text is set before
        // textChanged is connected, so opening the tab stores nothing.
        auto* folder = new QLineEdit(qs(m_settings.RecordingFolder.empty() ? defaultRecordingFolder()
                                                                           : m_settings.RecordingFolder));
        folder->setObjectName("recordingFolderEdit");
        auto* choose = makeButton(QStringLiteral("Choose…"));
        choose->setObjectName("chooseRecordingFolderBtn");
        auto enable = [folder, choose](bool on) {
            folder->setEnabled(on);
            choose->setEnabled(on);
        };
        // Called by hand once, because the checkbox got its state before its signal was connected.
        enable(m_settings.RecordShows);
        connect(record, &QCheckBox::toggled, this, [this, enable](bool on) {
            m_settings.RecordShows = on;
            enable(on);
        });
        connect(folder, &QLineEdit::textChanged, this, [this](const QString& text) {
            // Surrounding spaces are dropped before the comparison. A cleared field is stored as
            // empty too, which again means the default folder.
            const std::string chosen = text.trimmed().toStdString();
            // The default stays unnamed in the file, so it follows the desktop's music folder.
            m_settings.RecordingFolder = chosen == defaultRecordingFolder() ? std::string() : chosen;
        });
        connect(choose, &QPushButton::clicked, this, [this, folder] {
            const QString picked =
                QFileDialog::getExistingDirectory(this, QStringLiteral("Folder for recorded shows"), folder->text());
            // A cancelled dialog returns an empty string and the folder stays. A picked one goes
            // through setText, whose textChanged handler stores it.
            if (!picked.isEmpty())
                folder->setText(picked);
        });
        QBoxLayout* row = hbox();
        row->addWidget(folder, 1);
        row->addWidget(choose);
        content->addWidget(record);
        content->addLayout(row);
        content->addWidget(makeLabel(QStringLiteral("💡 One MP3 per show, in a folder per station")));
    }

    // The listing runs a program (ffmpeg, up to its time limit): off the UI thread, the tab
    // showing that it is under way.
    void list(bool first)
    {
        // Both controls stay off until the result arrives, so the button cannot start a second
        // listing while one is running.
        m_refresh->setEnabled(false);
        m_select->setEnabled(false);
        // The lister is copied and the target shared, so the thread reads no member of the tab;
        // self is only passed along for the posted call.
        runInBackground([lister = m_listDevices, target = m_target, self = this, first](std::stop_token) {
            // Without a lister the result is a failure, handled like one from the listing itself.
            auto listed = lister ? lister() : fail("no device listing");
            target->post([self, listed = std::move(listed), first] {
                // Switched on again before the result is looked at, so a failed listing still
                // leaves the button ready for another try.
                self->m_refresh->setEnabled(true);
                self->m_select->setEnabled(true);
                if (first)
                    self->firstListing(listed);
                else
                    self->refreshed(listed);
            });
        });
    }

    void firstListing(const Result<std::vector<audio::Device>>& listed)
    {
        // After a failure the list stays empty, so the box ends up with the same single "No audio
        // devices found" option as a computer without devices.
        std::vector<audio::Device> devices;
        if (listed)
            devices = *listed;
        else
            ORVEK_LOG("Failed to list audio devices: {}", listed.error());
        std::vector<std::string> options = setDevices(devices);
        if (options.empty())
            options.push_back(std::string(kNoDevices));
        fill(options);
        // With that single option the index is 0 and onSelected() finds no device for it, so the
        // saved device stays in the settings.
        select(chooseSaved(options));
    }

    // Rebuilds the map from display names; the options in listing order.
    std::vector<std::string> setDevices(const std::vector<audio::Device>& devices)
    {
        std::vector<std::string> options;
        m_byName.clear();
        for (const auto& d : devices) {
            // The system default "USB Mic" is listed as "USB Mic (System Default)"; that longer
            // text is also its key in the map.
            std::string display = d.IsDefault ? d.Name + std::string(kDefaultSuffix) : d.Name;
            options.push_back(display);
            m_byName[display] = d;
        }
        return options;
    }

    void fill(const std::vector<std::string>& options)
    {
        // Clearing and filling can move the current index. Unblocked, that would run onSelected()
        // and could overwrite the saved device before a choice is made.
        QSignalBlocker quiet(m_select);
        m_select->clear();
        for (const auto& o : options)
            m_select->addItem(qs(o));
        m_select->setCurrentIndex(-1);
    }

    int chooseSaved(const std::vector<std::string>& options) const
    {
        const std::string& saved = m_settings.DefaultDeviceName;
        if (!saved.empty())
            for (size_t i = 0; i < options.size(); ++i)
                if (options[i] == saved || options[i] == saved + std::string(kDefaultSuffix))
                    return static_cast<int>(i);
        // Nothing saved, or the saved device is not listed: the first option is taken.
        // firstListing() makes sure there is one.
        return 0;
    }

    // Selects an option and runs the change handler for it, changed or not.
    void select(int index)
    {
        {
            // Qt signals only a changed index, so the signal is held back and the handler called
            // directly below; it then runs exactly once either way.
            QSignalBlocker quiet(m_select);
            m_select->setCurrentIndex(index);
        }
        onSelected(m_select->itemText(index).toStdString());
    }

    void onSelected(const std::string& display)
    {
        auto found = m_byName.find(display);
        if (found == m_byName.end())
            return;
        // The ID and the bare name are stored together. The name is what chooseSaved() looks for
        // the next time the tab opens.
        m_settings.DefaultDeviceID = found->second.ID;
        m_settings.DefaultDeviceName = found->second.Name;
        ORVEK_LOG("[Settings] Selected audio device: {} (ID: {})", text::forLog(display),
                  text::forLog(found->second.ID));
    }

    void refreshed(const Result<std::vector<audio::Device>>& listed)
    {
        // A failed refresh leaves the options, the map and the selection as they were.
        if (!listed) {
            ORVEK_LOG("Failed to refresh devices: {}", listed.error());
            return;
        }
        std::vector<std::string> options = setDevices(*listed);
        fill(options);
        // An empty listing clears the box but selects nothing, so the settings keep the device
        // they had.
        if (!options.empty())
            select(0);
        ORVEK_LOG("[Settings] Refreshed audio devices");
    }

    // Edited in place by the handlers, so the object has to outlive the tab.
    config::AudioSettings& m_settings;
    DeviceLister m_listDevices;
    std::shared_ptr<UiTarget> m_target = UiTarget::make(this);
    QComboBox* m_select = nullptr;
    QPushButton* m_refresh = nullptr;
    // Keyed by the text shown in the box, suffix included; replaced as a whole by each successful
    // listing.
    std::map<std::string, audio::Device> m_byName;
};

} // namespace

// The tab has no parent yet, so the caller has to place it or delete it. An empty lister is
// accepted and shows as no devices found.
QWidget* createAudioTab(config::AudioSettings& settings, DeviceLister listDevices)
{
    return new AudioTab(settings, std::move(listDevices));
}

} // namespace orvek::gui
