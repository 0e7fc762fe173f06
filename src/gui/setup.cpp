/*
 * Runs a one-window setup that fills a configuration from four fields and saves it to the default
 * path. SetupWizardGUI() provides an application if there is none, opens the window over a local
 * configuration and blocks in an event loop until that window is destroyed. The save button
 * changes the configuration, validates it and hands it to a callback, which writes the file and
 * sets a flag. After the loop, that flag alone decides between returning the configuration and
 * reporting a cancelled setup.
 */
#include "gui/setup.h"

#include <memory>
#include <optional>
#include <utility>

#include <QApplication>
#include <QBoxLayout>
#include <QEventLoop>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include "common/files.h"
#include "common/logger.h"
#include "gui/desktop_env.h"
#include "gui/widgets.h"

namespace orvek::gui {

// The window keeps a reference to cfg and its own copy of onComplete, both used at a later click,
// long after this function has returned.
QWidget* ShowSetupWizard(config::Config& cfg, std::function<void(const config::Config&)> onComplete)
{
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("OrvekStreamer Setup"));

    // Used only to fill in the fields below. The click handler asks for the active profile again,
    // since a pointer into cfg may no longer be valid by then.
    const config::ConnectionProfile* active = cfg.GetActiveProfile();
    auto entry = [](const QString& placeholder, const char* name, bool masked = false) {
        QLineEdit* e = makeEntry(placeholder, masked);
        e->setObjectName(QString::fromLatin1(name));
        return e;
    };
    QLineEdit* endpoint = entry(qs(config::kDefaultAPIEndpoint), "apiEndpointEntry");
    QLineEdit* stationID = entry(QStringLiteral("your-station-id"), "stationIDEntry");
    QLineEdit* apiKey = entry(QStringLiteral("kvw_..."), "apiKeyEntry");
    QLineEdit* apiSecret = entry(QStringLiteral("Enter API secret"), "apiSecretEntry", true);
    // Only the endpoint and the station ID are carried over; the key and the secret have to be
    // entered anew.
    if (active) {
        endpoint->setText(qs(active->APIEndpoint));
        stationID->setText(qs(active->StationID));
    }
    QFormLayout* fields = form();
    fields->addRow(QStringLiteral("API Endpoint:"), endpoint);
    fields->addRow(QStringLiteral("Station ID:"), stationID);
    fields->addRow(QStringLiteral("API Key:"), apiKey);
    fields->addRow(QStringLiteral("API Secret:"), apiSecret);

    auto* cancel = makeButton(QStringLiteral("Cancel"));
    cancel->setObjectName("cancelBtn");
    auto* saveContinue = makeButton(QStringLiteral("Save & Continue"));
    saveContinue->setObjectName("saveContinueBtn");

    // Leaves cfg and onComplete alone. Closing is enough, because the window deletes itself and
    // its destroyed signal ends the loop in SetupWizardGUI().
    QObject::connect(cancel, &QPushButton::clicked, window, [window] {
        ORVEK_LOG("Setup cancelled");
        window->close();
    });
    QObject::connect(saveContinue, &QPushButton::clicked, window,
                     [window, &cfg, endpoint, stationID, apiKey, apiSecret, onComplete = std::move(onComplete)] {
                         // Matched by position: name, endpoint, station ID, key, secret. The
                         // default name applies only if there is no active profile.
                         config::ConnectionProfile profile{std::string(config::kDefaultProfileName),
                                                           endpoint->text().toStdString(),
                                                           stationID->text().toStdString(),
                                                           apiKey->text().toStdString(),
                                                           apiSecret->text().toStdString()};
                         // An active profile keeps its name and gets the new values. This also
                         // covers a second click after a failed validation: the first click added
                         // and activated the profile, so the next one updates it.
                         if (const auto* current = cfg.GetActiveProfile()) {
                             profile.Name = current->Name;
                             (void)cfg.UpdateProfile(current->Name, profile);
                         } else {
                             (void)cfg.AddProfile(profile);
                             (void)cfg.SetActiveProfile(profile.Name);
                         }
                         // Runs after cfg has been changed, so cfg can hold rejected values while
                         // the window stays open for a correction. Callers should rely on it only
                         // once onComplete has been called.
                         if (auto r = cfg.Validate(); !r) {
                             showError(window, qs("Invalid configuration: " + r.error().message()));
                             return;
                         }
                         ORVEK_LOG("✓ Configuration saved");
                         if (onComplete)
                             onComplete(cfg);
                         // Closes whatever onComplete did, as the callback returns nothing; a
                         // failed write shows only in the flag it leaves unset.
                         window->close();
                     });

    QBoxLayout* content = vbox(true);
    content->addWidget(makeLabel(QStringLiteral("Welcome to OrvekStreamer!"), {.bold = true, .centred = true}));
    content->addWidget(makeSeparator());
    content->addWidget(makeLabel(QStringLiteral("Configure your agent to connect to the OrvekStreamer backend."),
                                 {.centred = true, .wrapped = true}));
    content->addWidget(makeLabel(QStringLiteral("Get your API credentials from the OrvekStreamer dashboard."),
                                 {.centred = true, .wrapped = true}));
    content->addWidget(makeSeparator());
    content->addLayout(fields);
    content->addLayout(gridOfTwo({cancel, saveContinue}));
    content->addStretch();
    window->setLayout(content);

    sizeAndCentre(window, 500, 400);
    window->show();
    return window;
}

Result<config::Config> SetupWizardGUI()
{
    ORVEK_LOG("🎨 Opening GUI setup wizard...");
    ORVEK_LOG("Please look for the setup window on your screen");

    // Declared first so that it is destroyed last, after the event loop below. It stays empty if
    // the process already has an application, as Qt allows just one.
    std::unique_ptr<QApplication> ownApp;
    if (!QApplication::instance()) {
        // Has to be asked before the application is built: without a usable display, QApplication
        // ends the process instead of returning an error.
        if (!haveDisplay())
            return fail("no display to open the setup window on (the console setup needs -cli)");
        // QApplication keeps referring to argc and argv, so both must stay valid for as long as it
        // lives.
        ownApp = std::make_unique<QApplication>(appArgc(), appArgv());
        // The run ends when the wizard's window is gone, not before it is deleted.
        ownApp->setQuitOnLastWindowClosed(false);
    }
    config::Config cfg = config::DefaultConfig();

    // Runs on the UI thread; the outcome is read only after the loop has ended.
    bool completed = false;
    // Captures a local by reference, which holds because this function does not return before the
    // window and its copy of the callback are gone.
    auto onComplete = [&completed](const config::Config& c) {
        std::string path = config::GetDefaultConfigPath();
        // The directory must exist before the file is written. Octal 0755 lets the owner write and
        // others list and enter it.
        if (auto r = files::makeDirs(files::parentDir(path), 0755); !r) {
            ORVEK_LOG("Failed to create config directory: {}", r.error());
            return;
        }
        // Returning early leaves completed at false, so a failed write ends as a cancelled setup
        // although the window closes normally.
        if (auto r = config::SaveConfig(c, path); !r) {
            ORVEK_LOG("Failed to save config: {}", r.error());
            return;
        }
        ORVEK_LOG("✓ Configuration saved successfully");
        completed = true;
    };

    QEventLoop loop;
    QWidget* window = ShowSetupWizard(cfg, onComplete);
    // Every way out closes the window, which deletes it.
    QObject::connect(window, &QObject::destroyed, &loop, &QEventLoop::quit);
    ORVEK_LOG("Setup window should now be visible...");
    // Blocks here while the window handles its events. A local loop also works if the application
    // is already running its own, and quitting it does not end the application.
    loop.exec();

    if (!completed)
        return fail("setup cancelled");
    // The wizard worked on this object by reference, so it holds the values that were validated
    // and saved.
    return cfg;
}

} // namespace orvek::gui
