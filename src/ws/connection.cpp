#include "ws/connection.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace orvek::ws {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {
constexpr std::string_view kClosed = "use of closed network connection";
}

Connection::Connection()
    : m_sslContext(ssl::context::tls_client), m_resolver(m_ioc), m_deadline(m_ioc)
{
}

Connection::~Connection() = default;

bool Connection::hasStream() const
{
    return std::visit([](const auto& p) { return p != nullptr; }, m_ws);
}

beast::tcp_stream& Connection::lowest()
{
    return withWs([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); });
}

Error Connection::run(const MessageHandler& onMessage)
{
    m_onMessage = &onMessage;
    m_ioc.restart(); // the dial may have run it dry
    if (m_aborted.load())
        end(net::error::operation_aborted);
    else
        readNext();
    kick(); // writes queued before run
    // Returns once the read has failed and every write that was taken has completed.
    m_ioc.run();

    std::deque<WriteOp> left;
    {
        std::lock_guard lock(m_mu);
        m_ended = true;
        left.swap(m_incoming);
    }
    for (auto* q : {&left, &m_queue}) {
        for (auto& op : *q)
            if (op.result)
                op.result->set_value(fail("{}", kClosed));
        q->clear();
    }
    m_onMessage = nullptr;
    if (m_endText)
        return Error(*m_endText);
    return Error(m_readError ? m_readError->message() : std::string(kClosed));
}

std::future<Status> Connection::send(std::string text)
{
    WriteOp op{std::move(text), std::make_shared<std::promise<Status>>()};
    auto f = op.result->get_future();
    enqueue(std::move(op));
    return f;
}

void Connection::post(std::string text) { enqueue(WriteOp{std::move(text), nullptr}); }

void Connection::enqueue(WriteOp op)
{
    std::lock_guard lock(m_mu);
    if (m_ended) {
        if (op.result)
            op.result->set_value(fail("{}", kClosed));
        return;
    }
    m_incoming.push_back(std::move(op));
    // Posted under the lock: once m_ended is set no post can follow, so every post made
    // before it runs before the I/O thread's run returns.
    net::post(m_ioc, [self = shared_from_this()] { self->kick(); });
}

void Connection::abort()
{
    m_aborted.store(true);
    // A weak reference: a handler left in a finished io_context must not keep it alive.
    net::post(m_ioc, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->cutShort();
    });
}

void Connection::readNext()
{
    withWs([this](auto& s) {
        s.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->end(ec);
                return;
            }
            // Binary messages are read as text too: they never match a packet we act on.
            std::string message = beast::buffers_to_string(self->m_buffer.data());
            self->m_buffer.consume(self->m_buffer.size());
            self->armSilence();
            (*self->m_onMessage)(std::move(message));
            self->readNext();
        });
    });
}

void Connection::kick()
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

void Connection::startWrite()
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

void Connection::written(beast::error_code ec)
{
    WriteOp op = std::move(m_queue.front());
    m_queue.pop_front();
    m_writing = false;
    if (op.result)
        op.result->set_value(ec ? Status(fail("{}", ec.message())) : ok());
    startWrite();
}

// I/O thread: the read failed or the connection was aborted. Writes still queued fail at once
// on the closed socket; after that nothing is left to run.
void Connection::watchSilence(std::chrono::milliseconds limit, std::string reason)
{
    m_silenceLimit = limit;
    m_silenceReason = std::move(reason);
    armSilence();
}

void Connection::armSilence()
{
    if (m_silenceLimit <= std::chrono::milliseconds::zero())
        return;
    m_deadline.expires_after(m_silenceLimit); // a wait already pending ends with operation_aborted
    m_deadline.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->m_silenceLimit <= std::chrono::milliseconds::zero())
            return;
        self->m_endText = self->m_silenceReason;
        self->end(net::error::timed_out);
    });
}

void Connection::end(beast::error_code ec)
{
    m_silenceLimit = std::chrono::milliseconds::zero();
    m_deadline.cancel();
    if (!m_readError)
        m_readError = ec;
    {
        std::lock_guard lock(m_mu);
        m_ended = true;
    }
    closeSocket();
}

void Connection::closeSocket()
{
    if (!hasStream())
        return;
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
}

} // namespace orvek::ws
