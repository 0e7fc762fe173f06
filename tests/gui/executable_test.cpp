// The real executable's -setup run on a virtual X display, driven from the keyboard as an
// operator would. Skipped where Xvfb or xdotool is missing.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/child_process.h"
#include "config/config.h"
#include "support/desktop.h"
#include "support/poll.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "virtual_display.h"

namespace orvek::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets its own home folder and X display, so the program starts without a configuration
// and its files can be read back afterwards. runSetup drives one run to its exit; the tests then
// judge the exit status, the config file and the log.
class SetupExecutableTest : public ::testing::Test {
public:
    TempDir home;
    // Built from home, so it has to stay declared after it: members are initialized in declaration
    // order.
    std::string configPath = home.path() + "/.orvek-streamer/config.json";
    std::optional<VirtualDisplay> display;

    void SetUp() override
    {
        // A skip or a fatal failure in SetUp keeps the test body from running, so runSetup can
        // dereference display unchecked.
        if (!lookPath("Xvfb") || !lookPath("xdotool"))
            GTEST_SKIP() << "Xvfb and xdotool are needed";
        display = VirtualDisplay::start();
        ASSERT_TRUE(display) << "Xvfb did not start";
    }

    // Starts "orvek-streamer -setup", waits for its window and gives it the keyboard; the
    // endpoint entry has the focus then. Returns the exit status once the keys have ended it.
    std::optional<ExitStatus> runSetup(const std::vector<std::vector<std::string>>& keys)
    {
        auto exe =
            ChildProcess::spawn({ORVEK_STREAMER_EXE, "-setup"}, desktopSpawnOptions(display->name(), home.path()));
        // gtest's ASSERT macros need a function returning void; here an EXPECT records the failure
        // and the early return hands the caller an empty status.
        EXPECT_TRUE(exe);
        if (!exe)
            return std::nullopt;
        std::string window;
        ProgramResult last;
        bool shown = eventually(
            [&] {
                auto r = display->xdotool({"search", "--name", "^OrvekStreamer Setup$"});
                last = r;
                // xdotool prints one window id per line and the first is taken. Without a newline
                // find gives npos, and substr then keeps the whole output.
                window = r.out.substr(0, r.out.find('\n'));
                return r.status == 0 && !window.empty();
            },
            std::chrono::seconds(20), std::chrono::milliseconds(100));
        EXPECT_TRUE(shown) << "no setup window on " << display->name() << ": " << last.status << " " << last.out << last.err << "\n" << log();
        if (!shown)
            return std::nullopt;
        // Waits for the focus to arrive, since keys sent earlier would miss the entry.
        EXPECT_EQ(display->xdotool({"windowfocus", "--sync", window}).status, 0);
        for (const auto& k : keys)
            EXPECT_EQ(display->xdotool(k).status, 0);
        std::optional<ExitStatus> status;
        eventually(
            [&] {
                auto r = exe->tryWait();
                // The outer check is for a failed call, the inner one for a process that is still
                // running; both mean another poll.
                if (r && *r)
                    status = **r;
                return status.has_value();
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(status) << "still running after the last key";
        return status;
    }

    std::string log() const { return desktopLogs(home.path()); }
};

TEST_F(SetupExecutableTest, SaveAndContinueWritesTheProfileAndEnds)
{
    // Ctrl+A selects what the endpoint entry holds, so the typing replaces it. From the fourth
    // entry, two Tabs pass over Cancel to the save button, and space presses it.
    auto status = runSetup({{"key", "--clearmodifiers", "ctrl+a"},
                            {"type", "https://api.example"},
                            {"key", "Tab"},
                            {"type", "st-7"},
                            {"key", "Tab"},
                            {"type", "key-7"},
                            {"key", "Tab"},
                            {"type", "hidden-7"},
                            {"key", "Tab", "Tab", "space"}});
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->text();
    auto cfg = config::LoadConfig(configPath);
    ASSERT_TRUE(cfg);
    ASSERT_EQ(cfg->Profiles.size(), 1u);
    // "Default" was not typed: the program names the profile itself.
    EXPECT_EQ(cfg->Profiles[0], (config::ConnectionProfile{"Default", "https://api.example", "st-7", "key-7", "hidden-7"}));
    std::string text = log();
    EXPECT_THAT(text, HasSubstr("✓ Configuration saved successfully"));
    EXPECT_THAT(text, HasSubstr("✓ Setup complete"));
    EXPECT_THAT(text, Not(HasSubstr("hidden-7")));
}

TEST_F(SetupExecutableTest, CancelEndsWithSetupCancelled)
{
    // Four Tabs from the endpoint entry: three reach the last entry, the fourth reaches Cancel.
    auto status = runSetup({{"type", "typed but not kept"}, {"key", "Tab", "Tab", "Tab", "Tab", "space"}});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1) << status->text();
    EXPECT_FALSE(std::filesystem::exists(configPath));
    std::string text = log();
    EXPECT_THAT(text, HasSubstr("Setup cancelled\n"));
    EXPECT_THAT(text, HasSubstr("Setup failed: setup cancelled"));
}

} // namespace
} // namespace orvek::test
