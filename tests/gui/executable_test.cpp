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
#include "support/poll.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace orvek::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An Xvfb server on a display number it chose itself; ended with the object. It must not reset
// when its last client leaves: it refuses connections while it does.
class VirtualDisplay {
public:
    static std::optional<VirtualDisplay> start()
    {
        SpawnOptions options;
        options.stdoutMode = SpawnOptions::Stream::Pipe;
        options.stderrMode = SpawnOptions::Stream::Null;
        options.killOnDestroy = true;
        auto child = ChildProcess::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                                          "-noreset"},
                                         options);
        if (!child)
            return std::nullopt;
        std::string number;
        pollfd p{child->stdoutFd(), POLLIN, 0};
        while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
            char buf[16];
            ssize_t n = ::read(child->stdoutFd(), buf, sizeof buf);
            if (n <= 0)
                break;
            number.append(buf, static_cast<size_t>(n));
        }
        if (number.find('\n') == std::string::npos)
            return std::nullopt;
        number.pop_back();
        return VirtualDisplay(std::move(*child), ":" + number);
    }

    const std::string& name() const { return m_name; }

    ProgramResult xdotool(std::vector<std::string> args) const
    {
        static const std::string tool = lookPath("xdotool").value_or("xdotool");
        args.insert(args.begin(), tool);
        return runProgram(args, {{"DISPLAY", m_name}});
    }

private:
    VirtualDisplay(ChildProcess server, std::string name) : m_server(std::move(server)), m_name(std::move(name)) {}
    ChildProcess m_server;
    std::string m_name;
};

class SetupExecutableTest : public ::testing::Test {
public:
    TempDir home;
    std::string configPath = home.path() + "/.orvek-streamer/config.json";
    std::optional<VirtualDisplay> display;

    void SetUp() override
    {
        if (!lookPath("Xvfb") || !lookPath("xdotool"))
            GTEST_SKIP() << "Xvfb and xdotool are needed";
        display = VirtualDisplay::start();
        ASSERT_TRUE(display) << "Xvfb did not start";
    }

    // Starts "orvek-streamer -setup", waits for its window and gives it the keyboard; the
    // endpoint entry has the focus then. Returns the exit status once the keys have ended it.
    std::optional<ExitStatus> runSetup(const std::vector<std::vector<std::string>>& keys)
    {
        SpawnOptions options;
        options.stdoutMode = SpawnOptions::Stream::Null;
        options.stderrMode = SpawnOptions::Stream::Null;
        options.killOnDestroy = true;
        options.extraEnv = {{"HOME", home.path()}, {"DISPLAY", display->name()}, {"QT_QPA_PLATFORM", "xcb"}};
        auto exe = ChildProcess::spawn({ORVEK_STREAMER_EXE, "-setup"}, options);
        EXPECT_TRUE(exe);
        if (!exe)
            return std::nullopt;
        std::string window;
        ProgramResult last;
        bool shown = eventually(
            [&] {
                auto r = display->xdotool({"search", "--name", "^OrvekStreamer Setup$"});
                last = r;
                window = r.out.substr(0, r.out.find('\n'));
                return r.status == 0 && !window.empty();
            },
            std::chrono::seconds(20), std::chrono::milliseconds(100));
        EXPECT_TRUE(shown) << "no setup window on " << display->name() << ": " << last.status << " " << last.out << last.err << "\n" << log();
        if (!shown)
            return std::nullopt;
        EXPECT_EQ(display->xdotool({"windowfocus", "--sync", window}).status, 0);
        for (const auto& k : keys)
            EXPECT_EQ(display->xdotool(k).status, 0);
        std::optional<ExitStatus> status;
        eventually(
            [&] {
                auto r = exe->tryWait();
                if (r && *r)
                    status = **r;
                return status.has_value();
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(status) << "still running after the last key";
        return status;
    }

    std::string log() const
    {
        std::string text;
        for (const auto& e : std::filesystem::directory_iterator(home.path() + "/.orvek-streamer/logs"))
            text += readFile(e.path().string());
        return text;
    }
};

TEST_F(SetupExecutableTest, SaveAndContinueWritesTheProfileAndEnds)
{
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
    EXPECT_EQ(cfg->Profiles[0], (config::ConnectionProfile{"Default", "https://api.example", "st-7", "key-7", "hidden-7"}));
    std::string text = log();
    EXPECT_THAT(text, HasSubstr("✓ Configuration saved successfully"));
    EXPECT_THAT(text, HasSubstr("✓ Setup complete"));
    EXPECT_THAT(text, Not(HasSubstr("hidden-7")));
}

TEST_F(SetupExecutableTest, CancelEndsWithSetupCancelled)
{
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
