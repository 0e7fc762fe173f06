// TokenSource: the one owner of a run's bearer token. Every back-end client asks it for the
// token at each request instead of keeping a copy, and tells it when the back end refused one,
// so that a single sign-in replaces the token for all of them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvek {

class TokenSource {
public:
    virtual ~TokenSource() = default;
    // The token to send now (possibly one the back end has refused and that is being replaced).
    virtual std::string token() const = 0;
    // The back end answered 401 to a request made with token. Any thread, never blocks.
    virtual void refused(std::string_view token) = 0;
};

// A token that never changes (tests, and callers that sign in themselves).
std::shared_ptr<TokenSource> fixedToken(std::string token);

} // namespace orvek
