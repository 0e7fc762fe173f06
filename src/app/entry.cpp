/*
 * Parses the command line and drives one run of the program from its arguments to its exit status.
 * run first answers help, flag errors, the version and the status query, which open no log. Then
 * it opens the day's log and either does the setup and ends, or loads the config, takes the lock
 * on the data folder and hands over to the headless or the desktop agent. The desktop parts come
 * in through EntryPoints and may be empty, which means there is no desktop. prepareStandardStreams
 * is for the caller, before other files are opened.
 */
#include "app/entry.h"
#include "app/instance_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ostream>

#include "common/files.h"
#include "app/headless.h"
#include "app/log_retention.h"
#include "common/logger.h"
#include "common/timefmt.h"
#include "config/data_layout.h"
#include "monitor/status_query.h"

namespace orvek::app {
namespace {

enum class FlagKind { Bool, Text };

struct FlagSpec {
    // Without dashes; parseFlags accepts one or two in front of it.
    std::string_view name;
    FlagKind kind;
    std::string_view help;
};

// Sorted by name: the usage lists them in this order.
constexpr FlagSpec kFlags[] = {
    {"cli", FlagKind::Bool, "Run in CLI mode (default is GUI)"},
    {"config", FlagKind::Text, "Path to config file"},
    {"setup", FlagKind::Bool, "Run setup wizard"},
    {"version", FlagKind::Bool, "Show version"},
    {"hidden", FlagKind::Bool, "Start hidden in the system tray (as when started at login)"},
    {"status", FlagKind::Bool, "Print the state of the agent running for this data folder (exit 0 on air, 1 not, 2 none running)"},
};

// Only these exact spellings count: "yes" or "tRUE" gives nullopt, which parseFlags reports as an
// error and does not take for false.
std::optional<bool> parseBool(std::string_view v)
{
    for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
        if (v == t)
            return true;
    for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
        if (v == f)
            return false;
    return std::nullopt;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

} // namespace

// Reads flags from left to right, a later one overriding an earlier one, and stops at the first
// argument that is not a flag: {"-cli", "x", "-setup"} sets cli only, without an error. A lone "-"
// stops it too.
ParseOutcome parseFlags(const std::vector<std::string>& args)
{
    ParseOutcome out;
    auto error = [&](std::string message) {
        out.kind = ParseOutcome::Kind::Error;
        out.error = std::move(message);
        return out;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-')
            break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) // "--" ends the flags
                break;
        }
        std::string_view name = arg.substr(dashes);
        // Catches a third dash and a missing name, such as "---cli" or "-=1", before the name is
        // looked up.
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return error(fmt::format("bad flag syntax: {}", arg));
        std::optional<std::string_view> value;
        // Only the first '=' splits, so "-config=/a=b" gives the path "/a=b". An empty value after
        // '=' is still a value, distinct from none.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const FlagSpec* known = nullptr;
        for (const auto& f : kFlags)
            if (f.name == name)
                known = &f;
        // Help is looked for only among names the table lacks, and it ends the parse at once: a
        // bad flag after it is not reported, one before it is.
        if (!known) {
            if (name == "help" || name == "h") {
                out.kind = ParseOutcome::Kind::Help;
                return out;
            }
            return error(fmt::format("flag provided but not defined: -{}", name));
        }
        // A Bool flag takes a value only after '=': "-cli false" turns cli on, and "false" then
        // ends the flags. A new Bool flag needs its own branch in the chain below, as a name not
        // matched there sets version.
        if (known->kind == FlagKind::Bool) {
            bool b = true;
            if (value) {
                auto parsed = parseBool(*value);
                if (!parsed)
                    return error(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
                b = *parsed;
            }
            (name == "cli"     ? out.flags.cli
             : name == "setup" ? out.flags.setup
             : name == "hidden" ? out.flags.hidden
             : name == "status" ? out.flags.status
                               : out.flags.version) = b;
        } else {
            if (!value) {
                if (i + 1 >= args.size())
                    return error(fmt::format("flag needs an argument: -{}", name));
                // The next argument is taken whatever it looks like, so "-config -cli" reads the
                // path "-cli" and leaves cli off. The increment keeps the loop from parsing it
                // again.
                value = args[++i];
            }
            out.flags.config = std::string(*value);
        }
    }
    return out;
}

std::string usage(const std::string& program)
{
    std::string text = fmt::format("Usage of {}:\n", program);
    for (const auto& f : kFlags)
        text += fmt::format("  -{}{}\n    \t{}\n", f.name, f.kind == FlagKind::Text ? " string" : "", f.help);
    return text;
}

// Fills whichever of descriptors 0 to 2 are closed. Otherwise the next file or socket opened would
// get such a number, and anything printed to standard output or error would land in it.
void prepareStandardStreams()
{
    // Going upwards matters: once the lower descriptors are filled, the lowest free one is fd
    // itself.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open gives the lowest free descriptor: this one.
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            ::close(opened);
    }
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

// Returns the open file, which the caller must close after detaching the logger, or null when the
// folder or file could not be opened; the run then goes on without a log file.
std::FILE* setupLogging()
{
    std::string dir = config::DataLayout().agentLogDir();
    if (auto r = files::makeDirs(dir, 0755); !r) {
        ORVEK_LOG("Warning: Could not create log directory: {}", r.error());
        return nullptr;
    }
    auto now = std::chrono::system_clock::now();
    std::string path = files::joinPath({dir, fmt::format("orvek-streamer-{}.log", time::formatDate(now))});
    // O_APPEND puts each write at the end, so several runs on one day add to the same file, and
    // O_CLOEXEC keeps child programs from inheriting it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "a+") : nullptr;
    if (!file) {
        // Kept before close, which may change errno.
        int err = errno;
        if (fd >= 0)
            ::close(fd);
        ORVEK_LOG("Warning: Could not open log file: {}", files::systemError("open", path, err));
        return nullptr;
    }
    log::setFileOutput(file);
    const std::string rule(40, '=');
    ORVEK_LOG("{}", rule);
    ORVEK_LOG("OrvekStreamer starting at {}", time::formatRfc3339(now));
    ORVEK_LOG("Log file: {}", path);
    ORVEK_LOG("{}", rule);
    return file;
}

int runCLI(const config::Config& config) { return runHeadless(config); }

int printStatus(const std::string& configPath, std::ostream& out, std::ostream& err)
{
    const std::string path = configPath.empty() ? config::GetDefaultConfigPath() : configPath;
    auto cfg = config::LoadConfig(path);
    if (!cfg) {
        err << fmt::format("Failed to load config: {}\n", cfg.error()) << std::flush;
        // The port to ask comes from the config, so without one there is nothing to query.
        return 2;
    }
    const std::string folder = config::DataLayout().dataDir();
    return monitor::printStatus(cfg->StatusPort, folder, [&] { return InstanceLock::holder(folder); }, out, err);
}

int run(const std::vector<std::string>& argv, const EntryPoints& entry, std::ostream& out, std::ostream& err)
{
    std::FILE* logFile = nullptr;
    auto closeLog = [&] {
        if (logFile) {
            // The logger has to let go of the file before it is closed, or the next line would be
            // written to a closed FILE. With logFile null a second call does nothing.
            log::reset();
            std::fclose(logFile);
            logFile = nullptr;
        }
    };
    // A fatal line ends the run with status 1; nothing after it runs.
    auto fatal = [&](std::string line) {
        // Logged before closeLog, so that the reason still reaches the file. It only returns the
        // status; the caller has to return it.
        ORVEK_LOG("{}", line);
        closeLog();
        return 1;
    };

    std::string program = argv.empty() ? "orvek-streamer" : argv[0];
    // An empty argv gives an empty range, since argv.begin() + 1 would then lie past the end.
    std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
    // Asking (help, a flag error, the version) runs nothing and writes nothing to the day's log:
    // a monitor that asks every minute must not fill it.
    ParseOutcome parsed = parseFlags(args);
    if (parsed.kind == ParseOutcome::Kind::Help) {
        err << usage(program) << std::flush;
        return 0;
    }
    if (parsed.kind == ParseOutcome::Kind::Error) {
        err << parsed.error << '\n' << usage(program) << std::flush;
        return 2;
    }
    const Flags& flags = parsed.flags;
    if (flags.version) {
        out << kVersionLine << '\n' << std::flush;
        return 0;
    }
    if (flags.status)
        return printStatus(flags.config, out, err);

    logFile = setupLogging();
    ORVEK_LOG("Flags parsed: cli={}, config={}, setup={}, version={}", boolText(flags.cli), flags.config,
              boolText(flags.setup), boolText(flags.version));
    ORVEK_LOG("Running in GUI mode: {}", boolText(!flags.cli));
    if (flags.setup) {
        if (!flags.cli && !entry.setupWizardGUI)
            return fatal(fmt::format("Setup failed: {}", kNoDesktop));
        // Setup ends the run here, before the instance lock, so it also works while an agent is
        // running.
        auto result = flags.cli ? entry.runSetupCLI() : entry.setupWizardGUI();
        if (!result)
            return fatal(fmt::format("Setup failed: {}", result.error()));
        ORVEK_LOG("✓ Setup complete");
        closeLog();
        return 0;
    }

    // Tested before the config is read or the lock taken, so a build without a desktop fails early
    // with the hint to use -cli.
    if (!flags.cli && !entry.runGUI)
        return fatal(std::string(kNoDesktop) + ": run with -cli");

    config::Config cfg;
    const std::string configPath = flags.config.empty() ? config::GetDefaultConfigPath() : flags.config;
    if (!flags.config.empty()) {
        auto loaded = config::LoadConfig(flags.config);
        if (!loaded)
            return fatal(fmt::format("Failed to load config: {}", loaded.error()));
        cfg = std::move(*loaded);
    } else {
        std::string path = config::GetDefaultConfigPath();
        auto loaded = config::LoadConfig(path);
        if (!loaded) {
            ORVEK_LOG("No config found at {}. Run with --setup to configure", path);
            closeLog();
            return 1;
        }
        cfg = std::move(*loaded);
    }

    // One agent per data folder: a second one would end the first one's engine as a stale
    // holder of the harbor port, and both would write the same playlist and media folder.
    const std::string folder = config::DataLayout().dataDir();
    // Held in this local until run returns, so the folder stays locked for as long as the agent
    // below works.
    auto lock = InstanceLock::acquire(folder);
    if (!lock && lock.error().busy) {
        // A desktop start that finds the folder taken counts as a success if the running window
        // can be shown; a -cli start, or a window that cannot be reached, ends with status 1.
        if (!flags.cli && entry.showRunningDesktop && entry.showRunningDesktop(folder)) {
            ORVEK_LOG("OrvekStreamer is already running (pid {}): its window was brought to the front",
                      lock.error().holder);
            closeLog();
            return 0;
        }
        return fatal(lock.error().error.message());
    }
    // Any failure other than a busy lock is only logged: the agent runs unguarded rather than not
    // at all.
    if (!lock)
        ORVEK_LOG("Warning: Cannot guard against a second agent: {}", lock.error().error);

    // The engine's live input has a password of its own, kept in the file with the profile (a
    // run without a file writes none: the agent's start gives one for the run).
    if (files::exists(configPath) && config::EnsureHarborPasswords(cfg)) {
        if (auto saved = config::SaveConfig(cfg, configPath); saved)
            ORVEK_LOG("✓ Gave the live input a password of its own (kept in {})", configPath);
        else
            ORVEK_LOG("Warning: Could not keep the live input password: {}", saved.error());
    }

    // A local of run, so it lives through the whole agent run and is destroyed before the lock is
    // released.
    LogRetention retention(config::DataLayout().agentLogDir(), cfg.LogRetentionDays);
    int status = 0;
    if (flags.cli)
        status = runCLI(cfg);
    else
        status = entry.runGUI(std::move(cfg), flags.hidden);
    // cfg may have been moved from by now; only the status is still used.
    closeLog();
    return status;
}

} // namespace orvek::app
