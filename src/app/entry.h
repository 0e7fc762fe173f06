// The process entry's logic: flags, run modes and logging set-up, with the desktop entry
// points passed in so every branch can run without a window.
#pragma once

#include <cstdio>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace orvek::app {

// The version line of -version; the number is kVersion.
inline constexpr std::string_view kVersionLine = "OrvekStreamer Agent v1.0.0";

inline constexpr std::string_view kNoDesktop = "desktop interface not available in this build";

// An entry point left empty is not in this build (the headless one has no desktop interface).
struct EntryPoints {
    // Runs the desktop application (hidden in the tray when asked); returns the exit status
    // once it quits.
    std::function<int(config::Config, bool hidden)> runGUI;
    // The setup window; an error when it was closed without completing.
    std::function<Result<config::Config>()> setupWizardGUI;
    // The console setup.
    std::function<Result<config::Config>()> runSetupCLI;
    // Asks the desktop application already running on this data folder to show its window;
    // true when it answered. Optional.
    std::function<bool(const std::string& dataDir)> showRunningDesktop;
};

struct Flags {
    bool cli = false;
    std::string config;
    bool setup = false;
    bool version = false;
    bool hidden = false;
    bool status = false;
};

struct ParseOutcome {
    enum class Kind { Ok, Help, Error } kind = Kind::Ok;
    Flags flags;
    std::string error; // for Kind::Error, e.g. "flag provided but not defined: -x"
};

// Flag rules: one or two dashes, "-config=x" or "-config x", a bare boolean means true,
// parsing stops at the first non-flag argument (or after "--").
ParseOutcome parseFlags(const std::vector<std::string>& args);
std::string usage(const std::string& program);

// Makes the process fit for its log lines, before anything is opened: each of descriptors 0-2
// that is closed is opened on /dev/null (else the log file would become standard output and
// get every line twice), and a standard output whose reader went away ends writes with an
// error instead of the process.
void prepareStandardStreams();

// Opens the day's log file and points the logger at stdout + file; nullptr when the folder or
// the file cannot be made (logging then stays on stderr).
std::FILE* setupLogging();

// -status: asks the agent of this data folder (its status port from the config at configPath,
// or the default one) and prints its state; 0 on air, 1 not, 2 none running. Writes no log.
int printStatus(const std::string& configPath, std::ostream& out, std::ostream& err);

// The console run mode (see headless.h); returns the exit status.
int runCLI(const config::Config& config);

// main: returns the process's exit status (0, 1 or 2).
int run(const std::vector<std::string>& argv, const EntryPoints& entry, std::ostream& out, std::ostream& err);

} // namespace orvek::app
