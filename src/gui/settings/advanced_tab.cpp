// The Advanced tab: the engine program and the log and media cache folders.
#include <string>

#include <QBoxLayout>
#include <QFormLayout>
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
    entry->setText(qs(cfg.read([&](const config::Config& c) { return c.*field; })));
    QObject::connect(entry, &QLineEdit::textChanged, entry, [&cfg, field](const QString& text) {
        std::string value = text.toStdString();
        cfg.modify([&](config::Config& c) { c.*field = std::move(value); });
    });
    return entry;
}

} // namespace

QWidget* createAdvancedTab(config::SharedConfig& cfg)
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
    content->addWidget(makeLabel(QStringLiteral("File Locations"), {.bold = true}));
    QFormLayout* folders = form();
    folders->addRow(QStringLiteral("Logs"), fieldEntry(cfg, &config::Config::LogDir, QString(), "logDirEntry"));
    folders->addRow(QStringLiteral("Media Cache"),
                    fieldEntry(cfg, &config::Config::MediaCacheDir, QString(), "mediaCacheDirEntry"));
    content->addLayout(folders);
    content->addWidget(makeLabel(QString()));
    content->addWidget(makeLabel(QStringLiteral("⚠️ Requires agent restart"), {.italic = true}));
    content->addStretch();
    return container(content);
}

} // namespace orvek::gui
