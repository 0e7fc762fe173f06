#include "ws/channel_client.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/stop_wait.h"
#include "common/text.h"
#include "ws/connection.h"
#include "ws/proxy.h"
#include "ws/socketio.h"

namespace orvek::ws {
namespace {

constexpr std::string_view kClosed = "use of closed network connection";

// The exception text of the JSON library without its "[json.exception.x.n] " tag.
std::string jsonErrorText(const std::exception& e)
{
    std::string what = e.what();
    auto pos = what.find("] ");
    return pos == std::string::npos ? what : what.substr(pos + 2);
}

struct IoThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

} // namespace

// Threads: one I/O thread per connection (reads, writes, pongs, and the reconnection after its
// connection ends) and one dispatch thread per client, which runs the handlers one at a time in
// arrival order. A handler that blocks holds up later handlers only, never a write or a pong.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    Impl(std::string endpoint, std::string tok, Options opts)
        : apiEndpoint(std::move(endpoint)), token(std::move(tok)), options(opts)
    {
    }

    ~Impl()
    {
        // Only reached on one of its own threads (the last owner), which ~Client left running.
        for (auto& t : ioThreads)
            if (t.thread.joinable())
                t.thread.detach();
        if (dispatcher.joinable())
            dispatcher.detach();
    }

    const std::string apiEndpoint;
    const std::string token;
    const Options options;

    mutable std::shared_mutex handlersMu;
    std::map<std::string, EventHandler> handlers; // guarded by handlersMu

    mutable std::shared_mutex connectedMu;
    bool connected = false; // guarded by connectedMu; written only with connMu held too

    std::mutex connMu;
    std::shared_ptr<Connection> conn;    // guarded by connMu
    std::shared_ptr<Connection> dialing; // guarded by connMu: the dial in progress, for Disconnect
    bool closed = false;                 // guarded by connMu: Disconnect ran; no connection is installed after it

    ChannelState state = ChannelState::Idle; // guarded by connMu
    bool joined = false;                     // guarded by connMu
    bool refused = false;                    // guarded by connMu
    std::function<void()> onStateChange;     // set before Connect

    std::stop_source done;

    std::mutex threadsMu;
    std::vector<IoThread> ioThreads; // guarded by threadsMu

    std::mutex dispatchMu;
    std::condition_variable dispatchCv;
    std::deque<Action> pending;  // guarded by dispatchMu
    bool dispatchStop = false;   // guarded by dispatchMu
    std::thread dispatcher;      // started with the first connection; guarded by dispatchMu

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

    bool isClosed()
    {
        std::lock_guard lock(connMu);
        return closed;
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
            if (closed)
                return wrap("failed to connect to WebSocket", Error(std::string(kClosed)));
            dialing = c;
        }
        Status dialed = c->dial(*url, *proxy, options.handshakeTimeout, options.readMessageMax);

        std::future<Status> sent;
        std::shared_ptr<Connection> old;
        {
            // Installing and setting the flag under the lock that Disconnect takes first: after
            // Disconnect nothing can be installed, nor the flag set again.
            std::lock_guard lock(connMu);
            dialing.reset();
            if (dialed && closed)
                dialed = fail("{}", kClosed);
            if (!dialed)
                return wrap("failed to connect to WebSocket", dialed.error());
            // Queued before the I/O thread starts, so the namespace request is the first message out.
            sent = c->send(std::string(kNamespaceConnect));
            old = std::exchange(conn, c);
            setConnected(true);
            state = ChannelState::Connected;
            joined = false;
        }
        notify();
        if (old)
            old->abort(); // its I/O thread ends without reconnecting, as it is no longer current
        startDispatcher();
        spawnIoThread(c);

        if (Status st = sent.get(); !st)
            return wrap("failed to send connect message", st.error());
        ORVEK_LOG("WebSocket connected");
        return ok();
    }

    void spawnIoThread(const std::shared_ptr<Connection>& c)
    {
        std::lock_guard lock(threadsMu);
        std::erase_if(ioThreads, [](IoThread& t) {
            if (!t.finished->load() || t.thread.get_id() == std::this_thread::get_id())
                return false;
            t.thread.join();
            return true;
        });
        auto finished = std::make_shared<std::atomic<bool>>(false);
        ioThreads.push_back({std::thread([self = shared_from_this(), c, finished] {
                                 self->runConnection(c);
                                 finished->store(true);
                             }),
                             finished});
    }

    void notify()
    {
        if (onStateChange)
            onStateChange();
    }

    // Moves to state unless the client has been closed; tells the owner.
    void moveTo(ChannelState next)
    {
        {
            std::lock_guard lock(connMu);
            if (closed)
                return;
            state = next;
        }
        notify();
    }

    void runConnection(const std::shared_ptr<Connection>& c)
    {
        Error ended = c->run([this, &c](std::string&& message) { received(*c, message); });
        ORVEK_LOG("Read error: {}", ended);

        bool wasRefused;
        {
            std::lock_guard lock(connMu);
            if (conn != c)
                return; // replaced by a newer Connect, which owns the channel now
            setConnected(false);
            if (closed)
                return;
            wasRefused = refused;
        }
        // Dialling again with the token the server has just refused would be refused again.
        if (wasRefused) {
            moveTo(ChannelState::Down);
            return;
        }
        moveTo(ChannelState::Reconnecting);
        if (!waitFor(done.get_token(), options.reconnectDelay) || isClosed())
            return;
        ORVEK_LOG("Attempting to reconnect...");
        if (Status st = connect(); !st && !isClosed()) {
            ORVEK_LOG("Reconnection failed: {}", text::forLog(st.error().message()));
            moveTo(ChannelState::Down);
        }
    }

    // I/O thread: pings are answered here, at once; everything else waits its turn for dispatch.
    void received(Connection& c, std::string_view message)
    {
        Action action = parseMessage(message);
        switch (action.kind) {
        case Action::Kind::Ignore:
            return;
        case Action::Kind::Ping:
            // Answered although nothing requires it of us: a Socket.IO server drops a client
            // that leaves its pings unanswered (after about 45 s with its defaults).
            c.post(std::string(kPong));
            return;
        case Action::Kind::Open:
            // A server whose pings stop (a dropped NAT flow, a hung proxy) would otherwise be
            // noticed only when TCP gives up, many minutes later.
            if (action.pingInterval > 0) {
                const auto limit = std::chrono::milliseconds(action.pingInterval + action.pingTimeout);
                c.watchSilence(limit, fmt::format("no ping from the server for {} ms", limit.count()));
            }
            break;
        case Action::Kind::NamespaceConnected: {
            bool changed = false;
            {
                std::lock_guard lock(connMu);
                if (conn.get() == &c && !closed && !joined)
                    joined = changed = true;
            }
            if (changed)
                notify();
            break;
        }
        case Action::Kind::NamespaceRefused:
            ORVEK_LOG("{}", text::forLog(action.logLine));
            {
                std::lock_guard lock(connMu);
                if (conn.get() == &c)
                    refused = true;
            }
            c.abort(); // ends in Down, without the reconnection
            return;
        default:
            break;
        }
        std::lock_guard lock(dispatchMu);
        if (dispatchStop)
            return;
        pending.push_back(std::move(action));
        dispatchCv.notify_one();
    }

    void startDispatcher()
    {
        std::lock_guard lock(dispatchMu);
        if (dispatchStop || dispatcher.joinable())
            return;
        dispatcher = std::thread([self = shared_from_this()] { self->dispatchLoop(); });
    }

    void dispatchLoop()
    {
        for (;;) {
            Action action;
            {
                std::unique_lock lock(dispatchMu);
                dispatchCv.wait(lock, [this] { return dispatchStop || !pending.empty(); });
                if (dispatchStop)
                    return;
                action = std::move(pending.front());
                pending.pop_front();
            }
            dispatch(action);
        }
    }

    void dispatch(const Action& action)
    {
        if (action.kind != Action::Kind::Event) {
            ORVEK_LOG("{}", text::forLog(action.logLine));
            return;
        }
        EventHandler handler;
        {
            std::shared_lock lock(handlersMu);
            if (auto it = handlers.find(action.name); it != handlers.end())
                handler = it->second;
        }
        if (!handler) {
            ORVEK_LOG("No handler for event: {}", text::forLog(action.name));
            return;
        }
        // A throwing handler must not end the dispatch thread, nor the process with it.
        try {
            handler(action.payload);
        } catch (const std::exception& e) {
            ORVEK_LOG("Failed to handle event {}: {}", text::forLog(action.name), text::forLog(e.what()));
        } catch (...) {
            ORVEK_LOG("Failed to handle event {}", text::forLog(action.name));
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
        if (Status st = c->send(frameEvent(event, data)).get(); !st)
            return wrap("failed to send message", st.error());
        return ok();
    }

    // Ends the channel for good; the log line is left to the public Disconnect. Events not yet
    // dispatched are dropped; a handler that is running finishes.
    void shutdown()
    {
        std::shared_ptr<Connection> c, d;
        {
            std::lock_guard lock(connMu);
            closed = true;
            state = ChannelState::Closed;
            c = conn;
            d = dialing;
            setConnected(false);
        }
        if (c)
            c->abort();
        if (d)
            d->abort();
        done.request_stop();
        std::lock_guard lock(dispatchMu);
        dispatchStop = true;
        pending.clear();
        dispatchCv.notify_all();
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
    const auto self = std::this_thread::get_id();
    // Nothing is installed after shutdown, but a connection installed just before it may still
    // add its thread: repeat until none is left.
    for (;;) {
        std::vector<IoThread> threads;
        {
            std::lock_guard lock(m_impl->threadsMu);
            threads.swap(m_impl->ioThreads);
        }
        if (threads.empty())
            break;
        for (auto& t : threads)
            t.thread.get_id() == self ? t.thread.detach() : t.thread.join();
    }
    std::thread dispatcher;
    {
        std::lock_guard lock(m_impl->dispatchMu);
        dispatcher.swap(m_impl->dispatcher);
    }
    if (dispatcher.joinable()) {
        // Destroyed by one of its own handlers: the thread ends once that handler returns.
        dispatcher.get_id() == self ? dispatcher.detach() : dispatcher.join();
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

ChannelState Client::GetState() const
{
    std::lock_guard lock(m_impl->connMu);
    return m_impl->state;
}

bool Client::Joined() const
{
    std::lock_guard lock(m_impl->connMu);
    return m_impl->joined && m_impl->state == ChannelState::Connected;
}

bool Client::Refused() const
{
    std::lock_guard lock(m_impl->connMu);
    return m_impl->refused;
}

void Client::SetOnStateChange(std::function<void()> callback) { m_impl->onStateChange = std::move(callback); }

} // namespace orvek::ws
