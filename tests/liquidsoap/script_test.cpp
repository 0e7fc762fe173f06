#include "liquidsoap/script.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvek::liquidsoap {
namespace {

// A station's values, every field set.
LiquidsoapConfig station()
{
    LiquidsoapConfig c;
    c.StationID = "st-42";
    c.StationName = "Radio Kuzey";
    c.HarborPort = 8005;
    c.HarborPassword = "live-pw";
    c.PlaylistPath = "/data/liquidsoap/playlist.m3u";
    c.FallbackPath = "/data/liquidsoap/fallback.mp3";
    c.IcecastHost = "stream.example.test";
    c.IcecastPort = 8443;
    c.IcecastUsername = "source_st-42";
    c.IcecastPassword = "ice-pw";
    c.IcecastMount = "/station_st-42";
    c.LogPath = "/data/logs/liquidsoap.log";
    c.GeneratedAt = "2025-03-07T14:05:09Z";
    return c;
}

struct LiteralCase {
    std::string value;
    std::string literal;
};

TEST(StringLiteral, EscapesEverythingThatCouldLeaveTheLiteral)
{
    const LiteralCase cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\\\"", R"("\\\"")"},
        {"line\nbreak\r\tend", R"("line\nbreak\r\tend")"},
        {std::string("nul\0bell\a", 9) + "\x7f", R"("nul\x00bell\x07\x7f")"},
        {"caf\xc3\xa9 \xf0\x9f\x93\xbb", "\"caf\xc3\xa9 \xf0\x9f\x93\xbb\""},
        {"bad\xff\xc3(", R"("bad\xff\xc3(")"},
        {"sep\xe2\x80\xa8", R"("sep\xe2\x80\xa8")"},
        // The engine evaluates #{...} inside any literal, escaped or not: split it.
        {"#{1+2}", R"(("#" ^ "{1+2}"))"},
        {"a#{x}b#{y}", R"(("a#" ^ "{x}b#" ^ "{y}"))"},
        {"# {not code} #", R"("# {not code} #")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stringLiteral(c.value), c.literal) << c.value;
}

TEST(CommentText, NeverEndsTheCommentLine)
{
    EXPECT_EQ(commentText("Radio\nprint(\"x\")"), "Radio print(\"x\")");
    EXPECT_EQ(commentText("a\rb\x0b" "c\x7f"), "a b c ");
    EXPECT_EQ(commentText("sep\xe2\x80\xa8nel\xc2\x85"), "sep nel ");
    EXPECT_EQ(commentText("bad\xff"), "bad?");
    EXPECT_EQ(commentText("Caf\xc3\xa9 #{x}"), "Caf\xc3\xa9 #{x}");
}

TEST(RenderScript, FadeDurationHasOneDecimalAndOnlyPositiveFiniteValues)
{
    const std::pair<double, std::string> cases[] = {
        {2.0, "fade_duration = 2.0\n"},
        {3.0, "fade_duration = 3.0\n"},
        {1.55, "fade_duration = 1.6\n"},
        {0.0, "fade_duration = 1.5\n"},
        {-4.0, "fade_duration = 1.5\n"},
        {std::numeric_limits<double>::infinity(), "fade_duration = 1.5\n"},
        {std::numeric_limits<double>::quiet_NaN(), "fade_duration = 1.5\n"},
    };
    for (const auto& [fade, line] : cases) {
        LiquidsoapConfig c;
        c.FadeDuration = fade;
        EXPECT_NE(renderScript(c).find(line), std::string::npos) << fade;
    }
}

TEST(RenderScript, HostileValuesStayInsideTheirLiteralsAndComments)
{
    LiquidsoapConfig c;
    c.StationName = "Evil\n\"x\" = 1\nshutdown() #{shutdown()}";
    c.StationID = "id\nshutdown()";
    c.IcecastPassword = "p\"w\\";
    const std::string script = renderScript(c);
    // No line of the script starts with the injected code.
    EXPECT_EQ(script.find("\nshutdown()"), std::string::npos);
    EXPECT_EQ(script.find("\n\"x\""), std::string::npos);
    EXPECT_NE(script.find("# Station: Evil \"x\" = 1 shutdown() #{shutdown()} (id shutdown())\n"), std::string::npos);
    EXPECT_NE(script.find(R"(  password="p\"w\\",)"), std::string::npos);
    EXPECT_NE(script.find(R"(  name=("Evil\n\"x\" = 1\nshutdown() #" ^ "{shutdown()}"),)"), std::string::npos);
}

// The whole script for a few configurations that between them take every branch of it: each
// matches its file in golden/ byte for byte. ORVEK_UPDATE_GOLDEN=1 rewrites the files after a
// deliberate change; review their diff.
TEST(RenderScript, WholeScriptsMatchTheirGoldenFiles)
{
    struct Case {
        const char* file;
        LiquidsoapConfig config;
    };
    std::vector<Case> cases;
    cases.push_back({"plain.liq", station()}); // no dead air, this computer's live input only
    {
        LiquidsoapConfig c = station();
        c.DeadAirSeconds = 15;
        c.FadeDuration = 3.0;
        cases.push_back({"dead_air.liq", c});
    }
    {
        LiquidsoapConfig c = station();
        c.Loudness = true;
        c.HarborRemote = true;
        cases.push_back({"loudness_remote.liq", c});
    }
    {
        LiquidsoapConfig c = station();
        c.DeadAirSeconds = 8;
        c.DeadAirThresholdDB = -42.25;
        c.Loudness = true;
        c.HarborRemote = true;
        c.FadeDuration = 0.25;
        cases.push_back({"everything.liq", c});
    }
    {
        LiquidsoapConfig c = station();
        c.StationName = "Caf\xc3\xa9 \"#{1}\"\nx";
        c.IcecastPassword = "p\\w#{2}";
        c.HarborPassword = "\"";
        c.DeadAirSeconds = 1;
        c.DeadAirThresholdDB = 3.0; // above full scale: the default stands in
        cases.push_back({"odd_values.liq", c});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string golden = std::string(ORVEK_LIQUIDSOAP_GOLDEN_DIR) + "/render/" + c.file;
        const std::string script = renderScript(c.config);
        if (std::getenv("ORVEK_UPDATE_GOLDEN"))
            test::writeFile(golden, script);
        EXPECT_EQ(script, test::readFile(golden));
    }
}

// The live input a start applies: whatever script is installed, it ends as the one generated
// with the live input of now, and nothing else of it changes.
TEST(WithLiveInput, GivesAnyScriptTheLiveInputOfNow)
{
    auto values = [](bool remote, int port, std::string password) {
        LiquidsoapConfig c = station();
        c.HarborPort = port;
        c.HarborPassword = std::move(password);
        c.HarborRemote = remote;
        c.IcecastPassword = "port=1,"; // looks like an argument of the harbor's: left alone
        c.DeadAirSeconds = 15;
        return c;
    };
    struct Case {
        const char* name;
        LiquidsoapConfig installed, now;
    };
    const Case cases[] = {
        {"let in, then shut out", values(true, 8001, "old"), values(false, 8001, "old")},
        {"shut out, then let in", values(false, 8001, "old"), values(true, 8001, "old")},
        {"a new password", values(false, 8001, "old"), values(false, 8001, "fresh-one")},
        {"another port", values(false, 8001, "old"), values(false, 9123, "old")},
        {"a password that looks like code", values(true, 8001, "old"), values(false, 8001, "a\"#{x}\n,")},
        {"as it was", values(false, 8001, "same"), values(false, 8001, "same")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LiveInput input{c.now.HarborPort, c.now.HarborPassword, c.now.HarborRemote};
        const std::string applied = withLiveInput(renderScript(c.installed), input);
        EXPECT_EQ(applied, renderScript(c.now));
        EXPECT_EQ(withLiveInput(applied, input), applied);
    }

    // A script from before the bind address was set listens everywhere: it gets one.
    std::string older = renderScript(values(false, 8001, "old"));
    const std::string bind = "# Live input: this computer's own capture only\nsettings.harbor.bind_addrs.set([\"127.0.0.1\"])\n";
    ASSERT_NE(older.find(bind), std::string::npos);
    older.erase(older.find(bind), bind.size());
    const std::string applied = withLiveInput(older, {8001, "old", false});
    EXPECT_NE(applied.find(bind + "live = input.harbor("), std::string::npos) << applied;
    // A script without a live input is left alone.
    EXPECT_EQ(withLiveInput("radio = sine()\n", {8001, "x", true}), "radio = sine()\n");
}

} // namespace
} // namespace orvek::liquidsoap
