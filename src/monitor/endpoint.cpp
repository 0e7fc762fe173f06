#include "monitor/endpoint.h"

#include <chrono>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/logger.h"

namespace orvek::monitor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kRequestTime = std::chrono::seconds(5); // a connection that sends no request goes

http::response<http::string_body> answer(const http::request<http::string_body>& req,
                                         const Endpoint::Source& source)
{
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(false);
    res.set(http::field::cache_control, "no-store");
    auto send = [&](http::status status, std::string_view type, std::string body) {
        res.result(status);
        res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
        res.body() = std::move(body);
    };
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const bool known = path == "/healthz" || path == "/metrics" || path == "/status";
    if (!known) {
        send(http::status::not_found, "text/plain; charset=utf-8", "not found\n");
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
        send(http::status::method_not_allowed, "text/plain; charset=utf-8", "only GET\n");
        res.set(http::field::allow, "GET, HEAD");
    } else {
        const Snapshot snap = source();
        if (path == "/metrics") {
            send(http::status::ok, "text/plain; version=0.0.4; charset=utf-8", metricsText(snap));
        } else if (path == "/healthz") {
            const bool onAir = verdictOf(snap).onAir;
            send(onAir ? http::status::ok : http::status::service_unavailable, "application/json",
                 healthJson(snap).dump() + "\n");
        } else {
            send(http::status::ok, "application/json", statusJson(snap).dump() + "\n");
        }
    }
    res.prepare_payload();
    if (req.method() == http::verb::head)
        res.body().clear(); // the length stays that of the GET
    return res;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const Endpoint::Source& source) : m_stream(std::move(socket)), m_source(source) {}

    void run()
    {
        m_parser.header_limit(8 * 1024);
        m_parser.body_limit(8 * 1024);
        m_stream.expires_after(kRequestTime);
        http::async_read(m_stream, m_buffer, m_parser,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
    }

private:
    void onRead(beast::error_code ec)
    {
        if (ec) // not HTTP, too large, too slow, or gone
            return close();
        m_response = answer(m_parser.get(), m_source);
        m_stream.expires_after(kRequestTime);
        http::async_write(m_stream, m_response,
                          [self = shared_from_this()](beast::error_code, size_t) { self->close(); });
    }

    void close()
    {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

    beast::tcp_stream m_stream;
    const Endpoint::Source& m_source;
    beast::flat_buffer m_buffer;
    http::request_parser<http::string_body> m_parser;
    http::response<http::string_body> m_response;
};

} // namespace

struct Endpoint::Impl {
    Source source;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;

    void accept()
    {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open())
                return;
            if (!ec)
                std::make_shared<Session>(std::move(socket), source)->run();
            accept();
        });
    }
};

Endpoint::Endpoint(int port, Source source) : m_impl(std::make_unique<Impl>())
{
    m_impl->source = std::move(source);
    if (port <= 0)
        return;
    if (port > 65535) {
        ORVEK_LOG("Status endpoint off: port {} is not a port number", port);
        return;
    }
    beast::error_code ec;
    const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    auto& acceptor = m_impl->acceptor;
    if (!acceptor.open(where.protocol(), ec) && !acceptor.set_option(asio::socket_base::reuse_address(true), ec) &&
        !acceptor.bind(where, ec) && !acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
        ORVEK_LOG("Status endpoint at http://127.0.0.1:{} (/healthz, /metrics, /status)", port);
        m_impl->accept();
        m_impl->thread = std::thread([impl = m_impl.get()] { impl->io.run(); });
        return;
    }
    ORVEK_LOG("Status endpoint off: cannot listen on 127.0.0.1:{}: {}", port, ec.message());
    acceptor.close(ec);
}

Endpoint::~Endpoint()
{
    if (m_impl->thread.joinable()) {
        // Everything runs on the serving thread: the acceptor is closed there, sessions end
        // with the context.
        asio::post(m_impl->io, [impl = m_impl.get()] {
            beast::error_code ignored;
            impl->acceptor.close(ignored);
            impl->io.stop();
        });
        m_impl->thread.join();
    }
}

bool Endpoint::listening() const { return m_impl->thread.joinable(); }

} // namespace orvek::monitor
