#include "liquidsoap/script.h"

#include <gtest/gtest.h>

namespace orvek::liquidsoap {
namespace {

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

} // namespace
} // namespace orvek::liquidsoap
