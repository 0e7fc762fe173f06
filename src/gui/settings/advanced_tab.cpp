// The Advanced tab: the engine program, dead air, loudness, and the log and media cache folders.
#include <algorithm>
#include <string>
#include <utility>

#include <QBoxLayout>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QSpinBox>
#include <QLabel>
#include <QLineEdit>

#include "gui/settings/tabs.h"
#include "gui/widgets.h"

namespace orvek::gui {
namespace {

// An entry showing one text field of the record and writing its whole text back on every
// change, untrimmed and unchecked.
QLineEdit* fieldEntry(config::SharedConfig& cfg, std::string config::Config::*field, const QString& placeholder,
                      const char* name)
{
    auto* entry = makeEntry(placeholder);
    entry->setObjectName(QString::fromLatin1(name));
    // The text is set before the signal is connected, so filling the entry does not write to the
    // record.
    entry->setText(qs(cfg.read([&](const config::Config& c) { return c.*field; })));
    // The handler keeps a reference to cfg and the member pointer by value, so cfg has to outlive
    // the entry. Having the entry as context ends the connection with it.
    QObject::connect(entry, &QLineEdit::textChanged, entry, [&cfg, field](const QString& text) {
        std::string value = text.toStdString();
        // The move leaves value empty afterwards, which is fine because each change makes its own
        // copy from the text.
        cfg.modify([&](config::Config& c) { c.*field = std::move(value); });
    });
    return entry;
}

// A spin box editing an integer setting of config.json, within a range; the low end may read as a word.
QSpinBox* intEntry(config::SharedConfig& cfg, int config::Config::* field, int low, int high, const char* name,
                   const QString& suffix, const QString& lowText = {})
{
    auto* entry = new QSpinBox;
    entry->setObjectName(name);
    // The range goes in before the value: a new spin box runs from 0 to 99 and would cut a larger
    // setting down to 99.
    entry->setRange(low, high);
    entry->setSuffix(suffix);
    // Qt shows this word in place of the number and suffix while the value is at the low end. The
    // stored value is still the number, so "Off" is saved as 0.
    if (!lowText.isEmpty())
        entry->setSpecialValueText(lowText);
    // A setting outside the range shows as the nearest limit: 900 in a range of 0 to 600 shows
    // 600. The record keeps its 900 until the user changes the entry, because the handler is
    // connected only after this.
    entry->setValue(std::clamp(cfg.read([field](const config::Config& c) { return c.*field; }), low, high));
    QObject::connect(entry, &QSpinBox::valueChanged, entry,
                     [&cfg, field](int value) { cfg.modify([&](config::Config& c) { c.*field = value; }); });
    return entry;
}

// How long silence lasts before it counts as dead air (0 turns it off), and how quiet it is.
QFormLayout* deadAirFields(config::SharedConfig& cfg)
{
    QSpinBox* seconds = intEntry(cfg, &config::Config::DeadAirSeconds, 0, 600, "deadAirSecondsEntry",
                                 QStringLiteral(" s"), QStringLiteral("Off"));

    auto* threshold = new QDoubleSpinBox;
    threshold->setObjectName("deadAirThresholdEntry");
    // Without this the default range would start at 0 and turn every negative level into 0.
    threshold->setRange(-90.0, 0.0);
    // Whole decibels only. A stored fraction is rounded for display, and the record keeps it until
    // the entry is changed, as the handler is connected after setValue.
    threshold->setDecimals(0);
    threshold->setSingleStep(1.0);
    threshold->setSuffix(QStringLiteral(" dBFS"));
    threshold->setValue(cfg.read([](const config::Config& c) { return c.DeadAirThresholdDB; }));
    QObject::connect(threshold, &QDoubleSpinBox::valueChanged, threshold,
                     [&cfg](double value) { cfg.modify([&](config::Config& c) { c.DeadAirThresholdDB = value; }); });

    QFormLayout* fields = form();
    fields->addRow(QStringLiteral("Silence for"), seconds);
    fields->addRow(QStringLiteral("Quieter than"), threshold);
    return fields;
}

// How the media library is fetched: files at once, and a cap on the whole pass's rate.
QFormLayout* downloadFields(config::SharedConfig& cfg)
{
    QFormLayout* fields = form();
    // The low end is 1, not 0, and no word replaces it: a pass always fetches at least one file at
    // a time.
    fields->addRow(QStringLiteral("Files at once"), intEntry(cfg, &config::Config::DownloadParallel, 1,
                                                             config::kMaxDownloadParallel, "downloadParallelEntry", {}));
    // Here 0 is a real choice, stored as 0 and shown as "No limit".
    fields->addRow(QStringLiteral("Rate limit"), intEntry(cfg, &config::Config::DownloadLimitKbps, 0, 1'000'000,
                                                          "downloadLimitEntry", QStringLiteral(" kbit/s"),
                                                          QStringLiteral("No limit")));
    return fields;
}

// The loudness every track plays at: off or one of the usual targets.
QComboBox* loudnessChoice(config::AudioSettings& audio)
{
    // Each item carries its target as a double beside the text, and only that number is looked up
    // and stored; the wording can change without touching the settings. "Off" carries 0.0.
    auto* box = new QComboBox;
    box->setObjectName("loudnessTargetEntry");
    box->addItem(QStringLiteral("Off"), 0.0);
    for (double target : {-23.0, -18.0, -16.0, -14.0})
        box->addItem(QStringLiteral("%1 LUFS%2").arg(target).arg(target == config::kDefaultLoudnessTarget ? " (default)" : ""),
                     target);
    // Finds the item by its number, so the items have to be added first. A stored -16 matches one
    // of the usual targets, while -20 matches none and gives -1.
    int index = box->findData(audio.LoudnessTargetLUFS);
    if (index < 0) { // a value set by hand stays offered as it is
        box->addItem(QStringLiteral("%1 LUFS").arg(audio.LoudnessTargetLUFS), audio.LoudnessTargetLUFS);
        index = box->count() - 1;
    }
    // Comes before the connect, so showing the stored target does not write it back.
    box->setCurrentIndex(index);
    // Writes straight into the AudioSettings given to the tab, not through the shared config as
    // the other fields do, so that object has to outlive the box.
    QObject::connect(box, &QComboBox::currentIndexChanged, box,
                     [box, &audio](int i) { audio.LoudnessTargetLUFS = box->itemData(i).toDouble(); });
    return box;
}

// Whether other computers may send a live source, and the password they need: the active
// profile's own (never the API secret), copied rather than read out, and made anew on request
// (a password that went round too far). The engine takes both at its next start; saving them
// restarts a running one.
QLayout* liveInputFields(config::SharedConfig& cfg)
{
    auto* remote = new QCheckBox(QStringLiteral("Accept live sources from other computers"));
    remote->setObjectName("acceptRemoteLiveCheck");
    remote->setChecked(cfg.read([](const config::Config& c) { return c.AcceptRemoteLive; }));
    QObject::connect(remote, &QCheckBox::toggled, remote,
                     [&cfg](bool on) { cfg.modify([&](config::Config& c) { c.AcceptRemoteLive = on; }); });

    // Both values come from one read, so they describe the same moment. The password is copied
    // out, since the profile pointer must not be used after the read ends. The flag tells a
    // missing profile from one whose password is empty: the first turns off both buttons, the
    // second only Copy.
    const auto [hasProfile, password] = cfg.read([](const config::Config& c) {
        const auto* p = c.GetActiveProfile();
        return std::pair{p != nullptr, p ? p->HarborPassword : std::string()};
    });
    auto* shown = makeEntry(QString());
    shown->setObjectName("harborPasswordEntry");
    shown->setReadOnly(true);
    // Qt draws dots and blocks copying from the field itself in this mode, but text() still
    // returns the real password, which is what the Copy button relies on.
    shown->setEchoMode(QLineEdit::Password);
    shown->setText(qs(password));
    auto* copy = new QPushButton(QStringLiteral("Copy"));
    copy->setObjectName("copyHarborPasswordBtn");
    copy->setEnabled(!password.empty());
    QObject::connect(copy, &QPushButton::clicked, copy,
                     [shown] { QGuiApplication::clipboard()->setText(shown->text()); });
    auto* renew = new QPushButton(QStringLiteral("New"));
    renew->setObjectName("newHarborPasswordBtn");
    renew->setToolTip(QStringLiteral("Make a new password: live sources that send the old one are refused"));
    // A new password needs a profile to be stored in; without one the button stays off.
    renew->setEnabled(hasProfile);
    auto* note = makeLabel(QString(), {.italic = true, .wrapped = true});
    note->setObjectName("harborPasswordNote");
    note->hide();
    // The three widgets are captured as plain pointers; they go into the same layout as the
    // button, so they belong to the same tab.
    QObject::connect(renew, &QPushButton::clicked, renew, [&cfg, shown, copy, note] {
        const std::string fresh = config::NewHarborPassword();
        // The active profile is looked up by name at each click, because it may have changed since
        // the tab was built. The lambda's result says whether a profile took the password.
        const bool made = cfg.modify([&](config::Config& c) {
            for (auto& p : c.Profiles)
                if (p.Name == c.ActiveProfile) {
                    p.HarborPassword = fresh;
                    return true;
                }
            return false;
        });
        // With no matching profile nothing was stored, so the field keeps the old password and the
        // note stays hidden; showing the new one would offer a password no profile has.
        if (!made)
            return;
        shown->setText(qs(fresh));
        shown->setCursorPosition(0); // its start in view, as when the tab opened
        // Copy may have been off because the profile had no password until now.
        copy->setEnabled(true);
        note->setText(QStringLiteral("A new password: it takes effect when you save the settings (a running "
                                     "engine restarts). Copy it to every encoder that sends live."));
        note->show();
    });
    auto* row = new QHBoxLayout;
    // The stretch of 1 gives the field all the spare width, leaving the buttons at their own size.
    row->addWidget(shown, 1);
    row->addWidget(copy);
    row->addWidget(renew);

    auto* fields = new QVBoxLayout;
    fields->addWidget(remote);
    QFormLayout* pass = form();
    pass->addRow(QStringLiteral("Password"), row);
    fields->addLayout(pass);
    fields->addWidget(note);
    return fields;
}

} // namespace

// Builds the sections from top to bottom, each edited by a helper above that writes on every
// change. Both arguments are held by reference in those handlers and have to outlive the returned
// widget, which has no parent yet, so the caller has to place it or delete it. The loudness target
// goes to audio, everything else to cfg.
QWidget* createAdvancedTab(config::SharedConfig& cfg, config::AudioSettings& audio)
{
    QBoxLayout* content = vbox(true);
    content->addWidget(makeLabel(QStringLiteral("Liquidsoap"), {.bold = true}));
    content->addWidget(fieldEntry(cfg, &config::Config::LiquidsoapBinary, QStringLiteral("liquidsoap (auto-detect)"),
                                  "liquidsoapBinaryEntry"));
    content->addWidget(
        makeLabel(QStringLiteral("Leave empty for auto-detect, or set full path"), {.italic = true, .wrapped = true}));
    content->addWidget(makeLabel(QStringLiteral("Common: ~/.opam/5.0.0/bin/liquidsoap, /opt/homebrew/bin/liquidsoap"),
                                 {.italic = true, .wrapped = true}));
    content->addWidget(makeSeparator());
    content->addWidget(makeLabel(QStringLiteral("Dead Air"), {.bold = true}));
    content->addLayout(deadAirFields(cfg));
    content->addWidget(makeLabel(QStringLiteral("A silent track is skipped; a silent live source hands back to automation"),
                                 {.italic = true, .wrapped = true}));
    content->addWidget(makeSeparator());
    content->addWidget(makeLabel(QStringLiteral("Live Input"), {.bold = true}));
    content->addLayout(liveInputFields(cfg));
    content->addWidget(makeLabel(QStringLiteral("Off: only this computer's own live session reaches the engine. "
                                                "Saved changes restart a running engine"),
                                 {.italic = true, .wrapped = true}));
    content->addWidget(makeSeparator());
    content->addWidget(makeLabel(QStringLiteral("Loudness"), {.bold = true}));
    QFormLayout* loudness = form();
    loudness->addRow(QStringLiteral("Target"), loudnessChoice(audio));
    content->addLayout(loudness);
    content->addWidget(makeLabel(QStringLiteral("Plays every track at the same loudness; measured once per track"),
                                 {.italic = true, .wrapped = true}));
    content->addWidget(makeSeparator());
    content->addWidget(makeLabel(QStringLiteral("Downloads"), {.bold = true}));
    content->addLayout(downloadFields(cfg));
    content->addWidget(makeLabel(QStringLiteral("How the media library is fetched; a limit leaves room on a shared line"),
                                 {.italic = true, .wrapped = true}));
    content->addWidget(makeSeparator());
    content->addWidget(makeLabel(QStringLiteral("File Locations"), {.bold = true}));
    QFormLayout* folders = form();
    folders->addRow(QStringLiteral("Logs"), fieldEntry(cfg, &config::Config::LogDir, QString(), "logDirEntry"));
    folders->addRow(QStringLiteral("Media Cache"),
                    fieldEntry(cfg, &config::Config::MediaCacheDir, QString(), "mediaCacheDirEntry"));
    content->addLayout(folders);
    content->addWidget(makeLabel(QString()));
    content->addWidget(makeLabel(QStringLiteral("⚠️ Requires agent restart"), {.italic = true}));
    // Takes up the spare height at the bottom, so the sections stay together at the top of a tall
    // window.
    content->addStretch();
    // More than the window's height holds: the tab scrolls rather than the window growing.
    auto* scroll = new QScrollArea;
    scroll->setWidget(container(content));
    // Lets the content follow the width of the view, so the wrapped notes break to fit. With the
    // horizontal bar switched off below, content of a fixed width could be cut off with no way to
    // reach it.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return scroll;
}

} // namespace orvek::gui
