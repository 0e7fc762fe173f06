#include "monitor/endpoint.h"

#include <sys/resource.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logger.h"

namespace orvek::monitor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kAcceptPause = std::chrono::milliseconds(100); // after a failed accept (out of descriptors)
// With a retry every 100 ms, a lasting failure would otherwise log about 600 lines a minute;
// acceptFailures still counts them all.
constexpr auto kAcceptLogEvery = std::chrono::minutes(1);

// Source, options and port are set before the serving thread starts and not changed afterwards, so
// they need no lock.
struct Served {
    Endpoint::Source source;
    Endpoint::Options options;
    int port = 0;
    std::atomic<int> open{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> acceptFailures{0};
};

// Addressed to this endpoint by its own address. A page of another site that has rebound its
// name to 127.0.0.1 sends that name, and a browser always sends one.
bool addressedHere(const http::request<http::string_body>& req, int port)
{
    // A missing Host matches nothing, and neither does a repeated one, where the lookup below
    // would see just the first.
    if (req.count(http::field::host) != 1)
        return false;
    std::string host(req[http::field::host]);
    // Host names ignore case. The cast to unsigned char is needed because tolower is undefined for
    // other negative values.
    for (char& c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

// Checks run in the order path, method, Host, so an unknown path gets 404 whatever its method, and
// the source is not called for a request that is turned away.
http::response<http::string_body> answer(const http::request<http::string_body>& req, const Served& served)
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
    // Without a '?' find gives npos and substr takes the whole target; "/metrics?x=1" gives
    // "/metrics".
    const std::string_view path = target.substr(0, target.find('?'));
    const bool known = path == "/healthz" || path == "/metrics" || path == "/status";
    const bool here = addressedHere(req, served.port);
    if (!known) {
        send(http::status::not_found, "text/plain; charset=utf-8", "not found\n");
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
        send(http::status::method_not_allowed, "text/plain; charset=utf-8", "only GET\n");
        res.set(http::field::allow, "GET, HEAD");
    } else if (!here && path != "/healthz") {
        send(http::status::forbidden, "text/plain; charset=utf-8",
             fmt::format("only for Host 127.0.0.1:{0} or localhost:{0}\n", served.port));
    } else {
        // Taken once, so that verdict and body agree. The source runs on the serving thread: while
        // it works, other connections wait.
        const Snapshot snap = served.source();
        if (path == "/metrics") {
            send(http::status::ok, "text/plain; version=0.0.4; charset=utf-8", metricsText(snap));
        } else if (path == "/healthz") {
            // Any Host: the verdict tells nothing of the station; the reason and phases may.
            const bool onAir = verdictOf(snap).onAir;
            const nlohmann::json body = here ? healthJson(snap) : nlohmann::json{{"status", onAir ? "on air" : "off air"}};
            send(onAir ? http::status::ok : http::status::service_unavailable, "application/json", body.dump() + "\n");
        } else {
            send(http::status::ok, "application/json", statusJson(snap).dump() + "\n");
        }
    }
    // Sets Content-Length from the body, so it must run before HEAD clears it: HEAD on an unknown
    // path announces the 10 bytes of "not found\n".
    res.prepare_payload();
    if (req.method() == http::verb::head)
        res.body().clear(); // the length stays that of the GET
    return res;
}

// One connection. The pending read or write handler holds the shared pointer that keeps it alive;
// when the last handler is gone, the destructor lowers the open count.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Served& served) : m_stream(std::move(socket)), m_served(served) { ++m_served.open; }
    ~Session() { --m_served.open; }

    void run()
    {
        m_parser.header_limit(8 * 1024);
        m_parser.body_limit(8 * 1024);
        // One deadline for the whole request: a client that sends a byte now and then does not
        // extend it.
        m_stream.expires_after(m_served.options.requestTime);
        http::async_read(m_stream, m_buffer, m_parser,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
    }

private:
    void onRead(beast::error_code ec)
    {
        if (ec) // not HTTP, too large, too slow, or gone
            return close();
        // Kept in a member because async_write refers to the response until its handler runs.
        m_response = answer(m_parser.get(), m_served);
        m_stream.expires_after(m_served.options.requestTime);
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
    Served& m_served;
    beast::flat_buffer m_buffer;
    http::request_parser<http::string_body> m_parser;
    http::response<http::string_body> m_response;
};

// The last quarter of the process's descriptors is the agent's (engine, downloads, playlist,
// log): accept gives the lowest free one, so one up there says that little is left.
bool shortOfDescriptors(int fd)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    // With a limit of 1024, descriptors from 768 up count as short.
    return fd < 0 || static_cast<rlim_t>(fd) >= limit.rlim_cur - limit.rlim_cur / 4;
}

} // namespace

struct Endpoint::Impl {
    Served served; // before io: sessions that io still holds count themselves out of it
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer pause{io};
    std::optional<std::chrono::steady_clock::time_point> lastAcceptLog;
    std::thread thread;

    void accept()
    {
        // Each completion starts the next accept or, after an error, a pause that does, so one
        // accept at most is outstanding.
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open())
                return;
            if (ec)
                return acceptFailed(ec);
            // With maxSessions at 4, a fifth connection is closed without an HTTP answer, and
            // accepting goes on.
            if (served.open >= served.options.maxSessions || shortOfDescriptors(socket.native_handle())) {
                ++served.refused;
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<Session>(std::move(socket), served)->run();
            }
            accept();
        });
    }

    // Out of descriptors, most likely: the connection waits in the queue; trying again at once
    // would only spin.
    void acceptFailed(beast::error_code ec)
    {
        ++served.acceptFailures;
        const auto now = std::chrono::steady_clock::now();
        if (!lastAcceptLog || now - *lastAcceptLog >= kAcceptLogEvery) {
            lastAcceptLog = now;
            ORVEK_LOG("Status endpoint: cannot accept a connection: {}", ec.message());
        }
        pause.expires_after(kAcceptPause);
        pause.async_wait([this](beast::error_code waited) {
            // Cancelling the timer or closing the acceptor ends the chain here.
            if (!waited && acceptor.is_open())
                accept();
        });
    }
};

Endpoint::Endpoint(int port, Source source) : Endpoint(port, std::move(source), Options{}) {}

Endpoint::Endpoint(int port, Source source, Options options) : m_impl(std::make_unique<Impl>())
{
    m_impl->served.source = std::move(source);
    m_impl->served.options = options;
    m_impl->served.port = port;
    if (port <= 0)
        return;
    if (port > 65535) {
        ORVEK_LOG("Status endpoint off: port {} is not a port number", port);
        return;
    }
    beast::error_code ec;
    const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    auto& acceptor = m_impl->acceptor;
    // Each call yields its error code, which is true on failure, so the chain stops at the first
    // failing step and ec keeps the reason for the log.
    if (!acceptor.open(where.protocol(), ec) && !acceptor.set_option(asio::socket_base::reuse_address(true), ec) &&
        !acceptor.bind(where, ec) && !acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
        ORVEK_LOG("Status endpoint at http://127.0.0.1:{} (/healthz, /metrics, /status)", port);
        // Must come before the thread starts: io.run() returns at once when no work is pending.
        m_impl->accept();
        m_impl->thread = std::thread([impl = m_impl.get()] { impl->io.run(); });
        return;
    }
    ORVEK_LOG("Status endpoint off: cannot listen on 127.0.0.1:{}: {}", port, ec.message());
    // Comes after the log line because it overwrites ec.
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
            impl->pause.cancel();
            impl->io.stop();
        });
        // Waits for a handler still running, so the source is not called once this returns, and
        // Impl is destroyed after its thread has ended.
        m_impl->thread.join();
    }
}

// The thread starts only after a successful listen and is joined only in the destructor, so the
// answer is fixed at construction.
bool Endpoint::listening() const { return m_impl->thread.joinable(); }

Endpoint::Counts Endpoint::counts() const
{
    // Three separate loads: the values may come from slightly different moments.
    return Counts{.open = m_impl->served.open.load(),
                  .refused = m_impl->served.refused.load(),
                  .acceptFailures = m_impl->served.acceptFailures.load()};
}

} // namespace orvek::monitor
