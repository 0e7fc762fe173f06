/*
 * Gives the desktop code its default recording folder, URL parsing, a display check and the
 * arguments for Qt's application object, all without shared mutable state except those static
 * arguments.
 */
#include "gui/desktop_env.h"

#include <cstdlib>

#include <QDir>
#include <QStandardPaths>
#include <QString>

namespace orvek::gui {

std::string defaultRecordingFolder()
{
    QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (music.isEmpty())
        music = QDir::homePath() + QStringLiteral("/Music");
    return (music + QStringLiteral("/OrvekStreamer")).toStdString();
}


Result<QUrl> parseURL(std::string_view text)
{
    // The length is passed because a string_view need not end in a null. Empty text gives an
    // invalid QUrl and so an error.
    QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::TolerantMode);
    if (!url.isValid())
        return fail("invalid URL: {}", url.errorString().toStdString());
    return url;
}

bool haveDisplay()
{
#if defined(__linux__)
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        // A variable set to nothing counts as unset.
        return v && *v;
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
#else
    return true;
#endif
}

int& appArgc()
{
    static int argc = 1;
    return argc;
}

char** appArgv()
{
    static char name[] = "orvek-streamer";
    static char* argv[] = {name, nullptr};
    return argv;
}

} // namespace orvek::gui
