/*
 * Checks the console setup, which asks four questions, saves the answers as a single profile named
 * Default and turns echo off while the secret is typed. Most tests call it in process with string
 * streams and recording echo functions, then read the saved file back. One runs the real
 * executable on a pseudo-terminal, because only there can real echo be observed. All of them point
 * HOME at a temporary folder, so the user's own config is not touched.
 */
#include "app/console_setup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "support/temp_dir.h"

namespace orvek::app {
namespace {

using config::ConnectionProfile;

// Members are initialised in declaration order: the folder must exist before HOME is set to it and
// before the path is built from it.
class ConsoleSetupTest : public ::testing::Test {
protected:
    test::TempDir home;
    test::ScopedEnv homeEnv{"HOME", home.path()};
    std::string path = home.path() + "/.orvek-streamer/config.json";
    std::vector<std::string> echoCalls;

    Result<config::Config> setup(const std::string& input, std::string* output = nullptr, bool terminal = false)
    {
        std::istringstream in(input);
        std::ostringstream out;
        // The first function returns whether echo was really switched off; the second is expected
        // to run only if it was.
        EchoControl echo{[&] { echoCalls.push_back("off"); return terminal; },
                         [&] { echoCalls.push_back("on"); }};
        auto r = runSetupCLI(in, out, echo);
        if (output)
            *output = out.str();
        return r;
    }
};

TEST_F(ConsoleSetupTest, AnswersBecomeTheSingleDefaultProfile)
{
    struct Case {
        std::string input;
        ConnectionProfile profile;
    };
    // Only the first word of a line counts, so "\tst two words" gives "st", and a "\r" before the
    // line end is dropped. A last line without a newline, such as "key", still counts, and answers
    // missing at the end of input become empty.
    const Case cases[] = {
        {"https://a\nst\nkey\nsec\n", {"Default", "https://a", "st", "key", "sec"}},
        {"\n\n\n\n", {"Default", "", "", "", ""}},
        {"", {"Default", "", "", "", ""}},
        {"   https://a  \n\tst two words\nkey", {"Default", "https://a", "st", "key", ""}},
        {"https://a\r\nst\r\n", {"Default", "https://a", "st", "", ""}},
    };
    for (const auto& c : cases) {
        auto cfg = setup(c.input);
        ASSERT_TRUE(cfg) << cfg.error().message();
        // Reading the file back proves the answers reached the disk, not just the returned config.
        auto saved = config::LoadConfig(path);
        ASSERT_TRUE(saved);
        ASSERT_EQ(saved->Profiles.size(), 1u);
        EXPECT_EQ(saved->Profiles[0], c.profile) << c.input;
        EXPECT_EQ(saved->ActiveProfile, "Default");
        EXPECT_EQ(*saved, *cfg);
    }
}

TEST_F(ConsoleSetupTest, PromptsInOrderAndEchoOffOnlyForTheSecret)
{
    // The prompts run together on one line because the line breaks a user sees come from the
    // terminal's echo, not from the program.
    const std::string prompts = "OrvekStreamer Setup\n==================\nAPI Endpoint: Station ID: API Key: API Secret: ";
    for (bool terminal : {true, false}) {
        echoCalls.clear();
        std::string output;
        ASSERT_TRUE(setup("a\nb\nc\nd\n", &output, terminal));
        EXPECT_EQ(output, prompts) << terminal;
        // With no terminal the attempt to switch echo off is still made, but there is nothing to
        // switch back on.
        const std::vector<std::string> expected = terminal ? std::vector<std::string>{"off", "on"}
                                                           : std::vector<std::string>{"off"};
        EXPECT_EQ(echoCalls, expected);
    }
}

// The real program on a pseudo-terminal, answering each prompt once it is shown (typing ahead
// would be flushed when echo goes off). Returns all the terminal showed.
std::string runOnTerminal(const std::vector<std::string>& args, const std::string& home,
                          const std::vector<std::pair<std::string, std::string>>& answers)
{
    // O_NOCTTY keeps this terminal from becoming the test process's own, and O_CLOEXEC closes the
    // master in the program that is started.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name))
        return "no pseudo-terminal";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // This works because setsid() came first: a session leader without a terminal gets the
        // first one it opens.
        int slave = ::open(name, O_RDWR); // becomes the controlling terminal
        if (slave < 0)
            ::_exit(127);
        for (int fd = 0; fd <= 2; ++fd)
            ::dup2(slave, fd);
        ::setenv("HOME", home.c_str(), 1);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string shown;
    size_t next = 0;
    // Searching starts after the last prompt answered, so text already matched can't trigger the
    // next answer.
    size_t searchFrom = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (next < answers.size()) {
            auto at = shown.find(answers[next].first, searchFrom);
            if (at != std::string::npos) {
                searchFrom = at + answers[next].first.size();
                const std::string& typed = answers[next++].second;
                if (::write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
                    break;
                // The next prompt may already be in the text received, so look again before
                // waiting for more output.
                continue;
            }
        }
        pollfd p{master, POLLIN, 0};
        // Waking at least once a second lets the loop notice its 30s deadline even when the
        // program prints nothing.
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break; // EIO once the program and its terminal are gone
        shown.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return shown;
}

TEST_F(ConsoleSetupTest, OnATerminalTheSecretIsHiddenAndItsLineEndsOnce)
{
    // The expected texts below use "\r\n" because the terminal turns each newline it shows into
    // that pair.
    const std::string shown = runOnTerminal(
        {ORVEK_STREAMER_EXE, "-setup", "-cli"}, home.path(),
        {{"API Endpoint: ", "https://a\n"}, {"Station ID: ", "st\n"}, {"API Key: ", "key\n"},
         {"API Secret: ", "hidden-secret\n"}});
    // Earlier answers are echoed; the secret is not, but its Enter is, followed at once by the
    // next log line (which starts with the date), not by a blank line.
    EXPECT_THAT(shown, ::testing::HasSubstr("API Key: key\r\nAPI Secret: "));
    EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr("hidden-secret")));
    EXPECT_TRUE(std::regex_search(shown, std::regex("API Secret: \r\n\\d{4}/\\d{2}/\\d{2} .*✓ Setup complete")))
        << ::testing::PrintToString(shown);
    // Hiding the secret must not change it: the file has to hold it in full.
    auto saved = config::LoadConfig(path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Profiles[0], (ConnectionProfile{"Default", "https://a", "st", "key", "hidden-secret"}));
}

TEST_F(ConsoleSetupTest, ReplacesAnExistingFileWithSeveralProfiles)
{
    config::Config old = config::DefaultConfig();
    // The extra profile shows that setup replaces the file rather than adding to it.
    ASSERT_TRUE(old.AddProfile({"Studio", "https://s", "s", "k", "x"}));
    ASSERT_TRUE(config::SaveConfig(old, path));
    ASSERT_TRUE(setup("https://n\nst\nk\ns\n"));
    auto saved = config::LoadConfig(path);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->Profiles.size(), 1u);
    EXPECT_EQ(saved->Profiles[0].Name, "Default");
}

TEST_F(ConsoleSetupTest, FailuresNameTheirStep)
{
    // A plain file under the folder's name makes creating the folder fail, which is the first step
    // that can go wrong.
    test::writeFile(home.file(".orvek-streamer"), "a file where the folder should be");
    auto r = setup("\n");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to create config directory: mkdir "));

    ASSERT_EQ(::unlink(home.file(".orvek-streamer").c_str()), 0);
    // This makes a folder called config.json, so the parent folder now exists and the failure
    // moves on to the write.
    ASSERT_TRUE(files::makeDirs(path)); // a folder where the file should be
    r = setup("\n");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to save config: failed to write config file: "));
}

} // namespace
} // namespace orvek::app
