// Dialling a connection: TCP (through an HTTP CONNECT proxy when there is one), TLS with
// certificate and host checks for wss, then the WebSocket handshake.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "ws/connection.h"

namespace orvek::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

bool isIpLiteral(const std::string& host)
{
    beast::error_code ec;
    (void)net::ip::make_address(host, ec);
    return !ec;
}

} // namespace

// Runs the io_context on this thread until the started operation completes.
template <class Start>
beast::error_code Connection::await(Start&& start)
{
    // The completion handler writes to this local, so the loop must not return while the operation
    // can still complete. The same loop also runs the deadline's handler and a posted abort, which
    // is how either can interrupt the step being waited for.
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    while (!result) {
        if (m_ioc.run_one() == 0)
            return net::error::operation_aborted;
    }
    return *result;
}

// The dialling thread: the handshake time-out or abort stops whatever step is under way.
void Connection::cutShort()
{
    // Cancelling the resolver only affects a lookup and closing the socket only affects the later
    // steps. Doing both spares the callers from tracking which step is running.
    m_resolver.cancel();
    closeSocket();
}

Status Connection::dial(const ChannelUrl& url, const std::optional<Proxy>& proxy,
                        std::chrono::milliseconds handshakeTimeout, size_t readMessageMax)
{
    if (url.host.empty())
        return fail("malformed ws or wss URL");
    if (url.secure) {
        // Set before the stream is built, because a TLS session takes its verify mode from the
        // context when it is created.
        m_sslContext.set_default_verify_paths();
        m_sslContext.set_verify_mode(ssl::verify_peer);
        m_ws = std::make_unique<TlsWs>(m_ioc, m_sslContext);
    } else {
        m_ws = std::make_unique<PlainWs>(m_ioc);
    }
    // One deadline covers all the steps together: with 45 s, a lookup and connect that take 40 s
    // leave 5 s for TLS and the WebSocket handshake.
    m_deadline.expires_after(handshakeTimeout);
    m_deadline.async_wait([this](beast::error_code ec) {
        if (ec)
            return;
        m_timedOut = true;
        cutShort();
    });
    Status st = dialSteps(url, proxy, readMessageMax);
    // Stopped after failure as well as success. The pending wait then completes with an error and
    // returns early, and the timer is free for armSilence.
    m_deadline.cancel();
    return st;
}

Status Connection::dialSteps(const ChannelUrl& url, const std::optional<Proxy>& proxy, size_t readMessageMax)
{
    auto failure = [&](std::string_view step, beast::error_code ec) {
        // An abort or time-out surfaces in ec as a mere cancelled or closed socket, so the flags
        // are asked first and name the real cause; abort wins when both are set.
        std::string cause = m_aborted.load() ? "use of closed network connection"
                            : m_timedOut     ? "i/o timeout"
                                             : ec.message();
        return fail("{}: {}", step, cause);
    };
    // Checked before each connection attempt: closing the socket alone would only move a
    // multi-address connect on to the next address.
    auto goOn = [this](const beast::error_code&, const tcp::endpoint&) { return !m_timedOut && !m_aborted.load(); };

    // With a proxy only the proxy's name is looked up here; the channel's host goes to it by name
    // in the CONNECT request.
    const std::string& dialHost = proxy ? proxy->host : url.host;
    const std::string& dialPort = proxy ? proxy->port : url.port;
    tcp::resolver::results_type endpoints;
    auto ec = await([&](auto done) {
        m_resolver.async_resolve(dialHost, dialPort,
                                 [&endpoints, done](beast::error_code e, tcp::resolver::results_type r) mutable {
                                     endpoints = std::move(r);
                                     done(e);
                                 });
    });
    // The lookup can succeed just as the abort or time-out arrives, and no socket is open yet to
    // fail the next step, so the flags are checked again.
    if (!ec && (m_aborted.load() || m_timedOut))
        ec = net::error::operation_aborted;
    if (ec)
        return failure(fmt::format("dial tcp: lookup {}", dialHost), ec);

    ec = await([&](auto done) { lowest().async_connect(endpoints, goOn, done); });
    if (ec)
        return failure(fmt::format("dial tcp {}:{}", dialHost, dialPort), ec);

    if (proxy) {
        // A colon inside the host means IPv6, which needs its brackets back: ::1 with port 443
        // becomes [::1]:443.
        const std::string target = url.host.find(':') != std::string::npos
                                       ? fmt::format("[{}]:{}", url.host, url.port)
                                       : fmt::format("{}:{}", url.host, url.port);
        http::request<http::empty_body> req{http::verb::connect, target, 11};
        req.set(http::field::host, target);
        if (!proxy->authorization.empty())
            req.set(http::field::proxy_authorization, proxy->authorization);
        // Sent on the bottom TCP stream, beneath TLS, so the exchange with the proxy is in clear
        // text even for wss.
        ec = await([&](auto done) { http::async_write(lowest(), req, done); });
        if (ec)
            return failure("proxy", ec);
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        parser.skip(true); // a CONNECT reply has no body; the tunnel follows the header
        ec = await([&](auto done) { http::async_read(lowest(), buffer, parser, done); });
        if (ec)
            return failure("proxy", ec);
        // Any status but 200 ends the dial, for example with "proxy: 407 Proxy Authentication
        // Required".
        if (parser.get().result() != http::status::ok)
            return fail("proxy: {} {}", parser.get().result_int(), std::string(parser.get().reason()));
    }

    if (auto* tls = std::get_if<std::unique_ptr<TlsWs>>(&m_ws)) {
        auto& stream = (*tls)->next_layer();
        // Server name indication carries DNS names only, so it is left out for an address. It must
        // be set before the handshake that sends it.
        if (!isIpLiteral(url.host))
            SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
        // The certificate is matched against the channel's host, not the proxy's, since the tunnel
        // ends at the channel's server.
        stream.set_verify_callback(ssl::host_name_verification(url.host));
        ec = await([&](auto done) { stream.async_handshake(ssl::stream_base::client, done); });
        if (ec)
            return failure("tls handshake", ec);
    }

    websocket::response_type response;
    ec = withWs([&](auto& s) {
        s.read_message_max(readMessageMax);
        return await([&](auto done) { s.async_handshake(response, url.hostHeader, url.target, done); });
    });
    if (ec) {
        // response is filled in only if the server answered, so its status is reported just for a
        // declined upgrade.
        if (ec == websocket::error::upgrade_declined && response.result_int() != 0)
            return fail("websocket: bad handshake ({} {})", response.result_int(), std::string(response.reason()));
        return failure("websocket handshake", ec);
    }
    // An abort may run after the last step has completed; without this check the dial would report
    // success on a closed socket.
    if (m_aborted.load())
        return fail("websocket handshake: use of closed network connection");

    withWs([](auto& s) {
        // No idle time-out: the back end may stay quiet for long. The close handshake that
        // Beast performs on a protocol error is bounded.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(5);
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        s.set_option(t);
    });
    return ok();
}

} // namespace orvek::ws
