// AuthClient: the agent's REST client for authentication, heartbeats and the streaming config.
// Made by the agent at each start; the starting thread and then the heartbeat thread call it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"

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

class AuthClient {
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
    Status Authenticate();
    Result<std::string> GetToken();
    bool IsAuthenticated() const;
    Status SendHeartbeat();
    Result<StreamingConfig> GetStreamingConfig();

private:
    std::chrono::system_clock::time_point now() const;

    const std::string m_apiEndpoint;
    const std::string m_apiKey;
    const std::string m_apiSecret;
    mutable std::mutex m_tokenMu; // guards m_token and m_tokenExpiry; never held during a request
    std::string m_token;
    std::chrono::system_clock::time_point m_tokenExpiry{};
    http::Client m_httpClient;
    Clock m_clock;
};

} // namespace orvek::auth
