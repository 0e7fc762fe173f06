/*
 * Signs the agent in to the back end over HTTP with a key and secret, keeps the bearer token it
 * gets, and sends heartbeat and configuration requests with it. Those requests begin with
 * GetToken(), which signs in first when the token is missing or close to its expiry. A 401 to one
 * of them goes to refused(), which tells the owner through a callback; the new sign-in is left to
 * a later Authenticate(). Token, expiry, credentials and the two refusal flags share one mutex,
 * which is released before a request goes out, so other threads can read the state meanwhile.
 */
#include "auth/auth_client.h"

#include <expected>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_util.h"
#include "common/logger.h"
#include "common/text.h"

namespace orvek::auth {
namespace {

// A failed request's body goes into errors and log lines; keep any token or password that a
// misbehaving back end put in it out of them, and its line breaks too.
std::string scrubAuthBody(const std::string& body, std::string_view apiSecret)
{
    // Decoded here just to learn which string to hide. The secret is hidden as well because it was
    // part of the request, and a reply may echo it.
    std::string token;
    if (auto decoded = decodeAuthResponse(body))
        token = decoded->Data.Token;
    return text::forLog(body, {token, apiSecret});
}

std::string scrubConfigBody(const std::string& body, std::string_view token)
{
    // Same approach as for the sign-in reply, but here the values to hide are the Icecast password
    // and the bearer token the request carried.
    std::string password;
    if (auto decoded = decodeStreamingConfig(body))
        password = decoded->Icecast.Password;
    return text::forLog(body, {password, token});
}

} // namespace

Result<AuthResponse> decodeAuthResponse(std::string_view body)
{
    auto root = json::parseObject(body, "sign-in reply");
    if (!root)
        return std::unexpected(root.error());
    AuthResponse out;
    // The nested object is read by a callback that writes into the same out, so one readFields
    // call on the root walks both levels and a failure inside "data" comes back through it.
    auto data = [&](const json::Json& d) {
        return json::readFields(d, {{"token", &out.Data.Token}, {"expiresIn", &out.Data.ExpiresIn}});
    };
    if (auto r = json::readFields(*root, {{"message", &out.Message}, {"data", data}}); !r)
        return std::unexpected(r.error());
    return out;
}

Result<StreamingConfig> decodeStreamingConfig(std::string_view body)
{
    auto root = json::parseObject(body, "streaming configuration");
    if (!root)
        return std::unexpected(root.error());
    // Filled in place through the pointers below. It is returned only after the whole walk
    // succeeded, so a caller does not see a half-read configuration.
    StreamingConfig out;
    auto icecast = [&](const json::Json& v) {
        return json::readFields(v, {{"host", &out.Icecast.Host},
                                    {"port", &out.Icecast.Port},
                                    {"username", &out.Icecast.Username},
                                    {"password", &out.Icecast.Password},
                                    {"mount", &out.Icecast.Mount}});
    };
    auto harbor = [&](const json::Json& v) { return json::readFields(v, {{"port", &out.Harbor.Port}}); };
    if (auto r = json::readFields(*root, {{"stationId", &out.StationID}, {"icecast", icecast}, {"harbor", harbor}});
        !r)
        return std::unexpected(r.error());
    return out;
}

AuthClient::AuthClient(std::string apiEndpoint, std::string apiKey, std::string apiSecret,
                       std::chrono::milliseconds timeout, Clock clock)
    : m_apiEndpoint(std::move(apiEndpoint)),
      m_apiKey(std::move(apiKey)),
      m_apiSecret(std::move(apiSecret)),
      m_httpClient(timeout),
      m_clock(std::move(clock))
{
    // Ties the HTTP client to m_cancel once, at construction, so that Cancel() reaches the
    // requests of all methods without their having to pass a token along.
    m_httpClient.setStopToken(m_cancel.get_token());
}

std::string AuthClient::token() const
{
    std::lock_guard lock(m_tokenMu);
    return m_token;
}

// The caller passes the token it sent, not the current one. If a request went out with token A and
// another thread signed in and got B before the 401 arrived, A no longer equals m_token and the
// report is dropped; otherwise the fresh token B would be marked refused.
void AuthClient::refused(std::string_view token)
{
    std::function<void()> callback;
    {
        std::lock_guard lock(m_tokenMu);
        if (token != m_token || m_refused)
            return;
        m_refused = true;
        // Copied under the lock and called after it is released. The mutex is not recursive, so a
        // callback that calls TokenRefused() or Authenticate() would otherwise lock it twice on
        // the same thread.
        callback = m_onRefused;
    }
    if (callback)
        callback();
}

bool AuthClient::TokenRefused() const
{
    std::lock_guard lock(m_tokenMu);
    return m_refused;
}

void AuthClient::SetOnRefused(std::function<void()> callback)
{
    std::lock_guard lock(m_tokenMu);
    m_onRefused = std::move(callback);
}

void AuthClient::Cancel() { m_cancel.request_stop(); }

bool AuthClient::SignInRefused() const
{
    std::lock_guard lock(m_tokenMu);
    return m_signInRefused;
}

// Leaves the current token, its expiry and both refusal flags alone. The new pair takes effect
// when Authenticate() next runs, either called directly or from GetToken() near the expiry.
void AuthClient::SetCredentials(std::string apiKey, std::string apiSecret)
{
    std::lock_guard lock(m_tokenMu);
    m_apiKey = std::move(apiKey);
    m_apiSecret = std::move(apiSecret);
}

// An empty clock means the system clock. Several callers hold m_tokenMu here, so a supplied clock
// must not call back into this object's locking methods.
std::chrono::system_clock::time_point AuthClient::now() const
{
    return m_clock ? m_clock() : std::chrono::system_clock::now();
}

// Takes the credentials, posts them as JSON, and stores the token of a 200 reply. On any failure
// the previous token and its expiry stay in place, so a token that is still valid can go on being
// used.
Status AuthClient::Authenticate()
{
    // Work on copies: SetCredentials() may run during the request, and the scrubbing of a failed
    // reply needs the secret that was actually sent.
    std::string apiKey, apiSecret;
    {
        std::lock_guard lock(m_tokenMu);
        apiKey = m_apiKey;
        apiSecret = m_apiSecret;
    }
    nlohmann::ordered_json request{{"apiKey", apiKey}, {"apiSecret", apiSecret}};
    std::string body;
    try {
        // Invalid UTF-8 in the credentials is sent as U+FFFD rather than refused.
        body = request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
        return wrap("failed to marshal auth request", Error(e.what()));
    }

    http::Request post;
    post.method = "POST";
    post.url = fmt::format("{}/api/agents/auth", m_apiEndpoint);
    post.headers = {{"Content-Type", "application/json"}};
    post.body = std::move(body);

    auto reply = http::exchange(m_httpClient, post);
    if (!reply) {
        return wrap(reply.error().reading ? "failed to read auth response" : "failed to send auth request",
                    reply.error().error);
    }
    {
        // Set from each reply that arrives, so a later 200 or 500 clears an earlier refusal. When
        // no reply could be read, the function has already returned and the previous answer
        // stands.
        std::lock_guard lock(m_tokenMu);
        m_signInRefused = reply->status == 401 || reply->status == 403;
    }
    if (reply->status != 200)
        return fail("authentication failed with status {}: {}", reply->status, scrubAuthBody(reply->body, apiSecret));

    auto decoded = decodeAuthResponse(reply->body);
    if (!decoded)
        return wrap("failed to parse auth response", decoded.error());

    // Token, expiry and refusal flag change under one lock, so no reader sees the new token with
    // the old expiry. The lifetime is counted from the moment the reply has been decoded.
    std::lock_guard lock(m_tokenMu);
    m_token = std::move(decoded->Data.Token);
    m_tokenExpiry = now() + kTokenLifetime;
    m_refused = false;
    return ok();
}

// Returns a copy of the token, signing in first when needed; that may block for a request. The
// refusal flag is not looked at, so a refused token is still handed out until a sign-in replaces
// it.
Result<std::string> AuthClient::GetToken()
{
    bool renew = false;
    {
        std::lock_guard lock(m_tokenMu);
        // The expiry starts at the clock's epoch, so with a real clock the first call signs in.
        // After a sign-in on Monday at 12:00 the token expires the next Monday at 12:00, and calls
        // later than 11:00 that day renew it.
        renew = now() + kRenewBefore > m_tokenExpiry;
    }
    // Outside the lock, because Authenticate() takes the same mutex itself.
    if (renew) {
        if (auto s = Authenticate(); !s)
            return wrap("failed to refresh token", s.error());
    }
    std::lock_guard lock(m_tokenMu);
    // A 200 reply without a token field decodes to an empty string, so a sign-in can succeed and
    // still leave nothing to return.
    if (m_token.empty())
        return fail("no token available");
    return m_token;
}

// Judged from the stored token and the clock, without a request. A 401 does not change the result;
// TokenRefused() reports that.
bool AuthClient::IsAuthenticated() const
{
    std::lock_guard lock(m_tokenMu);
    return !m_token.empty() && now() < m_tokenExpiry;
}

// Succeeds on status 200 alone. The token is held in a local copy, so the header, the 401 report
// and the scrubbing all concern the token that was sent, even if another thread signs in
// meanwhile.
Status AuthClient::SendHeartbeat()
{
    auto token = GetToken();
    if (!token)
        return wrap("failed to get token", token.error());

    http::Request post;
    post.method = "POST";
    post.url = fmt::format("{}/api/agents/heartbeat", m_apiEndpoint);
    // An empty value drops libcurl's default form content type: the heartbeat has no body.
    post.headers = {http::bearer(*token), {"Content-Type", ""}};

    auto reply = http::exchange(m_httpClient, post);
    if (!reply) {
        // A 200 is success with its body unread, so failing to read that body changes nothing.
        if (reply.error().reading && reply.error().status == 200)
            return ok();
        // The status line had arrived but the body broke off, so the status is reported with an
        // empty body text.
        if (reply.error().reading)
            return fail("heartbeat failed with status {}: ", reply.error().status);
        return wrap("failed to send heartbeat", reply.error().error);
    }
    // Reported before the error return below, which a 401 takes as well.
    if (reply->status == 401)
        refused(*token);
    if (reply->status != 200)
        return fail("heartbeat failed with status {}: {}", reply->status, text::forLog(reply->body, {*token}));
    return ok();
}

// Fetches and decodes the configuration, logging each stage. Nothing is cached: each call sends a
// new request.
Result<StreamingConfig> AuthClient::GetStreamingConfig()
{
    auto token = GetToken();
    if (!token)
        return wrap("failed to get token", token.error());

    http::Request get;
    get.method = "GET";
    get.url = fmt::format("{}/api/agent/config", m_apiEndpoint);
    get.headers = {http::bearer(*token)};
    ORVEK_LOG("🔧 Fetching streaming config from: {}", text::forLog(get.url));

    ORVEK_LOG("📡 Sending streaming config request...");
    auto reply = http::exchange(m_httpClient, get);
    // The reading flag separates a request that got no reply from one whose reply broke off, so
    // that log and error name the right stage.
    if (!reply && !reply.error().reading) {
        ORVEK_LOG("❌ Failed to send config request: {}", reply.error().error);
        return wrap("failed to send config request", reply.error().error);
    }
    if (!reply) {
        ORVEK_LOG("❌ Failed to read config response body: {}", reply.error().error);
        return wrap("failed to read config response", reply.error().error);
    }
    ORVEK_LOG("📥 Config response status: {} {}", reply->status, text::forLog(reply->statusText));

    if (reply->status == 401)
        refused(*token);
    if (reply->status != 200) {
        // Scrubbed once and used for both the log line and the returned error, so neither gets the
        // raw body.
        std::string body = scrubConfigBody(reply->body, *token);
        ORVEK_LOG("❌ Config request failed with status {}: {}", reply->status, body);
        return fail("config request failed with status {}: {}", reply->status, body);
    }

    auto config = decodeStreamingConfig(reply->body);
    if (!config) {
        // Not the body: it carries the Icecast password.
        ORVEK_LOG("❌ Failed to parse config response: {}", config.error());
        return wrap("failed to parse config response", config.error());
    }

    ORVEK_LOG("✅ Streaming config received:");
    ORVEK_LOG("   Station ID: {}", text::forLog(config->StationID));
    ORVEK_LOG("   Icecast Host: {}", text::forLog(config->Icecast.Host));
    ORVEK_LOG("   Icecast Port: {}", config->Icecast.Port);
    ORVEK_LOG("   Icecast Username: {}", text::forLog(config->Icecast.Username));
    ORVEK_LOG("   Icecast Mount: {}", text::forLog(config->Icecast.Mount));
    ORVEK_LOG("   Icecast Password: [REDACTED - {} chars]", config->Icecast.Password.size());
    return config;
}

} // namespace orvek::auth
