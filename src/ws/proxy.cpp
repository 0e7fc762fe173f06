/*
 * Decides from the environment whether the channel goes through a proxy, and splits the proxy's
 * URL into the parts that dialling needs. proxyFor picks the variable by the channel's scheme,
 * lets bypassProxy exempt the host, then parses what is left. Nothing is cached, so each call
 * reads the environment anew.
 */
#include "ws/proxy.h"

#include <cctype>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <boost/beast/core/detail/base64.hpp>

namespace orvek::ws {
namespace {

namespace net = boost::asio;

// A variable that is set but empty counts as unset, so the lower-case name still gets its turn.
std::string envAny(const char* upper, const char* lower)
{
    if (const char* v = std::getenv(upper); v && *v)
        return v;
    if (const char* v = std::getenv(lower); v && *v)
        return v;
    return {};
}

bool bypassProxy(const std::string& host)
{
    std::string h = host;
    for (auto& c : h)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (h == "localhost" || h.ends_with(".localhost"))
        return true;
    boost::system::error_code ec;
    auto addr = net::ip::make_address(h, ec);
    if (!ec && addr.is_loopback())
        return true;
    std::string list = envAny("NO_PROXY", "no_proxy");
    size_t start = 0;
    // The bound is inclusive so that an empty last entry ends normally: for "a,b" start goes 0, 2,
    // 4, and 4 is past the size of 3.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        // For an entry of blanks only, find_first_not_of gives npos and the whole text is erased.
        entry.erase(0, entry.find_first_not_of(' '));
        entry.erase(entry.find_last_not_of(' ') + 1);
        if (entry.empty())
            continue;
        if (entry == "*")
            return true;
        // Only a single colon marks a port: "example.com:8080" loses its port, "::1" stays whole.
        if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                           entry.find(':') == colon)
            entry.erase(colon); // host:port entries match on the host
        for (auto& c : entry)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (entry.starts_with("."))
            entry.erase(0, 1);
        // The added dot keeps matches on label borders: "example.com" covers "api.example.com" but
        // not "myexample.com".
        if (h == entry || h.ends_with("." + entry))
            return true;
    }
    return false;
}

} // namespace

Result<std::optional<Proxy>> proxyFor(const ChannelUrl& url)
{
    std::string raw = url.secure ? envAny("HTTPS_PROXY", "https_proxy") : envAny("HTTP_PROXY", "http_proxy");
    if (raw.empty() || bypassProxy(url.host))
        return std::optional<Proxy>{};
    if (raw.find("://") == std::string::npos)
        raw = "http://" + raw;
    std::string scheme = raw.substr(0, raw.find("://"));
    if (scheme != "http")
        return fail("proxy: unknown scheme: {}", scheme);
    std::string authority = raw.substr(raw.find("://") + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    Proxy p;
    // The last '@' splits, so a password may itself contain one.
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        std::string user = authority.substr(0, at);
        std::string encoded(boost::beast::detail::base64::encoded_size(user.size()), '\0');
        encoded.resize(boost::beast::detail::base64::encode(encoded.data(), user.data(), user.size()));
        p.authorization = "Basic " + encoded;
        authority = authority.substr(at + 1);
    }
    // "[::1]:3128" gives host "::1" and port "3128"; the brackets go because the resolver takes
    // the bare address.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        p.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
            p.port = authority.substr(close + 2);
    } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
        p.host = authority.substr(0, colon);
        p.port = authority.substr(colon + 1);
    } else {
        p.host = authority;
    }
    if (p.port.empty())
        p.port = "80";
    return std::optional<Proxy>{p};
}

} // namespace orvek::ws
