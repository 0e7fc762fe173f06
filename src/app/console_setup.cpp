#include "app/console_setup.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "common/files.h"

namespace orvek::app {
namespace {

// One answer is the first word of one line; the rest of the line is dropped so that it
// cannot spill into the next question. End of input leaves the answer empty.
std::string readWord(std::istream& in)
{
    std::string line;
    if (!std::getline(in, line))
        return {};
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return {};
    size_t end = line.find_first_of(" \t", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace

Result<config::Config> runSetupCLI(std::istream& in, std::ostream& out, const EchoControl& echo)
{
    config::Config cfg = config::DefaultConfig();
    out << "OrvekStreamer Setup\n" << std::string(18, '=') << '\n';

    auto ask = [&](const char* prompt) {
        out << prompt << std::flush;
        return readWord(in);
    };
    config::ConnectionProfile profile;
    profile.APIEndpoint = ask("API Endpoint: ");
    profile.StationID = ask("Station ID: ");
    profile.APIKey = ask("API Key: ");
    bool echoOff = echo.disable && echo.disable();
    profile.APISecret = ask("API Secret: ");
    // The terminal still echoes the Enter (ECHONL), so nothing is added to the output here.
    if (echoOff && echo.restore)
        echo.restore();

    if (const auto* active = cfg.GetActiveProfile()) {
        profile.Name = active->Name;
        (void)cfg.UpdateProfile(active->Name, profile);
    } else {
        profile.Name = std::string(config::kDefaultProfileName);
        (void)cfg.AddProfile(profile);
        (void)cfg.SetActiveProfile(profile.Name);
    }

    std::string path = config::GetDefaultConfigPath();
    if (auto r = files::makeDirs(files::parentDir(path), 0755); !r)
        return wrap("failed to create config directory", r.error());
    if (auto r = config::SaveConfig(cfg, path); !r)
        return wrap("failed to save config", r.error());
    return cfg;
}

Result<config::Config> runSetupCLI()
{
    termios saved{};
    EchoControl echo;
    echo.disable = [&saved] {
        if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0)
            return false;
        termios quiet = saved;
        // The typed secret stays hidden; the Enter that ends it is still echoed.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        return ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    };
    echo.restore = [&saved] { ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved); };
    return runSetupCLI(std::cin, std::cout, echo);
}

} // namespace orvek::app
