// getAuthorized: the one GET with a bearer token that the media and schedule services send to
// the back end.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/token_source.h"

namespace orvek::http {

struct AuthorizedGet {
    std::string url;
    std::string_view token;
    // When set, the token comes from here and a 401 is reported to it (token is then unused).
    TokenSource* tokens = nullptr;
    std::chrono::milliseconds timeout{0}; // the whole exchange, on a client of its own; zero: none
    std::stop_token cancel;               // cuts the exchange short
    size_t maxBody = size_t{64} << 20;    // a longer reply body fails
    int* status = nullptr;                // when set: the reply's status, 0 when none came
};

// How failures read. Each step text wraps its cause ("step: cause"); an empty one passes the
// cause on unchanged.
struct GetFailureTexts {
    std::string_view request; // the request cannot be made (a control character in the address)
    std::string_view send;    // no reply: unreachable, timed out or cancelled
    std::string_view read;    // the reply's body broke off or was too long
    std::string_view status;  // a reply other than 200: format with {} for the code and {} for the body
};

// The body of a 200 reply.
Result<std::string> getAuthorized(const AuthorizedGet& get, const GetFailureTexts& texts);

} // namespace orvek::http
