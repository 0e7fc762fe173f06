// HttpClient: the one small HTTP client over libcurl that every back-end call uses.
// One client may be used from several threads; calls on it are serialised.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace orvek::http {

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body; // sent as is; none means no body
};

// The head of a reply (of the last hop of a redirect): its status and header fields, names in
// lower case, in the order they came.
struct Head {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> fields;

    // The first field of that (lower-case) name; empty when there is none.
    std::string field(std::string_view name) const;
};

struct Response {
    long status = 0;
    std::string statusText;  // "200 OK": the code and its reason phrase
    std::string body;        // empty when the body went to a sink
    bool aborted = false;    // the sink asked to stop
};

// Receives the body chunk by chunk with the reply's status; returning false stops the transfer.
using BodySink = std::function<bool(long status, std::string_view chunk)>;
// The same with the reply's head (validators, Content-Range) at hand.
using HeadedBodySink = std::function<bool(const Head& head, std::string_view chunk)>;

// Follows up to 10 redirects over http and https only, takes a proxy from the environment,
// verifies TLS certificates. A header value or address holding a control character is refused
// before anything is sent (a line break would smuggle in headers). A transport failure comes back as
// `<Method> "<url>": <reason>`, e.g. `Get "http://x/": Timeout was reached`, the address shown
// without user:password, query and fragment.
class Client {
public:
    // timeout bounds each whole request; zero means none.
    explicit Client(std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Buffers the body, up to maxBodyBytes (default 64 MiB; larger replies fail).
    Result<Response> send(const Request& request) const;
    // Streams the body into sink.
    Result<Response> send(const Request& request, const BodySink& sink) const;
    Result<Response> send(const Request& request, const HeadedBodySink& sink) const;

    // A transfer in progress stops early once this token is stopped.
    void setStopToken(std::stop_token token);
    void setMaxBodyBytes(size_t bytes);

private:
    Result<Response> sendWith(const Request& request, const BodySink* sink, const HeadedBodySink* headedSink) const;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Where a buffered exchange failed: before the reply began, or while its body was read (then
// the status is known).
struct ExchangeError {
    bool reading = false;
    long status = 0;
    Error error;
};

// One request with the whole body buffered, up to maxBodyBytes ("reply body larger than N
// bytes" past that).
std::expected<Response, ExchangeError> exchange(const Client& client, const Request& request,
                                                size_t maxBodyBytes = size_t{16} << 20);

// "Bearer <token>" header pair.
std::pair<std::string, std::string> bearer(std::string_view token);

// A failed request's error: "GET http://host/path: reason", the address without credentials,
// query or fragment (a download address may be pre-signed, its signature in the query).
Error requestError(std::string_view method, std::string_view url, std::string_view reason);

} // namespace orvek::http
