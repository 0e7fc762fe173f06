/*
 * Checks the program's entry logic: reading flags, choosing between desktop, console and setup,
 * keeping a single agent per data folder, and writing the day's log. The in-process tests call
 * run() with entry points that only record their calls, so no window opens. The lock tests take
 * and probe the lock directly, against this process and a shell that acts as another agent. The
 * last group starts the built executable in a temporary home and compares its exit status, output
 * streams and log file. Configs that are broken or point at a closed port make console runs end by
 * themselves.
 */
#include "app/entry.h"
#include "app/instance_lock.h"

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/child_process.h"
#include "common/files.h"
#include "common/logger.h"
#include "support/logs.h"
#include "support/no_passwd.h"
#include "support/poll.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace orvek::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::TempDir;

TEST(FlagsTest, ParsingRules)
{
    using Kind = ParseOutcome::Kind;
    struct Case {
        std::vector<std::string> args;
        Kind kind;
        Flags flags;
        std::string error;
    };
    // "-config" takes the next argument whatever it looks like, so "-config -cli" names a file
    // "-cli" and leaves cli off. Parsing stops at the first argument that is no flag: after "run",
    // "--" or a lone "-", a following "-version" has no effect. One or two dashes mean the same,
    // and three are a syntax error. A switch takes a value only after "=", as in "-cli=false".
    const Case cases[] = {
        {{}, Kind::Ok, {}, ""},
        {{"-cli"}, Kind::Ok, {.cli = true}, ""},
        {{"--cli", "--setup"}, Kind::Ok, {.cli = true, .setup = true}, ""},
        {{"-cli=false", "-version=1"}, Kind::Ok, {.cli = false, .version = true}, ""},
        {{"-config=/a b"}, Kind::Ok, {.config = "/a b"}, ""},
        {{"--config", "x.json", "-setup"}, Kind::Ok, {.config = "x.json", .setup = true}, ""},
        {{"-config", "-cli"}, Kind::Ok, {.config = "-cli"}, ""},
        {{"-cli", "run", "-version"}, Kind::Ok, {.cli = true}, ""},
        {{"-cli", "--", "-version"}, Kind::Ok, {.cli = true}, ""},
        {{"-", "-version"}, Kind::Ok, {}, ""},
        {{"-h"}, Kind::Help, {}, ""},
        {{"--help"}, Kind::Help, {}, ""},
        {{"-cli", "-help"}, Kind::Help, {}, ""},
        {{"-verbose"}, Kind::Error, {}, "flag provided but not defined: -verbose"},
        {{"-cli=maybe"}, Kind::Error, {}, "invalid boolean value \"maybe\" for -cli: parse error"},
        {{"-config"}, Kind::Error, {}, "flag needs an argument: -config"},
        {{"---cli"}, Kind::Error, {}, "bad flag syntax: ---cli"},
        {{"-=x"}, Kind::Error, {}, "bad flag syntax: -=x"},
    };
    for (const auto& c : cases) {
        ParseOutcome o = parseFlags(c.args);
        std::string where = ::testing::PrintToString(c.args);
        ASSERT_EQ(o.kind, c.kind) << where;
        EXPECT_EQ(o.error, c.error) << where;
        // Flag values are compared only for a successful parse; for help and errors the kind and
        // message are what count.
        if (c.kind == Kind::Ok) {
            EXPECT_EQ(o.flags.cli, c.flags.cli) << where;
            EXPECT_EQ(o.flags.config, c.flags.config) << where;
            EXPECT_EQ(o.flags.setup, c.flags.setup) << where;
            EXPECT_EQ(o.flags.version, c.flags.version) << where;
        }
    }
}

TEST(FlagsTest, UsageListsEveryFlagWithItsHelp)
{
    // The whole text is compared, so adding a flag or rewording its help means changing this
    // string too.
    EXPECT_EQ(usage("orvek-streamer"), "Usage of orvek-streamer:\n"
                                       "  -cli\n    \tRun in CLI mode (default is GUI)\n"
                                       "  -config string\n    \tPath to config file\n"
                                       "  -setup\n    \tRun setup wizard\n"
                                       "  -version\n    \tShow version\n"
                                       "  -hidden\n    \tStart hidden in the system tray (as when started at login)\n"
                                       "  -status\n    \tPrint the state of the agent running for this data folder "
                                       "(exit 0 on air, 1 not, 2 none running)\n");
}

// A config.json whose back end is a closed loopback port: the console run fails its start at
// once, without leaving the machine.
void writeUnreachableConfig(const std::string& path)
{
    config::Config c = config::DefaultConfig();
    c.Profiles[0].APIEndpoint = fmt::format("http://127.0.0.1:{}", test::freePort());
    // The folders of the home the program runs with, not of this process's home.
    c.MediaCacheDir.clear();
    c.LogDir.clear();
    // Cutting at the last slash gives the folder: "/h/.orvek-streamer/config.json" becomes
    // "/h/.orvek-streamer".
    ASSERT_TRUE(files::makeDirs(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(config::SaveConfig(c, path));
}

// Runs main's logic in process with recording entry points.
struct Harness {
    // Declared first so that it exists when HOME is pointed at it, and destroyed after HOME has
    // been restored.
    TempDir home;
    test::ScopedEnv homeEnv{"HOME", home.path()};
    std::vector<std::string> calls;
    std::optional<config::Config> guiConfig;
    // Both setup entry points return this, so a test can make either setup fail by assigning an
    // error.
    Result<config::Config> setupResult = config::DefaultConfig();
    std::ostringstream out, err;

    // A destructor body runs before the members are destroyed, so the logger is reset while the
    // temporary home still exists.
    ~Harness() { log::reset(); }

    // Puts the program name in front of the arguments and hands run() the recording entry points.
    // An empty showRunning means that no running desktop can be asked to show itself.
    int runWith(std::vector<std::string> args, std::function<bool(const std::string&)> showRunning = {})
    {
        EntryPoints entry;
        entry.showRunningDesktop = std::move(showRunning);
        entry.runGUI = [this](config::Config c, bool hidden) {
            calls.push_back(hidden ? "RunGUI hidden" : "RunGUI");
            // Stays empty unless the desktop was started, so tests can use it to tell whether that
            // happened.
            guiConfig = std::move(c);
            return 0;
        };
        entry.setupWizardGUI = [this] {
            calls.push_back("SetupWizardGUI");
            return setupResult;
        };
        entry.runSetupCLI = [this] {
            calls.push_back("runSetupCLI");
            return setupResult;
        };
        args.insert(args.begin(), "orvek-streamer");
        return run(args, entry, out, err);
    }
    std::string configPath() const { return home.path() + "/.orvek-streamer/config.json"; }
};

// Gives single-run tests the harness as their fixture; the table test below builds a new harness
// for each row instead.
class RunTest : public ::testing::Test, public Harness {};

TEST_F(RunTest, EveryBranchAndItsStatus)
{
    // "{home}" in arguments and log lines stands for the row's temporary folder, whose path is
    // known only once its harness exists.
    struct Case {
        std::vector<std::string> args;
        std::function<void(Harness&)> prepare;
        int status;
        std::vector<std::string> calls;
        std::string logLine; // a line the run must log ("" for none)
    };
    auto brokenDefault = [](Harness& t) {
        ASSERT_TRUE(files::makeDirs(t.home.path() + "/.orvek-streamer"));
        test::writeFile(t.configPath(), "{broken");
    };
    auto failingSetup = [](Harness& t) { t.setupResult = fail("window closed"); };
    auto unreachable = [](Harness& t) { writeUnreachableConfig(t.configPath()); };
    // "-version" wins over every other flag, even a config path that can't be used. The same
    // broken file gives two different messages: at the default path the advice is to run setup,
    // while a file named with -config gets the parse error. A named file that doesn't exist is no
    // error and starts the desktop.
    const Case cases[] = {
        {{"-version", "-setup", "-cli", "-config=/nope"}, nullptr, 0, {}, ""},
        {{"-setup", "-cli"}, nullptr, 0, {"runSetupCLI"}, "✓ Setup complete"},
        {{"-setup"}, nullptr, 0, {"SetupWizardGUI"}, "Running in GUI mode: true"},
        {{"-setup"}, failingSetup, 1, {"SetupWizardGUI"}, "Setup failed: window closed"},
        {{"-cli"}, unreachable, 1, {}, "❌ Failed to start agent: authentication failed: failed to send auth request: "},
        {{}, nullptr, 0, {"RunGUI"}, "Flags parsed: cli=false, config=, setup=false, version=false"},
        {{"-hidden"}, nullptr, 0, {"RunGUI hidden"}, ""},
        {{"-config", "/does/not/exist.json"}, nullptr, 0, {"RunGUI"}, ""},
        {{}, brokenDefault, 1, {}, "No config found at {home}/.orvek-streamer/config.json. Run with --setup to configure"},
        {{"-config={home}/.orvek-streamer/config.json"}, brokenDefault, 1, {}, "Failed to load config: failed to parse config file: "},
        {{"-nope"}, nullptr, 2, {}, ""},
        {{"-h"}, nullptr, 0, {}, ""},
    };
    for (const auto& c : cases) {
        // A new home and an empty call list for each row keep a broken config or recorded call
        // from reaching the next.
        Harness t;
        if (c.prepare)
            c.prepare(t);
        auto subst = [&](std::string s) {
            if (auto p = s.find("{home}"); p != std::string::npos)
                s.replace(p, 6, t.home.path());
            return s;
        };
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(subst(a));
        // Capturing starts after the preparation, so only lines from the run itself are collected.
        log::Capture capture;
        std::string where = ::testing::PrintToString(c.args);
        EXPECT_EQ(t.runWith(args), c.status) << where;
        EXPECT_EQ(t.calls, c.calls) << where;
        if (!c.logLine.empty()) {
            EXPECT_TRUE(capture.contains(subst(c.logLine))) << where << "\n" << capture.text();
        }
        // Asking runs nothing and logs nothing.
        if (c.status == 2 || c.args == std::vector<std::string>{"-h"} || (c.args.size() && c.args[0] == "-version")) {
            EXPECT_TRUE(capture.lines().empty()) << where << "\n" << capture.text();
        }
        // Only the version goes to standard output; "-h" leaves it empty because usage is written
        // to the error stream.
        EXPECT_EQ(t.out.str(), c.args.size() && c.args[0] == "-version" ? "OrvekStreamer Agent v1.0.0\n" : "") << where;
    }
}

// A build without the desktop interface leaves its entry points empty: asking for the window
// or the setup window says so, and the console modes still work.
TEST_F(RunTest, ABuildWithoutTheDesktop)
{
    EntryPoints entry;
    entry.runSetupCLI = [this] {
        calls.push_back("runSetupCLI");
        return setupResult;
    };
    log::Capture capture;
    EXPECT_EQ(run({"orvek-streamer"}, entry, out, err), 1);
    EXPECT_TRUE(capture.contains("desktop interface not available in this build: run with -cli"));
    EXPECT_EQ(run({"orvek-streamer", "-setup"}, entry, out, err), 1);
    EXPECT_TRUE(capture.contains("Setup failed: desktop interface not available in this build"));
    EXPECT_EQ(run({"orvek-streamer", "-setup", "-cli"}, entry, out, err), 0);
    EXPECT_EQ(calls, std::vector<std::string>{"runSetupCLI"});
}

TEST(InstanceLockTest, OneHolderPerFolderAndNoneAfterItDies)
{
    TempDir dir;
    // The folder doesn't exist yet, so the first acquire has to create it.
    const std::string folder = dir.path() + "/data";
    {
        auto first = InstanceLock::acquire(folder);
        ASSERT_TRUE(first) << first.error().error.message();
        // A second attempt is refused even inside the same process, and it names this process as
        // the holder.
        auto second = InstanceLock::acquire(folder);
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().busy);
        EXPECT_EQ(second.error().holder, ::getpid());
        EXPECT_EQ(second.error().error.message(),
                  fmt::format("another OrvekStreamer agent is running (pid {})", ::getpid()));
    }
    // The lock obtained here is a temporary and is gone at the end of the statement, which leaves
    // the folder free for the shell below.
    EXPECT_TRUE(InstanceLock::acquire(folder)) << "released with its holder";

    // Another process holds it, as the agent does, and dies by SIGKILL: the lock goes with it.
    const std::string lockFile = folder + "/agent.lock";
    // The lock file's path arrives as "$0". The shell opens it as descriptor 9 without emptying
    // it, locks it or gives up at once, and then writes its pid. The final exec keeps both pid and
    // descriptor, so the sleep is the lock's holder and the pid in the file stays right.
    auto holder = ChildProcess::spawn(
        {"/bin/sh", "-c", "exec 9<>\"$0\"; flock -n 9 || exit 1; echo $$ > \"$0\"; exec sleep 30", lockFile});
    ASSERT_TRUE(holder);
    // The pid is written only after the lock is taken, so seeing it in the file means the shell
    // holds the lock.
    ASSERT_TRUE(test::eventually([&] { return test::readFile(lockFile) == fmt::format("{}\n", holder->pid()); }));
    auto refused = InstanceLock::acquire(folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().holder, holder->pid());
    // The kernel closes a killed process's descriptors and the lock goes with them; waiting makes
    // sure that has happened before the next attempt.
    holder->signal(SIGKILL);
    (void)holder->wait();
    EXPECT_TRUE(InstanceLock::acquire(folder));

    // No folder can be made under /proc, so this fails for a reason other than a holder, and busy
    // must tell the two apart.
    auto unusable = InstanceLock::acquire("/proc/no-such-folder");
    ASSERT_FALSE(unusable);
    EXPECT_FALSE(unusable.error().busy);
}

// -status asks who holds the lock without taking it: an agent starting at that very moment
// gets its lock, and the next question sees it.
TEST(InstanceLockTest, AProbeNeverKeepsAStartingAgentFromItsLock)
{
    TempDir dir;
    const std::string folder = dir.path() + "/data";
    ASSERT_TRUE(InstanceLock::acquire(folder)); // the file stays, as after an agent's run
    // Declared outside the callback so that the lock taken during the probe is still held for the
    // questions after it.
    std::optional<std::expected<InstanceLock, LockRefused>> started;
    // The callback starts an agent in the middle of the probe. The answer is still 0, since nobody
    // held the lock when the probe looked, but the agent must get its lock.
    EXPECT_EQ(InstanceLock::holder(folder, [&] { started = InstanceLock::acquire(folder); }), 0);
    ASSERT_TRUE(started && *started) << (started ? started->error().error.message() : "not started");
    EXPECT_EQ(InstanceLock::holder(folder), ::getpid());
    // With the lock held, a probe must not open a gap through which another agent could take it.
    EXPECT_EQ(InstanceLock::holder(folder, [&] { EXPECT_FALSE(InstanceLock::acquire(folder)); }), ::getpid());
    // Destroying the lock frees the folder though its file remains, so a file left behind doesn't
    // count as a holder.
    started.reset();
    EXPECT_EQ(InstanceLock::holder(folder), 0);
}

TEST_F(RunTest, ASecondAgentOnTheSameDataFolder)
{
    writeUnreachableConfig(configPath());
    // Held for the whole test, so each row below meets a folder that is already taken by this
    // process.
    auto held = InstanceLock::acquire(home.path() + "/.orvek-streamer");
    ASSERT_TRUE(held);
    const std::string busy = fmt::format("another OrvekStreamer agent is running (pid {})", ::getpid());
    struct Case {
        std::vector<std::string> args;
        std::optional<bool> desktopAnswers;  // none: no hand-over offered
        int status;
        std::string logLine;
    };
    // Only a plain desktop start may hand over to the running agent, and it ends with 0 only if
    // that agent answers. "-cli" is refused without asking, although the answer would have been
    // yes. "-version" and "-setup" run no agent, so the lock doesn't stop them.
    const Case cases[] = {
        {{"-cli"}, true, 1, busy},
        {{}, std::nullopt, 1, busy},
        {{}, false, 1, busy},
        {{}, true, 0, fmt::format("OrvekStreamer is already running (pid {}): its window was brought to the front", ::getpid())},
        {{"-version"}, false, 0, ""},
        {{"-setup"}, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.desktopAnswers));
        calls.clear();
        std::vector<std::string> asked;
        log::Capture capture;
        std::function<bool(const std::string&)> showRunning;
        if (c.desktopAnswers)
            showRunning = [&, answer = *c.desktopAnswers](const std::string& folder) {
                asked.push_back(folder);
                return answer;
            };
        EXPECT_EQ(runWith(c.args, showRunning), c.status);
        // No row may start a second desktop; the setup window is the only entry point allowed to
        // run.
        EXPECT_TRUE(calls.empty() || calls == std::vector<std::string>{"SetupWizardGUI"});
        if (!c.logLine.empty()) {
            EXPECT_TRUE(capture.contains(c.logLine)) << capture.text();
        }
        // The question goes out exactly once and carries the data folder; for the other flags it
        // must not be asked at all.
        if (c.desktopAnswers && c.args.empty())
            EXPECT_EQ(asked, std::vector<std::string>{home.path() + "/.orvek-streamer"});
        else
            EXPECT_TRUE(asked.empty());
    }
}

TEST_F(RunTest, MissingConfigFileStartsTheDesktopWithDefaults)
{
    ASSERT_EQ(runWith({"-config", home.file("absent.json")}), 0);
    ASSERT_TRUE(guiConfig);
    EXPECT_EQ(*guiConfig, config::DefaultConfig());
    // The defaults are used in memory only: starting with a missing file must not create it.
    EXPECT_FALSE(files::exists(home.file("absent.json")));
}

TEST_F(RunTest, BadFlagPrintsMessageAndUsageOnStderr)
{
    // The blank is part of a single argument, so the message has to quote the value whole.
    EXPECT_EQ(runWith({"-cli=yes please"}), 2);
    EXPECT_THAT(err.str(), StartsWith("invalid boolean value \"yes please\" for -cli: parse error\nUsage of orvek-streamer:\n"));
    EXPECT_TRUE(calls.empty());
}

// An unknown home folder: the log, the config and everything else in the one stand-in data
// folder, never the working folder.
TEST_F(RunTest, UnknownHomeUsesTheStandInDataFolderForLogAndConfig)
{
    // With HOME unset and no passwd entry there is nothing left to tell the program where its home
    // is.
    test::ScopedEnv noHome("HOME", std::nullopt);
    test::NoPasswdEntry noEntry;
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(::chdir(home.path().c_str()), 0);
    // Bait in the working folder: if the program read a relative config.json, the profile "W"
    // would turn up in guiConfig.
    test::writeFile("config.json", R"({"active_profile": "W", "profiles": [{"name": "W"}]})");
    log::Capture capture;
    int status = runWith({});
    // Going back right after the run, before the checks, keeps later tests from inheriting a
    // folder that is about to be removed.
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_FALSE(guiConfig && guiConfig->ActiveProfile == "W") << "read the working folder's config.json";
    // Another run may have left a config there; otherwise the stand-in's is the one missing.
    EXPECT_TRUE(guiConfig || capture.contains("No config found at /tmp/.orvek-streamer/config.json"))
        << status << capture.text();
    const std::string logPath = test::todaysLogPath("/tmp/.orvek-streamer/logs");
    // Another user may own /tmp/.orvek-streamer already; then the warning names the same place.
    EXPECT_TRUE(capture.contains("Log file: " + logPath) ||
                capture.contains("Warning: Could not open log file: open " + logPath) ||
                capture.contains("Warning: Could not create log directory: mkdir /tmp/.orvek-streamer"))
        << capture.text();
}

// The real executable, as a user would run it.
class ExecutableTest : public ::testing::Test {
protected:
    TempDir home;

    // Without a display: the setup window then has nowhere to go.
    test::ProgramResult runExe(std::vector<std::string> args, const std::string& input = {})
    {
        args.insert(args.begin(), ORVEK_STREAMER_EXE);
        // An empty optional takes the variable out of the program's environment. QT_QPA_PLATFORM
        // goes as well, since it could select a Qt platform that needs no display.
        return test::runProgram(args,
                                {{"HOME", home.path()},
                                 {"DISPLAY", std::nullopt},
                                 {"WAYLAND_DISPLAY", std::nullopt},
                                 {"QT_QPA_PLATFORM", std::nullopt}},
                                input);
    }
    std::string logPath() const { return test::todaysLogPath(home.path() + "/.orvek-streamer/logs"); }
};

// A config file that cannot be read: a run that logs its start and ends at once.
std::string brokenConfig(const test::TempDir& home)
{
    test::writeFile(home.file("broken.json"), "{broken");
    return home.file("broken.json");
}

TEST_F(ExecutableTest, AskingWritesNoLogAndARunWritesBannerAndLineLayout)
{
    auto asked = runExe({"--version", "-cli"});
    ASSERT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(asked.out, "OrvekStreamer Agent v1.0.0\n");
    EXPECT_EQ(asked.err, "");
    // This must be checked before the second run, which does create the log.
    EXPECT_FALSE(files::exists(logPath())) << "asking for the version wrote to the day's log";

    const std::string config = brokenConfig(home);
    auto r = runExe({"-cli", "-config", config});
    ASSERT_EQ(r.status, 1) << r.err;
    std::string log = test::readFile(logPath());
    std::istringstream lines(log);
    std::vector<std::string> all;
    for (std::string l; std::getline(lines, l);)
        all.push_back(l);
    // Four banner lines, then the flags, the mode and the load failure: one line more or less
    // means something was lost or written twice.
    ASSERT_EQ(all.size(), 7u) << log;
    const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} entry\.cpp:\d+: )");
    std::vector<std::string> messages;
    for (const auto& l : all) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, prefix)) << l;
        // What follows the time and source position is kept, so the checks below don't depend on
        // the clock or on where in entry.cpp a line is logged.
        messages.push_back(m.suffix());
    }
    EXPECT_EQ(messages[0], std::string(40, '='));
    EXPECT_TRUE(std::regex_match(messages[1],
                                 std::regex(R"(OrvekStreamer starting at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
        << messages[1];
    EXPECT_EQ(messages[2], "Log file: " + logPath());
    EXPECT_EQ(messages[3], std::string(40, '='));
    EXPECT_EQ(messages[4], "Flags parsed: cli=true, config=" + config + ", setup=false, version=false");
    EXPECT_EQ(messages[5], "Running in GUI mode: false");
    EXPECT_THAT(messages[6], StartsWith("Failed to load config: failed to parse config file: "));
    // stdout carries the same lines first.
    EXPECT_THAT(r.out, StartsWith(all[0] + "\n"));

    // Masking with 0777 leaves only the permission bits: everyone may read the log, but only its
    // owner may write it.
    struct stat st {};
    ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((home.path() + "/.orvek-streamer/logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Standard output as a careless caller may leave it: the day's log file still gets every line
// exactly once.
TEST_F(ExecutableTest, LogFileIsWholeWhateverTheStandardStreams)
{
    using Kind = test::Redirect::Kind;
    const std::string config = brokenConfig(home);
    // The expected lines in order, compared by their beginnings; those cut short go on with a time
    // or a parse error that varies.
    const std::vector<std::string> logged = {std::string(40, '='), "OrvekStreamer starting at ",
                                             "Log file: " + logPath(), std::string(40, '='),
                                             "Flags parsed: cli=true, config=" + config + ", setup=false, version=false",
                                             "Running in GUI mode: false", "Failed to load config: "};
    struct Case {
        const char* name;
        std::map<int, test::Redirect> redirects;
    };
    // Writes to /dev/full fail for lack of space, and writes to a pipe without a reader fail too.
    // A closed stream is different: the next file opened takes the lowest free descriptor, so the
    // log itself could become standard output and receive each line twice.
    const Case cases[] = {
        {"stdout full", {{1, {Kind::File, "/dev/full"}}}},
        {"stdout unread pipe", {{1, {Kind::BrokenPipe}}}},
        {"stdout closed", {{1, {Kind::Closed}}}},
        {"all closed", {{0, {Kind::Closed}}, {1, {Kind::Closed}}, {2, {Kind::Closed}}}},
    };
    const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} entry\.cpp:\d+: )");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(logPath().c_str());
        // The previous row's log was removed just above, because runs append and the count would
        // otherwise include its lines.
        auto r = test::runProgram({ORVEK_STREAMER_EXE, "-cli", "-config", config}, {{"HOME", home.path()}}, "", "",
                                  c.redirects);
        EXPECT_EQ(r.status, 1) << r.err;

        std::istringstream log(test::readFile(logPath()));
        std::vector<std::string> messages;
        for (std::string line; std::getline(log, line);) {
            std::smatch m;
            EXPECT_TRUE(std::regex_search(line, m, prefix)) << line;
            messages.push_back(m.suffix());
        }
        EXPECT_EQ(messages.size(), logged.size()) << ::testing::PrintToString(messages);
        // The shorter length is the limit, so a wrong count is reported above without reading past
        // the end here.
        for (size_t i = 0; i < std::min(messages.size(), logged.size()); ++i)
            EXPECT_THAT(messages[i], StartsWith(logged[i]));
    }
}

TEST_F(ExecutableTest, TwoRunsAppendToTheSameFile)
{
    // This config loads and fails only when the agent starts, so the second run logs more than the
    // first, including the "Starting" line checked below.
    writeUnreachableConfig(home.file("unreachable.json"));
    ASSERT_EQ(runExe({"-cli", "-config", brokenConfig(home)}).status, 1);
    ASSERT_EQ(runExe({"-cli", "-config", home.file("unreachable.json")}).status, 1);
    std::string log = test::readFile(logPath());
    size_t banners = 0;
    // Stepping one character past each match keeps find from returning the same banner forever.
    for (size_t p = 0; (p = log.find("OrvekStreamer starting at", p)) != std::string::npos; ++p)
        ++banners;
    EXPECT_EQ(banners, 2u);
    EXPECT_THAT(log, HasSubstr("Starting OrvekStreamer Agent (CLI mode)...\n"));
}

TEST_F(ExecutableTest, ExitStatuses)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string stderrHas;
        std::string logHas;
    };
    // Unknown flags are reported with one dash however they were typed, so "--bogus" is named
    // "-bogus". A start without arguments fails in both builds, for want of a display or of a
    // desktop interface, and each build has its own message.
    const Case cases[] = {
        {{"-help"}, 0, "  -config string\n    \tPath to config file\n", ""},
        {{"--bogus"}, 2, "flag provided but not defined: -bogus\nUsage of ", ""},
        {{"-version=nope"}, 2, "invalid boolean value \"nope\" for -version", ""},
#ifdef ORVEK_WITH_GUI
        {{}, 1, "", "❌ No display to open the window on (the console run mode needs -cli)"},
        {{"-setup"}, 1, "", "Setup failed: no display to open the setup window on (the console setup needs -cli)"},
#else
        {{}, 1, "", "desktop interface not available in this build: run with -cli"},
        {{"-setup"}, 1, "", "Setup failed: desktop interface not available in this build"},
#endif
        {{"-cli", "-config", "{home}/unreachable.json"}, 1, "", "❌ Failed to start agent: authentication failed: "},
    };
    writeUnreachableConfig(home.file("unreachable.json"));
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (auto a : c.args) {
            if (auto p = a.find("{home}"); p != std::string::npos)
                a.replace(p, 6, home.path());
            args.push_back(a);
        }
        auto r = runExe(args);
        std::string where = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << where << r.err;
        // An empty expectation matches any text, so rows without one leave the error stream
        // unchecked.
        EXPECT_THAT(r.err, HasSubstr(c.stderrHas)) << where;
        // An empty logHas is a check of its own: no log file may exist. That is why the file is
        // deleted at the end of each round.
        if (c.logHas.empty()) {
            EXPECT_FALSE(files::exists(logPath())) << where << ": asking wrote to the day's log";
        } else {
            EXPECT_THAT(test::readFile(logPath()), HasSubstr(c.logHas)) << where;
        }
        ::unlink(logPath().c_str());
    }
}

// The headless build has no Qt at all: its executable loads no Qt library.
TEST_F(ExecutableTest, OnlyTheDesktopBuildLinksQt)
{
    // ldd lists indirect dependencies as well, so Qt pulled in through another library would also
    // be noticed.
    auto r = test::runProgram({"/usr/bin/ldd", ORVEK_STREAMER_EXE});
    ASSERT_EQ(r.status, 0) << r.err;
#ifdef ORVEK_WITH_GUI
    EXPECT_THAT(r.out, HasSubstr("libQt6Widgets"));
#else
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("libQt"))) << r.out;
#endif
}

TEST_F(ExecutableTest, ConsoleSetupWritesConfigAndEnds)
{
    // The answers come through a stream that is no terminal, and "  st-1 trailing" must be saved
    // as "st-1".
    auto r = runExe({"-setup", "-cli"}, "https://api.example\n  st-1 trailing\nkey\nsecret\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("OrvekStreamer Setup\n==================\nAPI Endpoint: Station ID: API Key: API Secret: "));
    EXPECT_THAT(r.out, HasSubstr("✓ Setup complete"));
    // The program must not repeat the secret itself when there is no terminal echo to turn off.
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("secret\n")));
    auto cfg = config::LoadConfig(home.path() + "/.orvek-streamer/config.json");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Profiles[0], (config::ConnectionProfile{"Default", "https://api.example", "st-1", "key", "secret"}));
}

TEST_F(ExecutableTest, UnwritableDataDirectoryLogsToStderrAndGoesOn)
{
    test::TempDir elsewhere;
    // The config lives in another folder, so the only thing failing in the home is the creation of
    // the log directory.
    const std::string config = brokenConfig(elsewhere);
    // Mode 0555 still allows the folder to be listed and entered but not written to.
    ASSERT_EQ(::chmod(home.path().c_str(), 0555), 0);
    // Root may write whatever the mode says, so the failure this test needs would not occur.
    if (::access(home.path().c_str(), W_OK) == 0)
        GTEST_SKIP() << "running as root: modes do not stop writes";
    auto r = runExe({"-cli", "-config", config});
    ::chmod(home.path().c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    // These lines have only the date and time in front, without the entry.cpp position that lines
    // in the log file carry.
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Warning: Could not create log directory: mkdir )")))
        << r.err;
    // A later message on the error stream proves the run went on after the warning.
    EXPECT_THAT(r.err, HasSubstr(" Flags parsed: cli=true"));
}

} // namespace
} // namespace orvek::app
