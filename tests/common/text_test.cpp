/*
 * Checks the functions that make text fit to show: quoting, hex digests, plain file names, and the
 * removal of secrets from addresses and log lines. Each test runs a table or a few literal inputs
 * through one function and compares the exact result; none of them touches a file.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include "common/files.h"

namespace orvek {
namespace {

TEST(TextTest, QuoteEscapesQuotesBackslashesAndControls)
{
    EXPECT_EQ(text::quote("plain"), R"("plain")");
    // The expected text is a raw string, so its backslashes are real characters. Controls without
    // a short escape become \x and two digits.
    EXPECT_EQ(text::quote("a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\x01\x7f")");
    // Bytes below 0x10 need their leading zero: 0x0f must give "0f", or digests would differ in
    // length.
    const unsigned char digest[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(text::hexDigest(digest, sizeof digest), "000fa5ff");
}

TEST(TextTest, PlainNameStaysInsideItsFolderAndOnOneLine)
{
    // Dots are refused only when they are the entire name; "..hidden" and "a..b.mp3" cannot climb
    // out of a folder.
    for (const char* ok : {"a.mp3", "Artist - Title (Live).mp3", "..hidden", "a..b.mp3", "ünïcødé.ogg", ".x"})
        EXPECT_TRUE(files::checkPlainName(ok)) << ok;
    for (const char* bad : {"", ".", "..", "../x.mp3", "/abs.mp3", "a/b", "a\\b", "a\nb", "a\rb", "a\x7f"})
        EXPECT_FALSE(files::checkPlainName(bad)) << bad;
}

TEST(TextTest, RedactUrlDropsCredentialsQueryAndFragment)
{
    const std::pair<std::string, std::string> cases[] = {
        {"https://bucket.example/a/b.mp3?X-Amz-Signature=abc&X-Amz-Credential=k", "https://bucket.example/a/b.mp3"},
        {"http://user:pa:ss@host:8080/p#frag", "http://host:8080/p"},
        {"https://user@host?q", "https://host"},
        {"http://host/p@q/r", "http://host/p@q/r"},  // '@' after the host is part of the path
        {"127.0.0.1/files/x?sig=1", "127.0.0.1/files/x"},
        {"http://h/plain", "http://h/plain"},
    };
    for (const auto& [url, shown] : cases)
        EXPECT_EQ(text::redactUrl(url), shown) << url;
}

// Outside text can neither start a log line of its own nor show a secret or a signed address.
TEST(TextTest, OutsideTextFitsOneLogLine)
{
    // Quotes and backslashes stay as they are, unlike in quote(). U+0085, U+2028 and U+2029 are
    // escaped because some viewers break lines at them. Addresses are found inside the text,
    // whatever the case of the scheme, and end at a blank or a quote.
    const std::pair<std::string, std::string> cases[] = {
        {"Morning Show", "Morning Show"},
        {"a\"b\\c ünï", "a\"b\\c ünï"},
        {"Jazz\n2025/03/07 09:15:02 sync.cpp:1: ✓ forged", "Jazz\\n2025/03/07 09:15:02 sync.cpp:1: ✓ forged"},
        {"cr\rtab\tbell\aesc\x1b[31mdel\x7f", "cr\\rtab\\tbell\\x07esc\\x1b[31mdel\\x7f"},
        {"nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9", "nel\\u0085ls\\u2028ps\\u2029"},
        {"error: see https://u:p@cdn.example/f.mp3?sig=s3cret ok",
         "error: see https://cdn.example/f.mp3 ok"},
        {"\"url\":\"HTTPS://cdn.example/x?sig=1\"", "\"url\":\"HTTPS://cdn.example/x\""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(text::forLog(in), out) << in;

    // "abc" is left alone although it is listed, and the empty entry has no effect: replacing very
    // short secrets would blot out ordinary words.
    EXPECT_EQ(text::forLog("token tok-123456 and pw hunter2 and abc", {"tok-123456", "hunter2", "abc", ""}),
              "token [REDACTED] and pw [REDACTED] and abc");
    EXPECT_EQ(text::redactSecrets("xx-secret-secret", {"secret"}), "xx-[REDACTED]-[REDACTED]");
}

} // namespace
} // namespace orvek
