#include "app/console_setup.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "support/temp_dir.h"

namespace orvek::app {
namespace {

using config::ConnectionProfile;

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
    std::string output;
    ASSERT_TRUE(setup("a\nb\nc\nd\n", &output, true));
    EXPECT_EQ(output, "OrvekStreamer Setup\n==================\nAPI Endpoint: Station ID: API Key: API Secret: \n");
    EXPECT_EQ(echoCalls, (std::vector<std::string>{"off", "on"}));

    echoCalls.clear();
    ASSERT_TRUE(setup("a\nb\nc\nd\n", &output, false));
    EXPECT_EQ(output, "OrvekStreamer Setup\n==================\nAPI Endpoint: Station ID: API Key: API Secret: ");
    EXPECT_EQ(echoCalls, (std::vector<std::string>{"off"}));
}

TEST_F(ConsoleSetupTest, ReplacesAnExistingFileWithSeveralProfiles)
{
    config::Config old = config::DefaultConfig();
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
    test::writeFile(home.file(".orvek-streamer"), "a file where the folder should be");
    auto r = setup("\n");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to create config directory: mkdir "));

    ASSERT_EQ(::unlink(home.file(".orvek-streamer").c_str()), 0);
    ASSERT_TRUE(files::makeDirs(path)); // a folder where the file should be
    r = setup("\n");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to save config: failed to write config file: "));
}

} // namespace
} // namespace orvek::app
