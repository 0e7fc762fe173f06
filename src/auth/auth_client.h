// AuthClient: the agent's REST client for authentication, heartbeats and the streaming config.
// Made by the agent at each start; the starting thread and then the heartbeat thread call it.
// It is also the run's one owner of the bearer token (TokenSource): the other back-end clients
// ask it for the token and report a 401 to it; the agent then signs in again.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"
#include "common/token_source.h"

namespace orvek::auth {

struct AuthData {
    std::string Token;
    std::string ExpiresIn; // read, never used: the expiry is always 7 days

    bool operator==(const AuthData&) const = default;
};

// Reply of POST /api/agents/auth.
struct AuthResponse {
    std::string Message;
    AuthData Data;

    bool operator==(const AuthResponse&) const = default;
};

struct IcecastSettings {
    std::string Host;
    int Port = 0;
    std::string Username;
    std::string Password;
    std::string Mount;

    bool operator==(const IcecastSettings&) const = default;
};

struct HarborSettings {
    int Port = 0;

    bool operator==(const HarborSettings&) const = default;
};

// Reply of GET /api/agent/config: a bare object, not wrapped in "data".
struct StreamingConfig {
    std::string StationID;
    IcecastSettings Icecast;
    HarborSettings Harbor;

    bool operator==(const StreamingConfig&) const = default;
};

// Strict decoders of the two replies: unknown keys are ignored, missing keys leave empty
// values, a value of the wrong JSON type makes the whole reply invalid. No network.
Result<AuthResponse> decodeAuthResponse(std::string_view body);
Result<StreamingConfig> decodeStreamingConfig(std::string_view body);

class AuthClient final : public TokenSource {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};
    static constexpr std::chrono::hours kTokenLifetime{7 * 24};
    static constexpr std::chrono::hours kRenewBefore{1};

    // No network traffic. timeout bounds each request; clock is the present moment (tests move it).
    AuthClient(std::string apiEndpoint, std::string apiKey, std::string apiSecret,
               std::chrono::milliseconds timeout = kDefaultTimeout, Clock clock = {});

    AuthClient(const AuthClient&) = delete;
    AuthClient& operator=(const AuthClient&) = delete;

    // Any thread. Each blocks for at most the time-out per request.
    // A successful sign-in replaces the token and clears a refusal.
    Status Authenticate();
    // The last sign-in was answered 401 or 403: the key or secret is wrong, not the link.
    bool SignInRefused() const;
    // The next sign-in uses these (settings changed while the agent runs).
    void SetCredentials(std::string apiKey, std::string apiSecret);
    Result<std::string> GetToken();
    bool IsAuthenticated() const;
    Status SendHeartbeat();
    Result<StreamingConfig> GetStreamingConfig();

    // TokenSource. token() never signs in; refused() marks the current token refused once and
    // calls the refusal callback (a refusal of an older token is no news).
    std::string token() const override;
    void refused(std::string_view token) override;
    bool TokenRefused() const;
    // Called, with no lock held, on the thread that saw the first 401 for the current token.
    void SetOnRefused(std::function<void()> callback);
    // Cuts a request in flight short; later requests fail at once. For the end of a run.
    void Cancel();

private:
    std::chrono::system_clock::time_point now() const;

    const std::string m_apiEndpoint;
    mutable std::mutex m_tokenMu; // guards the fields up to m_onRefused; never held during a request
    std::string m_apiKey;
    std::string m_apiSecret;
    bool m_signInRefused = false;
    std::string m_token;
    std::chrono::system_clock::time_point m_tokenExpiry{};
    bool m_refused = false;
    std::function<void()> m_onRefused; // guarded by m_tokenMu
    std::stop_source m_cancel;
    http::Client m_httpClient;
    Clock m_clock;
};

} // namespace orvek::auth
