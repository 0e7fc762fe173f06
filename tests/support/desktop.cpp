/*
 * Builds the environment and spawn options for running the desktop program on a given X display
 * and home folder, and joins the logs found under that home.
 */
#include "support/desktop.h"

#include <filesystem>

#include "common/files.h"

namespace orvek::test {

std::vector<std::pair<std::string, std::string>> desktopEnv(const std::string& display, const std::string& home)
{
    return {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}, {"HOME", home}};
}

SpawnOptions desktopSpawnOptions(const std::string& display, const std::string& home)
{
    SpawnOptions o;
    o.stdoutMode = SpawnOptions::Stream::Null;
    o.stderrMode = SpawnOptions::Stream::Null;
    o.killOnDestroy = true;
    o.extraEnv = desktopEnv(display, home);
    return o;
}

std::string desktopLogs(const std::string& home)
{
    const std::string folder = home + "/" + std::string(files::kDataDirName) + "/logs";
    std::string text;
    std::error_code ec; // no folder yet while the program starts
    // With ec passed, a missing folder gives an end iterator instead of an exception; files come
    // in unspecified order, and one without a readable result adds nothing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        text += files::readFile(entry.path().string()).value_or("");
    return text;
}

} // namespace orvek::test
