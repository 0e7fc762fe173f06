/*
 * Provides the TokenSource whose token is set once: token() returns a copy of it, and refused()
 * does nothing, so a 401 changes nothing.
 */
#include "common/token_source.h"

namespace orvek {
namespace {

class FixedToken final : public TokenSource {
public:
    explicit FixedToken(std::string token) : m_token(std::move(token)) {}
    std::string token() const override { return m_token; }
    void refused(std::string_view) override {}

private:
    const std::string m_token;
};

} // namespace

std::shared_ptr<TokenSource> fixedToken(std::string token) { return std::make_shared<FixedToken>(std::move(token)); }

} // namespace orvek
