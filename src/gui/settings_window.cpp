/*
 * Builds the settings window around two records: the shared configuration, edited in place, and a
 * copy of the audio settings that lives as long as the window. The tabs get references to these
 * records, and profile changes are passed on at once through the apply callback. The save button
 * validates the configuration, writes both records, brings the start at login in line with the
 * checkbox, applies the result and closes. The audio settings must outlive the tabs, which decides
 * the order of destruction.
 */
#include "gui/settings_window.h"

#include <utility>

#include <QBoxLayout>
#include <QGridLayout>
#include <QCheckBox>
#include <QCoreApplication>
#include <QPushButton>
#include <QTabWidget>
#include <QWidget>

#include "common/logger.h"
#include "config/audio_settings.h"
#include "gui/autostart.h"
#include "gui/desktop_env.h"
#include "gui/widgets.h"

namespace orvek::gui {
namespace {

// The window owns the audio settings that its Audio and Transitions tabs edit.
class SettingsWindow : public QWidget {
public:
    // Members are initialised before the body runs, so m_audioSettings is loaded by the time the
    // tabs take references to it.
    SettingsWindow(QWidget* parent, config::SharedConfig& cfg, IsRunning isRunning, ApplyCallback apply,
                   DeviceLister listDevices)
        : QWidget(parent, Qt::Window), m_cfg(cfg), m_apply(std::move(apply)),
          m_audioSettings(config::loadAudioSettings())
    {
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(QStringLiteral("Settings"));

        // Captures the window itself. That works because the Profiles tab, which holds the copy of
        // this function, is deleted in the window's destructor while m_apply still exists.
        auto onProfileChange = [this] {
            if (m_apply)
                m_apply(m_cfg);
        };
        QTabWidget* tabs = tabsAtTop();
        tabs->addTab(createProfilesTab(cfg, std::move(isRunning), onProfileChange, parent), QStringLiteral("Profiles"));
        tabs->addTab(createAudioTab(m_audioSettings, std::move(listDevices)), QStringLiteral("Audio"));
        tabs->addTab(createTransitionsTab(m_audioSettings), QStringLiteral("Transitions"));
        tabs->addTab(createAdvancedTab(cfg, m_audioSettings), QStringLiteral("Advanced"));

        // What is on disk now, whatever this window last wrote.
        m_autostart = new QCheckBox(QStringLiteral("Start OrvekStreamer when I log in"));
        m_autostart->setObjectName("autostartCheck");
        m_autostart->setChecked(autostartEnabled());

        auto* cancel = makeButton(QStringLiteral("Cancel"));
        cancel->setObjectName("cancelSettingsBtn");
        auto* save = makeButton(QStringLiteral("Save Settings"), Importance::High);
        save->setObjectName("saveSettingsBtn");
        // Closing writes nothing; what the tabs changed in the record stays changed.
        connect(cancel, &QPushButton::clicked, this, &QWidget::close);
        connect(save, &QPushButton::clicked, this, [this] { saveSettings(); });

        QBoxLayout* buttons = vbox(true);
        buttons->addWidget(m_autostart);
        buttons->addLayout(gridOfTwo({cancel, save}));
        QBoxLayout* whole = vbox();
        whole->addWidget(tabs, 1);
        whole->addLayout(buttons);
        setLayout(whole);
    }

    // The tabs refer to m_audioSettings: they go first.
    ~SettingsWindow() override
    {
        // Left to QWidget's own destructor, the children would go only after the members, with
        // references to a dead m_audioSettings. Direct children are enough, since each deletes its
        // own descendants; listing those too would delete them twice.
        for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            delete w;
    }

private:
    // Validation comes first, so a configuration that fails it never reaches the file from here.
    // The window stays open after an error dialog, and the input can be corrected.
    void saveSettings()
    {
        if (auto r = m_cfg.read([](const config::Config& c) { return c.Validate(); }); !r) {
            ORVEK_LOG("Invalid configuration: {}", r.error());
            showError(this, qs("Invalid configuration: " + r.error().message()));
            return;
        }
        if (auto r = config::SaveConfig(m_cfg.snapshot(), getConfigPath()); !r) {
            ORVEK_LOG("Failed to save config: {}", r.error());
            showError(this, qs("Failed to save config: " + r.error().message()));
            return;
        }
        if (auto r = config::saveAudioSettings(m_audioSettings); !r)
            ORVEK_LOG("Failed to save audio settings: {}", r.error());
        // Acts only on a difference from the present state: ticked while already enabled changes
        // nothing, ticked while disabled creates the entry. The state is asked again here because
        // it may have changed since the window opened.
        if (const bool on = m_autostart->isChecked(); on != autostartEnabled()) {
            if (auto r = setAutostart(on, QCoreApplication::applicationFilePath().toStdString()); !r) {
                ORVEK_LOG("Failed to change the start at login: {}", r.error());
                showError(this, qs("Failed to change the start at login: " + r.error().message()));
                return;
            }
            if (on)
                ORVEK_LOG("✓ OrvekStreamer starts when you log in ({})", autostartEntryPath());
            else
                ORVEK_LOG("✓ OrvekStreamer no longer starts when you log in ({})", autostartEntryPath());
        }
        ORVEK_LOG("✓ Settings saved successfully");
        // Receives the shared record itself, not a copy, and runs before the window closes.
        if (m_apply)
            m_apply(m_cfg);
        close();
    }

    config::SharedConfig& m_cfg;
    ApplyCallback m_apply;
    // Loaded when the window opens and written back only by saveSettings(), so closing with Cancel
    // drops the edits made to it.
    config::AudioSettings m_audioSettings;
    QCheckBox* m_autostart = nullptr;
};

} // namespace

QWidget* ShowSettingsWindow(QWidget* parent, config::SharedConfig& cfg, IsRunning isRunning, ApplyCallback apply,
                            DeviceLister listDevices)
{
    auto* window = new SettingsWindow(parent, cfg, std::move(isRunning), std::move(apply), std::move(listDevices));
    // Size and position are set before show(), so the window does not appear elsewhere first and
    // then jump.
    sizeAndCentre(window, 500, 450);
    window->show();
    return window;
}

} // namespace orvek::gui
