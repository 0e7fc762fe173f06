/*
 * Sends requests from http::Client to a server in the same process and checks the answers, the
 * error texts, the body limit and cancelling. A test receives either a response, whatever its
 * status, or an error that starts with the method and a redacted address. The client's limits,
 * such as timeout, body size and stop token, are set on the object before send() is called.
 */
#include "common/http_client.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/local_server.h"

namespace orvek::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// SetUp registers every route before the server starts and runs anew for each test. The routes are
// built to provoke one behaviour each: echoing what was sent, redirecting without end, leaving
// HTTP by a redirect, answering late, or sending a large body.
class HttpClientTest : public ::testing::Test {
protected:
    test::LocalServer server;

    void SetUp() override
    {
        auto& s = server.server();
        s.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("hello " + req.get_header_value("Authorization"), "text/plain");
        });
        s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 201;
            res.set_content(req.body + "|" + req.get_header_value("Content-Type"), "text/plain");
        });
        // Each hop redirects to the next number, so the chain never ends and only the client's own
        // limit can stop it.
        s.Get("/loop/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
        });
        s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
        s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            res.set_content("late", "text/plain");
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(3000, 'b'), "text/plain");
        });
        server.start();
    }
};

TEST_F(HttpClientTest, RequestsCarryHeadersAndBodies)
{
    Client client(std::chrono::seconds(5));
    auto r = client.send({.url = server.url() + "/ok", .headers = {bearer("tok")}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->statusText, "200 OK");
    EXPECT_EQ(r->body, "hello Bearer tok");

    r = client.send({.method = "POST", .url = server.url() + "/echo",
                     .headers = {{"Content-Type", "application/json"}}, .body = "{\"a\":1}"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "{\"a\":1}|application/json");
}

TEST_F(HttpClientTest, TransportFailuresNameMethodAndAddress)
{
    // 300 ms is well under the 1500 ms that /slow sleeps, so that request must time out.
    Client quick(std::chrono::milliseconds(300));
    struct Case {
        std::string method, url, prefix;
    };
    const Case cases[] = {
        {"GET", server.url() + "/slow", "GET " + server.url() + "/slow: "},
        {"GET", server.url() + "/loop/0", "GET " + server.url() + "/loop/0: "},
        {"GET", server.url() + "/to-file", "GET " + server.url() + "/to-file: "},
        {"POST", "file:///etc/passwd", "POST file:///etc/passwd: "},
        {"GET", "ftp://127.0.0.1/x", "GET ftp://127.0.0.1/x: "},
        // A pre-signed or credentialled address is shown without its secrets, on one line.
        {"GET", "http://user:secret@" + server.url().substr(7) + "/slow?X-Amz-Signature=secret#secret",
         "GET " + server.url() + "/slow: "},
        {"GET", server.url() + "/x\n?sig=secret", "GET " + server.url() + "/x\\n: invalid control character"},
    };
    for (const auto& c : cases) {
        auto r = quick.send({.method = c.method, .url = c.url});
        ASSERT_FALSE(r) << c.url << " gave status " << r->status;
        EXPECT_THAT(r.error().message(), StartsWith(c.prefix));
        // Looks at the whole message, since the transport's own text after the prefix could repeat
        // the address.
        EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("secret")));
    }
}

TEST_F(HttpClientTest, BodiesAreCappedOrStreamed)
{
    Client client(std::chrono::seconds(5));
    client.setMaxBodyBytes(1000);
    auto r = client.send({.url = server.url() + "/big"});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("larger than 1000 bytes"));

    size_t seen = 0;
    // With a receiver the 1000-byte limit does not apply: all 3000 bytes pass through the function
    // and the response's own body stays empty.
    r = client.send({.url = server.url() + "/big"}, [&](long status, std::string_view chunk) {
        EXPECT_EQ(status, 200);
        seen += chunk.size();
        return true;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(seen, 3000u);
    EXPECT_TRUE(r->body.empty());

    // A receiver that returns false ends the transfer by choice, so the result is a response
    // marked aborted and not an error.
    r = client.send({.url = server.url() + "/big"}, [](long, std::string_view) { return false; });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->aborted);
}

TEST_F(HttpClientTest, StopTokenCancelsATransfer)
{
    Client client;
    std::stop_source stop;
    client.setStopToken(stop.get_token());
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    auto r = client.send({.url = server.url() + "/slow"});
    // Joined before the assertions, because an early return with the thread still joinable would
    // end the program.
    canceller.join();
    ASSERT_FALSE(r);
    // The server answers only after 1500 ms and the stop comes at about 100 ms, so the error must
    // come from the token.
    EXPECT_THAT(r.error().message(), HasSubstr("request cancelled"));
}

} // namespace
} // namespace orvek::http
