// Error, Result and Status: the error values every fallible operation returns.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvek {

// An error message chain, built outermost first: "failed to read config file: open x: ...".
class Error {
public:
    explicit Error(std::string message) : m_message(std::move(message)) {}

    const std::string& message() const noexcept { return m_message; }
    bool operator==(const Error&) const = default;

private:
    std::string m_message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A plain error: return orvek::fail("profile not found: {}", name);
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args)
{
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Wraps a lower layer's error under the step that failed: "context: cause".
inline std::unexpected<Error> wrap(std::string_view context, const Error& cause)
{
    return std::unexpected(Error(fmt::format("{}: {}", context, cause.message())));
}

inline Status ok() { return {}; }

} // namespace orvek

template <>
struct fmt::formatter<orvek::Error> : fmt::formatter<std::string_view> {
    auto format(const orvek::Error& e, fmt::format_context& ctx) const
    {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
