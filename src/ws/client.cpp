#include "ws/client.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "common/logger.h"
#include "common/stop_wait.h"
#include "ws/socketio.h"

namespace orvek::ws {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The exception text of the JSON library without its "[json.exception.x.n] " tag.
std::string jsonErrorText(const std::exception& e)
{
    std::string what = e.what();
    auto pos = what.find("] ");
    return pos == std::string::npos ? what : what.substr(pos + 2);
}

bool isIpLiteral(const std::string& host)
{
    beast::error_code ec;
    (void)net::ip::make_address(host, ec);
    return !ec;
}

// An HTTP proxy for the channel, taken from the environment the way web clients do.
struct Proxy {
    std::string host;
    std::string port;
    std::string authorization; // "Basic ..." when the proxy URL carries credentials
};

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
    beast::error_code ec;
    auto addr = net::ip::make_address(h, ec);
    if (!ec && addr.is_loopback())
        return true;
    std::string list = envAny("NO_PROXY", "no_proxy");
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        entry.erase(0, entry.find_first_not_of(' '));
        entry.erase(entry.find_last_not_of(' ') + 1);
        if (entry.empty())
            continue;
        if (entry == "*")
            return true;
        if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                           entry.find(':') == colon)
            entry.erase(colon); // host:port entries match on the host
        for (auto& c : entry)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (entry.starts_with("."))
            entry.erase(0, 1);
        if (h == entry || h.ends_with("." + entry))
            return true;
    }
    return false;
}

// No proxy when none is set or the host is exempt; an error for a proxy we cannot speak to.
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
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        std::string user = authority.substr(0, at);
        std::string encoded(beast::detail::base64::encoded_size(user.size()), '\0');
        encoded.resize(beast::detail::base64::encode(encoded.data(), user.data(), user.size()));
        p.authorization = "Basic " + encoded;
        authority = authority.substr(at + 1);
    }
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

struct WriteOp {
    std::string text;
    std::shared_ptr<std::promise<Status>> result; // none for pongs, which nobody waits for
};

// One WebSocket connection with its own io_context. The io_context is run by the thread that
// dials and then only by the connection's reader thread: Beast streams allow no concurrent
// use, so writes from other threads are handed over through `incoming` and a posted kick.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection() : sslContext(ssl::context::tls_client), resolver(ioc), deadline(ioc), m_work(ioc.get_executor()) {}

    net::io_context ioc;
    ssl::context sslContext;
    std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
    tcp::resolver resolver;
    net::steady_timer deadline;
    bool timedOut = false;
    std::atomic<std::thread::id> readerId{};

    template <class F>
    decltype(auto) withWs(F&& f)
    {
        return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, ws);
    }

    beast::tcp_stream& lowest()
    {
        return withWs([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); });
    }

    // Any thread. The future is ready once the message is written whole, or failed.
    std::future<Status> enqueue(std::string text, bool wantResult)
    {
        WriteOp op{std::move(text), wantResult ? std::make_shared<std::promise<Status>>() : nullptr};
        std::future<Status> f = op.result ? op.result->get_future() : std::future<Status>{};
        std::lock_guard lock(m_mu);
        if (m_ended) {
            if (op.result)
                op.result->set_value(fail("use of closed network connection"));
            return f;
        }
        m_incoming.push_back(std::move(op));
        net::post(ioc, [self = shared_from_this()] { self->kick(); });
        return f;
    }

    // Any thread: closes the socket on the connection's own thread, which ends its reader.
    void abort()
    {
        std::lock_guard lock(m_mu);
        if (m_ended)
            return;
        net::post(ioc, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->closeSocket();
        });
    }

    // Waits for a write; on the reader thread itself it keeps the connection running meanwhile
    // (a handler that emits must not wait for its own thread).
    Status wait(std::future<Status>& f)
    {
        if (std::this_thread::get_id() == readerId.load()) {
            while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                if (ioc.run_one() == 0)
                    break;
            }
            if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                return fail("use of closed network connection");
        }
        return f.get();
    }

    // Reader thread, once its loop has ended: no more writes are taken; the ones waiting fail.
    void finish()
    {
        {
            std::lock_guard lock(m_mu);
            m_ended = true;
        }
        closeSocket();
        m_work.reset();
        ioc.restart();
        ioc.run();
        std::deque<WriteOp> left;
        {
            std::lock_guard lock(m_mu);
            left.swap(m_incoming);
        }
        for (auto* q : {&left, &m_queue}) {
            for (auto& op : *q) {
                if (op.result)
                    op.result->set_value(fail("use of closed network connection"));
            }
            q->clear();
        }
    }

    void closeSocket()
    {
        beast::error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
        lowest().close();
    }

private:
    void kick()
    {
        std::deque<WriteOp> ops;
        {
            std::lock_guard lock(m_mu);
            ops.swap(m_incoming);
        }
        for (auto& op : ops)
            m_queue.push_back(std::move(op));
        startWrite();
    }

    void startWrite()
    {
        if (m_writing || m_queue.empty())
            return;
        m_writing = true;
        withWs([this](auto& s) {
            s.text(true);
            s.async_write(net::buffer(m_queue.front().text),
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->written(ec); });
        });
    }

    void written(beast::error_code ec)
    {
        WriteOp op = std::move(m_queue.front());
        m_queue.pop_front();
        m_writing = false;
        if (op.result)
            op.result->set_value(ec ? Status(fail("{}", ec.message())) : ok());
        startWrite();
    }

    // The io_context is run one handler at a time between reads; without this it would stop
    // itself whenever no operation happens to be pending.
    net::executor_work_guard<net::io_context::executor_type> m_work;
    std::mutex m_mu;                  // guards m_incoming and m_ended
    std::deque<WriteOp> m_incoming;
    bool m_ended = false;             // the reader no longer runs ioc
    std::deque<WriteOp> m_queue;      // reader thread only; the front is being written
    bool m_writing = false;
};

// Runs the connection's io_context on this thread until the started operation completes.
template <class Start>
beast::error_code await(Connection& c, Start&& start)
{
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    while (!result) {
        if (c.ioc.run_one() == 0)
            return net::error::operation_aborted;
    }
    return *result;
}

// TCP (through the proxy when there is one), TLS for wss, then the WebSocket handshake, all
// within the handshake time-out.
Status dial(Connection& c, const ChannelUrl& url, const Client::Options& options, const std::optional<Proxy>& proxy)
{
    if (url.host.empty())
        return fail("malformed ws or wss URL");
    if (url.secure) {
        c.sslContext.set_default_verify_paths();
        c.sslContext.set_verify_mode(ssl::verify_peer);
        c.ws = std::make_unique<TlsWs>(c.ioc, c.sslContext);
    } else {
        c.ws = std::make_unique<PlainWs>(c.ioc);
    }

    c.deadline.expires_after(options.handshakeTimeout);
    c.deadline.async_wait([&c](beast::error_code ec) {
        if (ec)
            return;
        c.timedOut = true;
        c.resolver.cancel();
        beast::error_code ignored;
        c.lowest().socket().close(ignored);
    });
    auto failure = [&](std::string_view step, beast::error_code ec) {
        return fail("{}: {}", step, c.timedOut ? std::string("i/o timeout") : ec.message());
    };

    const std::string& dialHost = proxy ? proxy->host : url.host;
    const std::string& dialPort = proxy ? proxy->port : url.port;
    tcp::resolver::results_type endpoints;
    auto ec = await(c, [&](auto done) {
        c.resolver.async_resolve(dialHost, dialPort,
                                 [&endpoints, done](beast::error_code e, tcp::resolver::results_type r) mutable {
                                     endpoints = std::move(r);
                                     done(e);
                                 });
    });
    if (ec)
        return failure(fmt::format("dial tcp: lookup {}", dialHost), ec);

    ec = await(c, [&](auto done) { c.lowest().async_connect(endpoints, done); });
    if (ec)
        return failure(fmt::format("dial tcp {}:{}", dialHost, dialPort), ec);

    if (proxy) {
        const std::string target = url.host.find(':') != std::string::npos
                                       ? fmt::format("[{}]:{}", url.host, url.port)
                                       : fmt::format("{}:{}", url.host, url.port);
        http::request<http::empty_body> req{http::verb::connect, target, 11};
        req.set(http::field::host, target);
        if (!proxy->authorization.empty())
            req.set(http::field::proxy_authorization, proxy->authorization);
        ec = await(c, [&](auto done) { http::async_write(c.lowest(), req, done); });
        if (ec)
            return failure("proxy", ec);
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        parser.skip(true); // a CONNECT reply has no body; the tunnel follows the header
        ec = await(c, [&](auto done) { http::async_read(c.lowest(), buffer, parser, done); });
        if (ec)
            return failure("proxy", ec);
        if (parser.get().result() != http::status::ok)
            return fail("proxy: {} {}", parser.get().result_int(), std::string(parser.get().reason()));
    }

    if (auto* tls = std::get_if<std::unique_ptr<TlsWs>>(&c.ws)) {
        auto& stream = (*tls)->next_layer();
        if (!isIpLiteral(url.host))
            SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str());
        stream.set_verify_callback(ssl::host_name_verification(url.host));
        ec = await(c, [&](auto done) { stream.async_handshake(ssl::stream_base::client, done); });
        if (ec)
            return failure("tls handshake", ec);
    }

    websocket::response_type response;
    ec = c.withWs([&](auto& s) {
        s.read_message_max(options.readMessageMax);
        return await(c, [&](auto done) { s.async_handshake(response, url.hostHeader, url.target, done); });
    });
    if (ec) {
        if (ec == websocket::error::upgrade_declined && response.result_int() != 0)
            return fail("websocket: bad handshake ({} {})", response.result_int(), std::string(response.reason()));
        return failure("websocket handshake", ec);
    }

    c.deadline.cancel();
    c.withWs([](auto& s) {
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

struct ReaderThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

} // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    Impl(std::string endpoint, std::string tok, Options opts)
        : apiEndpoint(std::move(endpoint)), token(std::move(tok)), options(opts)
    {
    }

    ~Impl()
    {
        for (auto& t : threads) {
            if (t.thread.joinable())
                t.thread.detach(); // only reached when the last owner is a reader thread itself
        }
    }

    const std::string apiEndpoint;
    const std::string token;
    const Options options;

    mutable std::shared_mutex handlersMu;
    std::map<std::string, EventHandler> handlers; // guarded by handlersMu

    mutable std::shared_mutex connectedMu;
    bool connected = false; // guarded by connectedMu

    std::mutex connMu;
    std::shared_ptr<Connection> conn;    // guarded by connMu
    std::shared_ptr<Connection> dialing; // guarded by connMu: a dial in progress, for Disconnect
    bool reconnect = true;               // guarded by connMu

    std::stop_source done;

    std::mutex threadsMu;
    std::vector<ReaderThread> threads; // guarded by threadsMu

    void setConnected(bool value)
    {
        std::unique_lock lock(connectedMu);
        connected = value;
    }

    bool isConnected() const
    {
        std::shared_lock lock(connectedMu);
        return connected;
    }

    bool reconnectAllowed()
    {
        std::lock_guard lock(connMu);
        return reconnect;
    }

    Status connect()
    {
        auto url = buildChannelUrl(apiEndpoint, token);
        if (!url)
            return wrap("invalid API endpoint", url.error());
        ORVEK_LOG("Connecting to WebSocket: {}", url->masked);

        auto proxy = proxyFor(*url);
        if (!proxy)
            return wrap("failed to connect to WebSocket", proxy.error());
        auto c = std::make_shared<Connection>();
        {
            std::lock_guard lock(connMu);
            dialing = c;
        }
        Status dialed = dial(*c, *url, options, *proxy);
        {
            std::lock_guard lock(connMu);
            dialing.reset();
        }
        if (!dialed)
            return wrap("failed to connect to WebSocket", dialed.error());

        // Queued before anyone can emit, so the namespace request is the first message out.
        auto sent = c->enqueue(std::string(kNamespaceConnect), true);
        std::shared_ptr<Connection> old;
        {
            std::lock_guard lock(connMu);
            old = std::exchange(conn, c);
        }
        setConnected(true);
        if (old)
            old->abort(); // its reader ends without reconnecting, as it is no longer current
        spawnReader(c);

        if (Status st = c->wait(sent); !st)
            return wrap("failed to send connect message", st.error());
        ORVEK_LOG("WebSocket connected");
        return ok();
    }

    void spawnReader(const std::shared_ptr<Connection>& c)
    {
        std::lock_guard lock(threadsMu);
        std::erase_if(threads, [](ReaderThread& t) {
            if (!t.finished->load() || t.thread.get_id() == std::this_thread::get_id())
                return false;
            t.thread.join();
            return true;
        });
        auto finished = std::make_shared<std::atomic<bool>>(false);
        threads.push_back({std::thread([self = shared_from_this(), c, finished] {
                               self->readMessages(c);
                               finished->store(true);
                           }),
                           finished});
    }

    void readMessages(const std::shared_ptr<Connection>& c)
    {
        c->readerId.store(std::this_thread::get_id());
        beast::flat_buffer buffer;
        std::optional<beast::error_code> result;
        while (!done.stop_requested()) {
            result.reset();
            c->withWs([&](auto& s) {
                s.async_read(buffer, [&result](beast::error_code ec, size_t) { result = ec; });
            });
            while (!result) {
                if (c->ioc.run_one() == 0)
                    result = net::error::operation_aborted;
            }
            if (*result) {
                ORVEK_LOG("Read error: {}", result->message());
                break;
            }
            // Binary messages are read as text too: they never match a packet we act on.
            std::string message = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            handleMessage(*c, message);
        }
        c->finish();

        {
            std::lock_guard lock(connMu);
            if (conn != c)
                return; // replaced by a newer Connect, which owns the channel now
        }
        setConnected(false);
        if (!reconnectAllowed())
            return;
        if (!waitFor(done.get_token(), options.reconnectDelay) || !reconnectAllowed())
            return;
        ORVEK_LOG("Attempting to reconnect...");
        if (Status st = connect(); !st)
            ORVEK_LOG("Reconnection failed: {}", st.error());
    }

    void handleMessage(Connection& c, std::string_view message)
    {
        Action action = parseMessage(message);
        switch (action.kind) {
        case Action::Kind::Ignore:
            return;
        case Action::Kind::Ping:
            // Answered although nothing requires it of us: a Socket.IO server drops a client
            // that leaves its pings unanswered (after about 45 s with its defaults).
            c.enqueue(std::string(kPong), false);
            return;
        case Action::Kind::Open:
        case Action::Kind::NamespaceConnected:
        case Action::Kind::ParseError:
            ORVEK_LOG("{}", action.logLine);
            return;
        case Action::Kind::Event:
            break;
        }
        EventHandler handler;
        {
            std::shared_lock lock(handlersMu);
            if (auto it = handlers.find(action.name); it != handlers.end())
                handler = it->second;
        }
        if (!handler) {
            ORVEK_LOG("No handler for event: {}", action.name);
            return;
        }
        // A throwing handler must not end the reader, nor the process with it.
        try {
            handler(action.payload);
        } catch (const std::exception& e) {
            ORVEK_LOG("Failed to handle event {}: {}", action.name, e.what());
        } catch (...) {
            ORVEK_LOG("Failed to handle event {}", action.name);
        }
    }

    Status emit(const std::string& event, const nlohmann::json& payload)
    {
        if (!isConnected())
            return fail("not connected");
        std::string data;
        try {
            data = payload.dump();
        } catch (const nlohmann::json::exception& e) {
            return wrap("failed to marshal data", Error(jsonErrorText(e)));
        }
        std::shared_ptr<Connection> c;
        {
            std::lock_guard lock(connMu);
            c = conn;
        }
        if (!c)
            return fail("not connected");
        auto sent = c->enqueue(frameEvent(event, data), true);
        if (Status st = c->wait(sent); !st)
            return wrap("failed to send message", st.error());
        return ok();
    }

    // Ends the channel for good; the log line is left to the public Disconnect.
    void shutdown()
    {
        std::shared_ptr<Connection> c, d;
        {
            std::lock_guard lock(connMu);
            reconnect = false;
            c = conn;
            d = dialing;
        }
        setConnected(false);
        if (c)
            c->abort();
        if (d)
            d->abort();
        done.request_stop();
    }
};

Client::Client(std::string apiEndpoint, std::string token) : Client(std::move(apiEndpoint), std::move(token), Options{})
{
}

Client::Client(std::string apiEndpoint, std::string token, Options options)
    : m_impl(std::make_shared<Impl>(std::move(apiEndpoint), std::move(token), options))
{
}

Client::~Client()
{
    m_impl->shutdown();
    // A reconnection may add a reader while earlier ones are joined: repeat until none is left.
    for (;;) {
        std::vector<ReaderThread> threads;
        {
            std::lock_guard lock(m_impl->threadsMu);
            threads.swap(m_impl->threads);
        }
        if (threads.empty())
            break;
        for (auto& t : threads) {
            if (t.thread.get_id() == std::this_thread::get_id())
                t.thread.detach(); // destroyed by one of its own handlers: it ends once that returns
            else
                t.thread.join();
        }
    }
}

void Client::On(const std::string& event, EventHandler handler)
{
    std::unique_lock lock(m_impl->handlersMu);
    m_impl->handlers[event] = std::move(handler);
}

Status Client::Connect() { return m_impl->connect(); }

Status Client::Emit(const std::string& event, const nlohmann::json& payload) { return m_impl->emit(event, payload); }

void Client::Disconnect()
{
    m_impl->shutdown();
    ORVEK_LOG("WebSocket disconnected");
}

bool Client::IsConnected() const { return m_impl->isConnected(); }

} // namespace orvek::ws
