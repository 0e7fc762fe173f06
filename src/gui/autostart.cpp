/*
 * Manages the desktop entry that launches the application hidden at login. The entry's path is
 * worked out afresh from the environment on each call, and the file itself is the only state:
 * enabling writes it, disabling deletes it, and the query reads it back.
 */
#include "gui/autostart.h"

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

#include "common/files.h"
#include "gui/desktop_app.h"

namespace orvek::gui {
namespace {

// An argument of an Exec line: quoted when it needs to be, with the characters that are special
// inside quotes escaped (the desktop entry rules).
std::string execArgument(const std::string& arg)
{
    // Plain arguments pass unchanged. An empty one still gets quotes, as it would otherwise vanish
    // from the line. For example, /opt/my app becomes "/opt/my app" with its quotes, and a%b
    // becomes "a%%b".
    if (!arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos)
        return arg;
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += "\\\\"; // one backslash for the quoting, doubled for the string value
        if (c == '%')
            quoted += '%'; // a field code otherwise
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

std::string autostartEntryPath()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative value is ignored, as the XDG rules ask, and the home folder is used instead.
    if (xdg && xdg[0] == '/')
        base = xdg;
    else if (auto home = files::homeDir())
        base = files::joinPath({*home, ".config"});
    else
        return "";
    return files::joinPath({base, "autostart", std::string(kApplicationID) + ".desktop"});
}

bool autostartEnabled()
{
    const std::string path = autostartEntryPath();
    auto text = path.empty() ? Result<std::string>(std::unexpected(Error("no path"))) : files::readFile(path);
    // The leading newline ties each match to the start of a line. A missing or unreadable file
    // counts as off.
    return text && text->find("\nHidden=true") == std::string::npos &&
           text->find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

std::string autostartEntry(const std::string& executable)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=OrvekStreamer\n"
           "Comment=Keeps the station on air\n"
           "Exec=" + execArgument(executable) + " -hidden\n"
           "Icon=" + std::string(kApplicationID) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Status setAutostart(bool enabled, const std::string& executable)
{
    const std::string path = autostartEntryPath();
    if (path.empty())
        return fail("no folder for the autostart entry: neither XDG_CONFIG_HOME nor the home folder is known");
    if (!enabled) {
        // An entry that is already gone counts as removed, so switching off twice succeeds.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(files::systemError("remove", path, errno));
        return ok();
    }
    // The autostart folder may not exist yet, and the write needs it.
    if (auto made = files::makeDirs(files::parentDir(path), 0755); !made)
        return made;
    return files::writeFileAtomic(path, autostartEntry(executable), 0644);
}

} // namespace orvek::gui
