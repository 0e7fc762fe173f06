// One WebSocket connection of the event channel, with its own io_context. The caller dials on
// its own thread; after that one I/O thread (run) does every read and every write, since a Beast
// stream allows no concurrent use. Other threads hand their writes over through a queue, so a
// write never waits for anything but the writes queued before it.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/error.h"
#include "ws/proxy.h"
#include "ws/socketio.h"

namespace orvek::ws {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using MessageHandler = std::function<void(std::string&& message)>;

    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Caller's thread, once, before run: TCP (through the proxy when there is one), TLS for
    // wss, then the WebSocket handshake, all within handshakeTimeout.
    Status dial(const ChannelUrl& url, const std::optional<Proxy>& proxy, std::chrono::milliseconds handshakeTimeout,
                size_t readMessageMax);

    // The I/O thread: reads until the connection fails or is aborted, handing each message to
    // onMessage on this thread (which must not block). Returns the error that ended it.
    Error run(const MessageHandler& onMessage);

    // Any thread. Written whole after the writes queued before it; the future is ready once
    // it is written or has failed. Writes queued before run are the first ones out.
    std::future<Status> send(std::string text);
    // The same for a message nobody waits for.
    void post(std::string text);

    // Any thread: cuts a dial in progress or a running connection short.
    void abort();

    // I/O thread (from the message handler): ends the connection, run returning reason, once
    // no message has arrived for limit; every message received starts the count again.
    void watchSilence(std::chrono::milliseconds limit, std::string reason);

private:
    using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

    struct WriteOp {
        std::string text;
        std::shared_ptr<std::promise<Status>> result; // none when nobody waits
    };

    template <class F>
    decltype(auto) withWs(F&& f)
    {
        return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, m_ws);
    }
    bool hasStream() const;
    boost::beast::tcp_stream& lowest();
    template <class Start>
    boost::beast::error_code await(Start&& start);
    Status dialSteps(const ChannelUrl& url, const std::optional<Proxy>& proxy, size_t readMessageMax);
    void cutShort();

    void enqueue(WriteOp op);
    void readNext();
    void kick();
    void startWrite();
    void written(boost::beast::error_code ec);
    void end(boost::beast::error_code ec);
    void closeSocket();
    void armSilence();

    boost::asio::io_context m_ioc;
    boost::asio::ssl::context m_sslContext;
    std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> m_ws;
    boost::asio::ip::tcp::resolver m_resolver;
    boost::asio::steady_timer m_deadline;
    bool m_timedOut = false;            // I/O thread (the dialling thread while dialling)
    std::atomic<bool> m_aborted = false;

    boost::beast::flat_buffer m_buffer; // I/O thread only
    const MessageHandler* m_onMessage = nullptr;
    std::optional<boost::beast::error_code> m_readError;
    std::optional<std::string> m_endText;           // I/O thread: why run ended, when not the read's error
    std::chrono::milliseconds m_silenceLimit{0};    // I/O thread; m_deadline times it after the dial
    std::string m_silenceReason;

    std::mutex m_mu;                    // guards m_incoming and m_ended
    std::deque<WriteOp> m_incoming;
    bool m_ended = false;               // no more writes are taken
    std::deque<WriteOp> m_queue;        // I/O thread only; the front is being written
    bool m_writing = false;
};

} // namespace orvek::ws
