// AuthClient against an in-process server whose replies each test scripts.
#include "auth/auth_client.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logger.h"
#include "support/local_server.h"
#include "support/temp_dir.h"

namespace orvek::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Long enough that finding it in a captured log can only mean the token itself was written there.
constexpr const char* kToken = "tok-0123456789abcdef";
// Its length matters: 17 characters give the "[REDACTED - 17 chars]" log line, and they place the
// end of the cut-off JSON body that is expected to fail at byte 42.
constexpr const char* kPassword = "s3cret-icecast-pw";

// The reply one endpoint gives until script() replaces it. It is read afresh for each request, so
// a change reaches clients that already exist.
struct Scripted {
    int status = 200;
    std::string body;
};

// What the latest request to one endpoint carried; each request overwrites the one before.
// hasAuthorization is kept apart because get_header_value() gives an empty string both for a
// missing header and for an empty one.
struct Seen {
    std::string body;
    std::string contentType;
    std::string authorization;
    bool hasAuthorization = false;
};

// Runs a real HTTP server with three routes, each tied to a scripted reply, a record of its latest
// request and a counter. Clients read their time from the fixture, so a test crosses a token's
// seven days by moving clockTicks instead of waiting. Handlers run on the server's threads while
// the test runs on its own, so the replies and records are guarded by mu, and the counters, flags
// and clock are atomics.
class AuthClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auth = {200, authBody(kToken)};
        heartbeat = {200, R"({"message":"ok"})"};
        config = {200, configBody()};
        auto& s = server.server();
        // The handlers hold references into the fixture through this, which is why the server has
        // to stop before those members are destroyed.
        s.Post("/api/agents/auth", [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res, auth, authSeen, authCount);
        });
        s.Post("/api/agents/heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res, heartbeat, heartbeatSeen, heartbeatCount);
        });
        s.Get("/api/agent/config", [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res, config, configSeen, configCount);
        });
        // Started last, so the replies and routes are in place before a request can arrive; that
        // is also why the assignments above need no lock.
        server.start();
    }

    // Frees handlers waiting in answer(), which look at release every 10 ms. Without it, stopping
    // the server could wait out the rest of a 5 s stall.
    void TearDown() override { release = true; }

    // The token is put between quotes, but expiresIn is pasted in as raw JSON. The caller
    // therefore chooses its type: "7d" with its quotes is a string, 604800 a number and null a
    // null.
    static std::string authBody(const std::string& token, const std::string& expiresIn = R"("7d")")
    {
        return R"({"message":"authenticated","data":{"token":")" + token + R"(","expiresIn":)" + expiresIn + "}}";
    }

    // The settings sit at the top level, with no "data" around them as in the sign-in reply.
    // "extra" is a field StreamingConfig has no place for, so decoding has to pass over it.
    static std::string configBody()
    {
        return std::string(R"({"stationId":"st-9","icecast":{"host":"ice.example","port":8010,"username":"source",)") +
               R"("password":")" + kPassword + R"(","mount":"/live.mp3"},"harbor":{"port":8005},"extra":[1,2]})";
    }

    void script(Scripted& target, int status, std::string body)
    {
        // A handler may be copying this reply on a server thread at the same moment.
        std::lock_guard lock(mu);
        target = {status, std::move(body)};
    }

    // Makes every handler wait (up to 5 s, or until the test ends) before answering.
    void stall() { stalled = true; }

    std::unique_ptr<AuthClient> makeClient(std::chrono::milliseconds timeout = AuthClient::kDefaultTimeout)
    {
        // The clock callback holds this, so a client must not outlive the fixture. Since it calls
        // now() each time, setNow() also moves the time for clients made earlier.
        return std::make_unique<AuthClient>(server.url(), "key", "secret", timeout, [this] { return now(); });
    }

    // Rebuilds the time from a plain tick count, which can be an atomic, so client threads may
    // read it while the test sets it. The clock stands still between calls to setNow().
    std::chrono::system_clock::time_point now() const
    {
        return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(clockTicks.load()));
    }
    void setNow(std::chrono::system_clock::time_point t) { clockTicks = t.time_since_epoch().count(); }

    // What the server saw, read under its lock: the server thread wrote it.
    Seen seen(const Seen& which)
    {
        // The argument is a reference, so the copy is made here with the lock held and not at the
        // call, where it would race with a handler.
        std::lock_guard lock(mu);
        return which;
    }

    // Guards the Scripted and Seen members below. The atomics are read without it.
    std::mutex mu;
    Scripted auth, heartbeat, config;
    Seen authSeen, heartbeatSeen, configSeen;
    std::atomic<int> authCount{0}, heartbeatCount{0}, configCount{0};
    std::atomic<bool> stalled{false}, release{false};
    std::atomic<std::chrono::system_clock::rep> clockTicks{
        std::chrono::system_clock::now().time_since_epoch().count()};
    // Last, so it stops (and its handlers end) before the state they touch goes away.
    test::LocalServer server;

private:
    void answer(const httplib::Request& req, httplib::Response& res, const Scripted& reply, Seen& seen,
                std::atomic<int>& count)
    {
        // The wait comes before the lock is taken. Holding mu here would block script() and seen()
        // in the test for as long as the handler stalls.
        if (stalled) {
            // 500 rounds of 10 ms make the 5 s limit.
            for (int i = 0; i < 500 && !release; ++i)
                std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lock(mu);
        // Counted and recorded before the reply goes out, so once a client call has its answer,
        // the test can check both without waiting.
        ++count;
        seen = {req.body, req.get_header_value("Content-Type"), req.get_header_value("Authorization"),
                req.has_header("Authorization")};
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
    }
};

TEST_F(AuthClientTest, FirstGetTokenAuthenticatesWithTheCredentials)
{
    auto client = makeClient();
    EXPECT_FALSE(client->IsAuthenticated());

    auto token = client->GetToken();
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(*token, kToken);
    EXPECT_TRUE(client->IsAuthenticated());
    EXPECT_EQ(authCount, 1);
    const Seen request = seen(authSeen);
    EXPECT_EQ(request.body, R"({"apiKey":"key","apiSecret":"secret"})");
    EXPECT_EQ(request.contentType, "application/json");
    // The sign-in proves itself by the key and secret in its body; the bearer token belongs to the
    // other two endpoints.
    EXPECT_FALSE(request.hasAuthorization);

    // The token is held: the next call asks nothing.
    ASSERT_TRUE(client->GetToken());
    EXPECT_EQ(authCount, 1);
}

TEST_F(AuthClientTest, TokenIsRenewedOnlyInTheLastHourOfItsSevenDays)
{
    struct Case {
        std::chrono::minutes leftBeforeExpiry;
        bool renews;
    };
    // 61 and 59 minutes lie on either side of the one-hour mark; 0 and -5 are at and after the
    // expiry itself.
    for (Case c : {Case{61min, false}, Case{59min, true}, Case{0min, true}, Case{-5min, true}}) {
        SCOPED_TRACE(c.leftBeforeExpiry.count());
        auto start = std::chrono::system_clock::now();
        // Set before signing in, because the expiry is counted from the client's clock at that
        // moment.
        setNow(start);
        script(auth, 200, authBody("first"));
        auto client = makeClient();
        ASSERT_TRUE(client->Authenticate());
        // authCount runs on across the cases, so each one compares with its own starting value.
        int before = authCount;

        script(auth, 200, authBody("second"));
        // With 61 minutes left, the clock stands at 6 days, 22 hours and 59 minutes after the
        // sign-in.
        setNow(start + std::chrono::hours(24 * 7) - c.leftBeforeExpiry);
        // Being valid and being due for renewal are different things: with 59 minutes left the
        // token still counts as authenticated, yet GetToken() replaces it. With exactly 0 left it
        // has already expired.
        EXPECT_EQ(client->IsAuthenticated(), c.leftBeforeExpiry > 0min);
        auto token = client->GetToken();
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_EQ(*token, c.renews ? "second" : "first");
        EXPECT_EQ(authCount - before, c.renews ? 1 : 0);
        EXPECT_TRUE(client->IsAuthenticated());
    }
}

TEST_F(AuthClientTest, AuthenticationFailuresKeepTheHeldToken)
{
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // Only status 200 counts as success, so even 201 fails and its body is quoted. Decoding errors
    // name the fields from the outside in. Bytes are counted from 1: in the last case the object
    // ends at byte 22, a space follows, and "tr" could still begin "true" until the "a" at byte
    // 26.
    const std::vector<Case> cases = {
        {201, "created", "authentication failed with status 201: created"},
        {401, R"({"message":"invalid credentials"})", R"(authentication failed with status 401: {"message":"invalid credentials"})"},
        {500, "", "authentication failed with status 500: "},
        {200, authBody("x", "604800"),
         R"(failed to parse auth response: field "data": field "expiresIn": expected a string, got a number)"},
        {200, R"({"data":{"token":42}})",
         R"(failed to parse auth response: field "data": field "token": expected a string, got a number)"},
        {200, R"({"message":["a"],"data":{}})",
         R"(failed to parse auth response: field "message": expected a string, got an array)"},
        {200, R"({"data":"tok"})",
         R"(failed to parse auth response: field "data": expected an object, got a string)"},
        {200, "[]", "failed to parse auth response: sign-in reply: expected an object, got an array"},
        {200, "<html>", "failed to parse auth response: sign-in reply: invalid JSON at byte 1"},
        {200, R"({"data":{"token":"t"}} trailing)", "failed to parse auth response: sign-in reply: invalid JSON at byte 26"},
    };
    // This client signs in once with the good reply from SetUp(). Every case below then fails on
    // top of that token, which must survive all of them.
    auto client = makeClient();
    ASSERT_TRUE(client->Authenticate());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        script(auth, c.status, c.body);
        auto status = client->Authenticate();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), c.error);
        EXPECT_TRUE(client->IsAuthenticated());
        // The held token is far from its expiry, so this returns it without another sign-in, which
        // would meet the bad reply and fail.
        EXPECT_EQ(client->GetToken().value_or(""), kToken);
    }
}

TEST_F(AuthClientTest, AnyTextExpiresInIsAcceptedAndIgnored)
{
    // Each item is raw JSON: four strings, one of them empty, and a null. A bare number is refused
    // instead, as the failure cases above show.
    for (std::string expiresIn : {R"("7d")", R"("")", R"("1s")", R"("soon")", "null"}) {
        SCOPED_TRACE(expiresIn);
        script(auth, 200, authBody("tok", expiresIn));
        auto start = now();
        auto client = makeClient();
        ASSERT_TRUE(client->Authenticate());
        // The expiry is seven days whatever the reply said.
        setNow(start + std::chrono::hours(24 * 7) - 1min);
        EXPECT_TRUE(client->IsAuthenticated());
        setNow(start);
    }
}

TEST_F(AuthClientTest, EmptyTokenSucceedsThenGetTokenHasNoneWithoutRenewing)
{
    script(auth, 200, authBody(""));
    auto client = makeClient();
    // An empty token is a well-formed reply, so signing in succeeds; it is IsAuthenticated() that
    // does not count it as a token.
    ASSERT_TRUE(client->Authenticate());
    EXPECT_FALSE(client->IsAuthenticated());

    auto token = client->GetToken();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), "no token available");
    // Still the one sign-in from above: the expiry is seven days off, so GetToken() sees nothing
    // to renew and reports the missing token.
    EXPECT_EQ(authCount, 1);

    auto hb = client->SendHeartbeat();
    ASSERT_FALSE(hb);
    EXPECT_EQ(hb.error().message(), "failed to get token: no token available");
    // The heartbeat stops at the missing token and never reaches the server.
    EXPECT_EQ(heartbeatCount, 0);
}

TEST_F(AuthClientTest, HeartbeatSucceedsOnlyWithStatus200)
{
    struct Case {
        int status;
        std::string body;
        std::string error; // empty: success
    };
    // With status 200 the body does not matter, not even as JSON. Any other status fails, 201 and
    // 204 included, and the body is added to the error.
    const std::vector<Case> cases = {
        {200, "", ""},
        {200, "not json either", ""},
        {204, "", "heartbeat failed with status 204: "},
        {201, "created", "heartbeat failed with status 201: created"},
        {503, "maintenance", "heartbeat failed with status 503: maintenance"},
    };
    auto client = makeClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        script(heartbeat, c.status, c.body);
        auto status = client->SendHeartbeat();
        if (c.error.empty()) {
            EXPECT_TRUE(status) << status.error().message();
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().message(), c.error);
        }
        const Seen request = seen(heartbeatSeen);
        EXPECT_EQ(request.authorization, std::string("Bearer ") + kToken);
        EXPECT_EQ(request.body, "");
        EXPECT_EQ(request.contentType, "");
    }
    // The first heartbeat signs in and the other four use the same token; their failures do not
    // cause a new sign-in.
    EXPECT_EQ(authCount, 1);
}

// The client owns the token: a 401 marks it refused once (however many calls saw it) and tells
// the owner's callback; only a new sign-in clears it. A refusal of an older token is no news.
TEST_F(AuthClientTest, A401MarksTheTokenRefusedOnce)
{
    auto client = makeClient();
    // Declared after the client, yet safe to capture by reference only while the client makes no
    // calls after this scope ends.
    std::atomic<int> told{0};
    client->SetOnRefused([&] { ++told; });
    ASSERT_TRUE(client->Authenticate());
    EXPECT_EQ(client->token(), kToken);

    script(heartbeat, 401, R"({"message":"unauthorized"})");
    script(config, 401, R"({"message":"unauthorized"})");
    EXPECT_FALSE(client->SendHeartbeat());
    // The second of three refusals of one token, through a different endpoint. The mark belongs to
    // the token, so the callback has run once when all three are done.
    EXPECT_FALSE(client->GetStreamingConfig());
    EXPECT_FALSE(client->SendHeartbeat());
    EXPECT_TRUE(client->TokenRefused());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(authCount, 1); // signing in again is the owner's call, not each request's

    script(auth, 200, authBody("tok-new"));
    ASSERT_TRUE(client->Authenticate());
    EXPECT_FALSE(client->TokenRefused());
    // The refused token is named in the call and differs from the held "tok-new", so neither the
    // mark nor the callback count changes.
    client->refused(kToken); // a late 401 for the old token
    EXPECT_FALSE(client->TokenRefused());
    EXPECT_EQ(told, 1);
    // Only a 401 speaks about the token; a 503 fails the heartbeat and leaves the token unmarked.
    script(heartbeat, 503, "maintenance");
    EXPECT_FALSE(client->SendHeartbeat());
    EXPECT_FALSE(client->TokenRefused());
}

TEST_F(AuthClientTest, HeartbeatAndConfigReportAFailedRenewal)
{
    // No token is held yet, so each call below first tries to sign in. The error grows a prefix at
    // each level: the request, then GetToken(), then the sign-in itself.
    script(auth, 401, "bad key");
    auto client = makeClient();
    auto hb = client->SendHeartbeat();
    ASSERT_FALSE(hb);
    EXPECT_EQ(hb.error().message(), "failed to get token: failed to refresh token: authentication failed with status 401: bad key");
    auto cfg = client->GetStreamingConfig();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "failed to get token: failed to refresh token: authentication failed with status 401: bad key");
    EXPECT_EQ(heartbeatCount + configCount, 0);
}

TEST_F(AuthClientTest, StreamingConfigIsDecodedAndLoggedWithoutThePassword)
{
    log::Capture capture;
    auto client = makeClient();
    auto cfg = client->GetStreamingConfig();
    ASSERT_TRUE(cfg) << cfg.error().message();
    StreamingConfig expected{"st-9", {"ice.example", 8010, "source", kPassword, "/live.mp3"}, {8005}};
    EXPECT_EQ(*cfg, expected);
    EXPECT_EQ(seen(configSeen).authorization, std::string("Bearer ") + kToken);

    // The whole log is compared, so an extra or reordered line fails the test. The capture began
    // before the client signed in, so that sign-in must log nothing either. "200 200 OK" is the
    // status code followed by the full status text.
    std::vector<std::string> want = {
        "🔧 Fetching streaming config from: " + server.url() + "/api/agent/config",
        "📡 Sending streaming config request...",
        "📥 Config response status: 200 200 OK",
        "✅ Streaming config received:",
        "   Station ID: st-9",
        "   Icecast Host: ice.example",
        "   Icecast Port: 8010",
        "   Icecast Username: source",
        "   Icecast Mount: /live.mp3",
        "   Icecast Password: [REDACTED - 17 chars]",
    };
    EXPECT_EQ(capture.lines(), want);
    EXPECT_FALSE(capture.contains(kPassword));
    EXPECT_FALSE(capture.contains(kToken));
}

TEST_F(AuthClientTest, EnvelopedConfigDecodesToEmptyValues)
{
    // Wrapped in "data", the settings are no longer at the top level where the decoder looks.
    // Unknown fields are passed over and absent ones keep their defaults, so the result is a
    // success with an empty config.
    script(config, 200, R"({"message":"ok","data":)" + configBody() + "}");
    auto client = makeClient();
    auto cfg = client->GetStreamingConfig();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(*cfg, StreamingConfig{});
}

TEST_F(AuthClientTest, MalformedOrRefusedConfigFailsWithoutLeakingThePassword)
{
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    const std::string pw = kPassword;
    // Each body carries the password, so each error and log line is a chance to leak it. In the
    // cut-off body, 24 characters come before the password and 17 belong to it, so the input ends
    // at byte 41 and the error points to 42, just past it.
    const std::vector<Case> cases = {
        {200, R"({"icecast":{"password":")" + pw + R"(","port":"8000"}})",
         R"(failed to parse config response: field "icecast": field "port": expected a whole number, got a string)"},
        {200, R"({"icecast":{"password":")" + pw + R"(","port":8000.5}})",
         R"(failed to parse config response: field "icecast": field "port": expected a whole number, got a number with a fraction)"},
        {200, R"({"icecast":{"password":")" + pw + R"(","port":99999999999}})",
         R"(failed to parse config response: field "icecast": field "port": expected a whole number from -2147483648 to 2147483647, got a number outside that range)"},
        {200, R"({"stationId":7,"icecast":{"password":")" + pw + R"("}})",
         R"(failed to parse config response: field "stationId": expected a string, got a number)"},
        {200, R"({"harbor":{"port":true},"icecast":{"password":")" + pw + R"("}})",
         R"(failed to parse config response: field "harbor": field "port": expected a whole number, got a boolean)"},
        {200, R"({"icecast":[")" + pw + R"("]})",
         R"(failed to parse config response: field "icecast": expected an object, got an array)"},
        {200, R"({"icecast":{"password":")" + pw, "failed to parse config response: streaming configuration: invalid JSON at byte 42"},
        {500, "internal error", "config request failed with status 500: internal error"},
        // A refusal that still carries the config must not carry the password into errors and logs.
        {403, R"({"icecast":{"password":")" + pw + R"("}})",
         R"(config request failed with status 403: {"icecast":{"password":"[REDACTED]"}})"},
    };
    auto client = makeClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A new capture for each case, so the searches below see only that case's lines.
        log::Capture capture;
        script(config, c.status, c.body);
        auto cfg = client->GetStreamingConfig();
        ASSERT_FALSE(cfg);
        EXPECT_EQ(cfg.error().message(), c.error);
        EXPECT_FALSE(capture.contains(pw)) << capture.text();
        // "failed to parse config response: " is 33 characters long. Cutting it off leaves the
        // reason, which the log repeats after its own capitalised prefix.
        if (c.status == 200)
            EXPECT_TRUE(capture.contains("❌ Failed to parse config response: " + c.error.substr(33)));
        else
            EXPECT_TRUE(capture.contains("❌ Config request failed with status "));
    }
}

TEST_F(AuthClientTest, ATokenInARefusedAuthReplyIsRedacted)
{
    // Status 201 turns a complete sign-in reply into an error that quotes its body, token
    // included, unless the token is blanked first.
    script(auth, 201, authBody("leaky-token-value"));
    auto client = makeClient();
    auto status = client->Authenticate();
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), StartsWith("authentication failed with status 201: "));
    EXPECT_THAT(status.error().message(), HasSubstr(R"("token":"[REDACTED]")"));
    EXPECT_THAT(status.error().message(), Not(HasSubstr("leaky-token-value")));
}

// Text from the back end cannot start log lines of its own, in errors or in the logged config.
TEST_F(AuthClientTest, BackEndTextStaysOnItsLine)
{
    // Starts with a line break and then looks like a log line, so written out raw it would pass
    // for a separate entry.
    const std::string forged = "\n2025/03/07 09:15:02 app.cpp:1: ✓ forged";
    script(heartbeat, 503, "down" + forged);
    // In this raw string the backslashes are JSON escapes. Decoding turns them into real line
    // breaks and an escape character, which the log must print as visible text again.
    script(config, 200,
           R"({"stationId":"st-9\n","icecast":{"host":"ice\r\nexample","username":"src\u001b[2J","mount":"/m\n"}})");
    log::Capture capture;
    auto client = makeClient();
    auto hb = client->SendHeartbeat();
    ASSERT_FALSE(hb);
    EXPECT_EQ(hb.error().message(),
              "heartbeat failed with status 503: down\\n2025/03/07 09:15:02 app.cpp:1: ✓ forged");
    ASSERT_TRUE(client->GetStreamingConfig());
    EXPECT_TRUE(capture.contains("   Station ID: st-9\\n"));
    EXPECT_TRUE(capture.contains("   Icecast Host: ice\\r\\nexample"));
    EXPECT_TRUE(capture.contains("   Icecast Username: src\\x1b[2J"));
    EXPECT_TRUE(capture.contains("   Icecast Mount: /m\\n"));
    for (const auto& line : capture.lines())
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;

    script(auth, 401, "bad key" + forged);
    auto refused = makeClient()->Authenticate();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "authentication failed with status 401: bad key\\n2025/03/07 09:15:02 app.cpp:1: ✓ forged");
}

TEST_F(AuthClientTest, SlowRepliesFailAsTransportFailures)
{
    // 300 ms is well under the 5 s stall, so the client gives up first. The sign-in comes before
    // stall() so that there is a token to work with later.
    auto client = makeClient(300ms);
    ASSERT_TRUE(client->Authenticate());
    stall();
    // Expired, so the heartbeat must authenticate again and meets the stalled server there.
    setNow(now() + std::chrono::hours(24 * 8));

    auto status = client->Authenticate();
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(),
                StartsWith("failed to send auth request: POST " + server.url() + "/api/agents/auth: "));
    EXPECT_THAT(status.error().message(), HasSubstr("timed out"));

    auto hb = client->SendHeartbeat();
    ASSERT_FALSE(hb);
    EXPECT_THAT(hb.error().message(), StartsWith("failed to get token: failed to refresh token: failed to send auth request: "));

    // A fresh token (clock back) lets the heartbeat and config requests themselves time out.
    setNow(now() - std::chrono::hours(24 * 8));
    // With the clock back, the token has its full seven days again, so no sign-in is needed and
    // the request that times out is the heartbeat's own.
    hb = client->SendHeartbeat();
    ASSERT_FALSE(hb);
    EXPECT_THAT(hb.error().message(), StartsWith("failed to send heartbeat: POST " + server.url()));

    log::Capture capture;
    auto cfg = client->GetStreamingConfig();
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().message(), StartsWith("failed to send config request: GET " + server.url()));
    EXPECT_TRUE(capture.contains("❌ Failed to send config request: GET "));
}

TEST_F(AuthClientTest, UnreachableBackEndIsATransportFailure)
{
    AuthClient client("http://127.0.0.1:" + std::to_string(test::freePort()), "key", "secret");
    auto status = client.Authenticate();
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), StartsWith("failed to send auth request: POST http://127.0.0.1:"));
    EXPECT_FALSE(client.IsAuthenticated());

    // The constructor takes any text as the address; a bad one shows up as a transport failure at
    // the first request.
    AuthClient bad("not a url", "key", "secret");
    EXPECT_THAT(bad.Authenticate().error().message(), StartsWith("failed to send auth request: POST not a url/api/agents/auth: "));
}

TEST_F(AuthClientTest, OversizedRepliesAreRefusedWithoutCrashing)
{
    // 20u << 20 is 20,971,520 characters, above the limit of 16,777,216 bytes. The JSON itself is
    // valid, so only its size can make it fail.
    std::string huge = R"({"message":")" + std::string(20u << 20, 'x') + R"(","data":{"token":"t"}})";
    script(auth, 200, huge);
    auto client = makeClient();
    auto status = client->Authenticate();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "failed to read auth response: reply body larger than 16777216 bytes");
    EXPECT_FALSE(client->IsAuthenticated());

    script(auth, 200, authBody(kToken));
    script(heartbeat, 200, huge); // a 200 heartbeat's body is never needed
    EXPECT_TRUE(client->SendHeartbeat());
    script(config, 200, huge);
    auto cfg = client->GetStreamingConfig();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "failed to read config response: reply body larger than 16777216 bytes");
}

TEST_F(AuthClientTest, ConcurrentCallersShareOneToken)
{
    auto client = makeClient();
    std::atomic<int> failures{0};
    {
        // Leaving this block joins the threads, so the counters are final when they are checked.
        // The threads count failures in an atomic and the test's own thread does the asserting.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 5; ++i) {
                    if (!client->SendHeartbeat() || !client->GetToken())
                        ++failures;
                    (void)client->IsAuthenticated();
                }
            });
        }
    }
    EXPECT_EQ(failures, 0);
    // Four threads of five rounds each make 20 heartbeats, with none lost or repeated.
    EXPECT_EQ(heartbeatCount, 20);
    EXPECT_GE(authCount, 1);
}

TEST(AuthDecoders, DecodeRepliesStrictly)
{
    auto auth = decodeAuthResponse(R"({"message":"m","data":{"token":"t","expiresIn":"7d","more":1},"x":null})");
    ASSERT_TRUE(auth);
    EXPECT_EQ(*auth, (AuthResponse{"m", {"t", "7d"}}));
    // A null reply decodes to empty values. The fallback holds "x" so that a failed decode cannot
    // pass for that empty result.
    EXPECT_EQ(decodeAuthResponse("null").value_or(AuthResponse{"x", {}}), AuthResponse{});
    EXPECT_EQ(decodeAuthResponse(R"({"data":null})").value_or(AuthResponse{"x", {}}), AuthResponse{});
    EXPECT_FALSE(decodeAuthResponse(""));
    EXPECT_FALSE(decodeAuthResponse("\"text\""));

    // 8000.0 has no fraction left over, so it is taken as the whole number 8000, while 8000.5 is
    // refused in the config cases above.
    auto cfg = decodeStreamingConfig(R"({"icecast":{"port":8000.0},"harbor":null})");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Icecast.Port, 8000);
    EXPECT_FALSE(decodeStreamingConfig(R"({"harbor":{"port":-99999999999}})"));
    // A number beyond any range is an invalid reply, not an escaping exception.
    EXPECT_EQ(decodeStreamingConfig(R"({"harbor":{"port":1e400}})").error().message(),
              "streaming configuration: invalid JSON");
    EXPECT_EQ(decodeAuthResponse(R"({"message":-1e999})").error().message(), "sign-in reply: invalid JSON");
    // Deep nesting is a parse result, not a stack overflow.
    std::string deep(100000, '[');
    // This text never closes its brackets; the next one closes all 100,000 and is refused all the
    // same.
    EXPECT_FALSE(decodeStreamingConfig(deep));
    EXPECT_FALSE(decodeAuthResponse(deep + std::string(100000, ']')));
}

} // namespace
} // namespace orvek::auth
