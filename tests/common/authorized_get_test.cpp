/*
 * Runs getAuthorized against a local HTTP server and checks the body or the error text it returns.
 * A table of cases goes through one parameterized test, which makes each request twice, once for
 * each set of failure texts, and compares the result with the text expected for that set. A
 * separate test replaces the fixed token with an owner object and follows which refusals reach it.
 * Handlers must be registered before the server starts, and its URL is known only after that.
 */
#include "common/authorized_get.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/local_server.h"

namespace orvek::http {
namespace {

using namespace std::chrono_literals;

// The first three texts are put before the underlying error with a colon and a space. The status
// text has two slots, code then body: a 404 with "no such thing" becomes "API error (status 404):
// no such thing".
const GetFailureTexts kWrapped{.request = "failed to create request",
                               .send = "failed to fetch",
                               .read = "failed to read response",
                               .status = "API error (status {}): {}"};
// With the other texts left at their defaults, the underlying error comes through without a
// prefix.
const GetFailureTexts kUnwrapped{.status = "API returned status {}: {}"};

struct GetCase {
    const char* name;
    std::string path;      // on the test server; "!" makes the server unreachable
    bool cancelled;
    std::string wrapped;   // expected error (its start) with kWrapped; a body on success
    std::string unwrapped; // the same with kUnwrapped
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of GetCase.
// Failures then show the case name.
void PrintTo(const GetCase& c, std::ostream* os) { *os << c.name; }

class AuthorizedGetTest : public ::testing::TestWithParam<GetCase> {};

TEST_P(AuthorizedGetTest, SendsTheTokenAndNamesTheFailedStep)
{
    const GetCase& c = GetParam();
    test::LocalServer server;
    // Atomic because the handlers run on the server's threads while the test reads the count.
    std::atomic<int> requests{0};
    server.server().Get("/ok", [&](const httplib::Request& req, httplib::Response& res) {
        ++requests;
        // Echoes the header back, so the expected body proves that "tok" was sent as "Bearer tok".
        res.set_content("body for " + req.get_header_value("Authorization"), "text/plain");
    });
    server.server().Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.status = 404;
        res.set_content("no such thing", "text/plain");
    });
    server.server().Get("/long", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        // Twice the 1000 byte maxBody set below, so reading the reply has to fail.
        res.set_content(std::string(2000, 'x'), "text/plain");
    });
    server.start();
    // Taken while the server is up; after the stop it still names the address where nobody listens
    // any more.
    const std::string base = server.url();
    if (c.path == "!")
        server.stop();

    std::stop_source cancel;
    if (c.cancelled)
        cancel.request_stop();
    for (const auto* texts : {&kWrapped, &kUnwrapped}) {
        const std::string& expected = texts == &kWrapped ? c.wrapped : c.unwrapped;
        auto body = getAuthorized(
            {.url = base + (c.path == "!" ? "/ok" : c.path), .token = "tok", .timeout = 5s,
             .cancel = cancel.get_token(), .maxBody = 1000},
            *texts);
        if (body) {
            EXPECT_EQ(*body, expected);
        } else {
            std::string message = body.error().message();
            // The server's address is known only at run time, so it is replaced by "URL" to match
            // the fixed texts in the table.
            if (auto at = message.find(base); at != std::string::npos)
                message.replace(at, base.size(), "URL");
            // Only the start is compared, because the unreachable case ends in a reason the table
            // leaves open.
            EXPECT_TRUE(message.starts_with(expected)) << message;
        }
    }
    // Both cases must fail before anything reaches the network, and the count covers both rounds
    // of the loop.
    if (c.cancelled || c.path.find('\n') != std::string::npos) {
        EXPECT_EQ(requests, 0); // nothing was sent
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthorizedGetTest,
    ::testing::Values(
        GetCase{"Ok", "/ok", false, "body for Bearer tok", "body for Bearer tok"},
        GetCase{"Status", "/missing", false, "API error (status 404): no such thing",
                "API returned status 404: no such thing"},
        GetCase{"TooLong", "/long", false, "failed to read response: reply body larger than 1000 bytes",
                "reply body larger than 1000 bytes"},
        GetCase{"ControlCharacter", "/ok\n", false,
                "failed to create request: GET URL/ok\\n: invalid control character in URL",
                "GET URL/ok\\n: invalid control character in URL"},
        GetCase{"Unreachable", "!", false, "failed to fetch: GET URL/ok: ", "GET URL/ok: "},
        GetCase{"Cancelled", "/ok", true, "failed to fetch: GET URL/ok: request cancelled",
                "GET URL/ok: request cancelled"}),
    [](const auto& info) { return std::string(info.param.name); });

// With a token owner, the token comes from it at each request and only a 401 is reported back,
// with the token that was refused.
TEST(AuthorizedGet, TheTokenOwnerHearsOfA401)
{
    // The current token can be changed between requests, and each refusal is kept in order with
    // the token it names.
    struct Owner final : TokenSource {
        std::string current = "first";
        std::vector<std::string> refusals;
        std::string token() const override { return current; }
        void refused(std::string_view token) override { refusals.emplace_back(token); }
    } owner;
    test::LocalServer server;
    server.server().Get("/api", [&](const httplib::Request& req, httplib::Response& res) {
        const bool known = req.get_header_value("Authorization") == "Bearer second";
        // The token is checked first, then "down": "first" gets 503 with the parameter and 401
        // without it, while "second" gets 200 either way.
        res.status = known ? 200 : req.has_param("down") ? 503 : 401;
        res.set_content(known ? "ok" : "no", "text/plain");
    });
    server.start();
    auto get = [&](const std::string& path) {
        return getAuthorized({.url = server.url() + path, .tokens = &owner, .timeout = 5s}, kUnwrapped);
    };
    // A 503 fails the request but says nothing about the token, so the owner must not be told.
    EXPECT_FALSE(get("/api?down=1"));
    EXPECT_TRUE(owner.refusals.empty());
    auto refused = get("/api");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "API returned status 401: no");
    EXPECT_EQ(owner.refusals, std::vector<std::string>{"first"});
    // The same lambda now succeeds, which shows the token is asked for anew and not kept from the
    // earlier call.
    owner.current = "second";
    EXPECT_EQ(get("/api").value_or(""), "ok");
    EXPECT_EQ(owner.refusals.size(), 1u);
}

} // namespace
} // namespace orvek::http
