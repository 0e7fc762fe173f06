// Client against the real Socket.IO server of the development station (devstation/).
#include "ws/channel_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "common/logger.h"
#include "fake_channel_server.h"
#include "support/devstation.h"
#include "support/logs.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace orvek::ws {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::ConnectProxy;
using test::countLines;
using test::eventually;
using test::holdsFor;
using test::StallAfterFirst;

// What handlers received, in order.
class Inbox {
public:
    // The handler keeps a pointer to this inbox, so the inbox must outlive the client it is
    // registered with. It runs on a thread of the client while the test reads, hence the lock.
    EventHandler handler(const std::string& name)
    {
        return [this, name](const std::string& payload) {
            std::lock_guard lock(m_mu);
            m_got.emplace_back(name, payload);
        };
    }
    // Returns a copy, so that callers can search it without the lock while handlers go on
    // appending.
    std::vector<std::pair<std::string, std::string>> got() const
    {
        std::lock_guard lock(m_mu);
        return m_got;
    }
    size_t count(const std::string& name) const
    {
        auto g = got();
        return std::count_if(g.begin(), g.end(), [&](const auto& e) { return e.first == name; });
    }
    // Counts from the start of the test, not from this call: a second welcome is awaited with n =
    // 2.
    bool waitFor(const std::string& name, size_t n = 1) const
    {
        return eventually([&] { return count(name) >= n; });
    }
    std::string last(const std::string& name) const
    {
        auto g = got();
        for (auto it = g.rbegin(); it != g.rend(); ++it)
            if (it->first == name)
                return it->second;
        return "<none>";
    }

private:
    mutable std::mutex m_mu;
    std::vector<std::pair<std::string, std::string>> m_got;
};

// Each test gets its own station, inbox and log capture. startStation() comes first, because
// makeClient() needs the station's address and token. Clients are locals of the test bodies, so
// they end before the inbox and the station they use.
class WsClientTest : public ::testing::Test {
protected:
    void startStation(std::vector<std::string> args = {})
    {
        station = std::make_unique<test::DevStation>(test::writeStation(dir.path()), std::move(args));
        token = station->token();
    }

    // Returned unconnected, so that a test can add handlers before Connect(). The short default
    // delay keeps reconnection tests quick; tests that watch for a lost channel pass 60 s, so that
    // a quick reconnection cannot hide the loss.
    std::unique_ptr<Client> makeClient(std::chrono::milliseconds reconnectDelay = 200ms)
    {
        Client::Options options;
        options.reconnectDelay = reconnectDelay;
        auto c = std::make_unique<Client>(station->baseUrl(), token, options);
        c->On("agent:welcome", inbox.handler("agent:welcome"));
        return c;
    }

    // Connected, namespace joined and welcomed.
    std::unique_ptr<Client> connected(std::chrono::milliseconds reconnectDelay = 200ms)
    {
        auto c = makeClient(reconnectDelay);
        auto st = c->Connect();
        // EXPECT rather than ASSERT, which needs a function returning void. After a failure here
        // the test therefore goes on with the client as it is.
        EXPECT_TRUE(st) << st.error().message();
        EXPECT_TRUE(inbox.waitFor("agent:welcome"));
        return c;
    }

    log::Capture capture;
    test::TempDir dir;
    std::unique_ptr<test::DevStation> station;
    std::string token;
    Inbox inbox;
};

TEST_F(WsClientTest, ConnectsJoinsTheNamespaceAndDisconnects)
{
    startStation();
    auto client = connected();
    EXPECT_TRUE(client->IsConnected());
    EXPECT_EQ(inbox.last("agent:welcome"), R"({"message":"Welcome, agent"})");
    EXPECT_TRUE(station->waitForSockets(1));

    // The address is logged with *** in place of the token; the check of the whole log text below
    // looks for the token in every other message as well.
    const std::string address =
        fmt::format("ws://127.0.0.1:{}/socket.io/?EIO=4&token=***&transport=websocket", station->port());
    EXPECT_TRUE(capture.contains("Connecting to WebSocket: " + address));
    EXPECT_TRUE(capture.contains("WebSocket connected"));
    // Polled for, because a welcome in the inbox does not prove that this message has been logged
    // yet.
    EXPECT_TRUE(eventually([&] { return capture.contains("Connected to /agent namespace"); }));
    EXPECT_TRUE(capture.contains("Received open packet"));
    EXPECT_THAT(capture.text(), Not(HasSubstr(token)));

    client->Disconnect();
    EXPECT_FALSE(client->IsConnected());
    EXPECT_TRUE(capture.contains("WebSocket disconnected"));
    EXPECT_TRUE(station->waitForSockets(0));
    // A local Disconnect() ends the reader with a read error too. What must not follow it is a
    // reconnection.
    EXPECT_TRUE(eventually([&] { return capture.contains("Read error: "); }));
    // Destroyed before the count, so that no thread of the client can log an attempt after it.
    client.reset();
    EXPECT_EQ(countLines(capture, "Attempting to reconnect..."), 0u);
}

TEST_F(WsClientTest, DispatchesEventsWithAndWithoutNamespaceAndPayload)
{
    startStation();
    auto client = makeClient();
    for (const char* name : {"command:update_playlist", "command:sync_media", "command:go_live"})
        client->On(name, inbox.handler(name));
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(inbox.waitFor("agent:welcome"));

    station->emit("command:update_playlist", R"({"playlistId":"p-7"})");
    ASSERT_TRUE(inbox.waitFor("command:update_playlist"));
    EXPECT_EQ(inbox.last("command:update_playlist"), R"({"playlistId":"p-7"})");

    station->emit("command:sync_media");
    ASSERT_TRUE(inbox.waitFor("command:sync_media"));
    // An event sent without a payload reaches its handler as an empty string, not as "null".
    EXPECT_EQ(inbox.last("command:sync_media"), "");

    // The default namespace's framing is dispatched the same way; the payload text is kept as sent.
    station->raw(R"(2["command:go_live", {"device" : "Mic 1", "gain": 1.50}, "extra"])");
    ASSERT_TRUE(inbox.waitFor("command:go_live"));
    // Parsing and dumping again would have given {"device":"Mic 1","gain":1.5}. The third element,
    // "extra", is not passed on.
    EXPECT_EQ(inbox.last("command:go_live"), R"({"device" : "Mic 1", "gain": 1.50})");

    // A large payload arrives whole.
    const std::string big(900 * 1024, 'x');
    // 900 * 1024 is 921600 characters; dump() adds two quotes, so the payload has 921602 bytes.
    station->emit("command:sync_media", Json(big).dump());
    ASSERT_TRUE(inbox.waitFor("command:sync_media", 2));
    EXPECT_EQ(inbox.last("command:sync_media"), Json(big).dump());

    // An event nobody registered for is logged and skipped. The event after it shows that the
    // reader goes on, and that a payload may be an array.
    station->emit("command:unknown", "{}");
    EXPECT_TRUE(eventually([&] { return capture.contains("No handler for event: command:unknown"); }));
    station->emit("command:go_live", "[1]");
    ASSERT_TRUE(inbox.waitFor("command:go_live", 2));
    EXPECT_EQ(inbox.last("command:go_live"), "[1]");
    EXPECT_TRUE(client->IsConnected());
}

TEST_F(WsClientTest, EmitReachesTheServerFromAnyThread)
{
    startStation();
    auto client = makeClient();
    // A handler on the reader thread emits too: it must not wait for its own thread.
    client->On("command:go_live", [&](const std::string& payload) {
        auto st = client->Emit("agent:live_started", Json::parse(payload));
        EXPECT_TRUE(st) << st.error().message();
        // Recorded after the Emit, so once the test sees this entry the handler's Emit has
        // returned.
        inbox.handler("command:go_live")(payload);
    });
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(inbox.waitFor("agent:welcome"));

    // The quote, the backslash and the accented letter test the escaping on the way to the server.
    const Json status = {{"status", "online"}, {"station_id", "station-1"}, {"tracks", 3}, {"note", "a\"b\\c é"}};
    ASSERT_TRUE(client->Emit("agent:status", status));
    ASSERT_TRUE(client->Emit("agent:live_stopped", nullptr));

    std::vector<std::jthread> emitters;
    for (int t = 0; t < 4; ++t) {
        emitters.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto st = client->Emit("agent:status", Json{{"thread", t}, {"i", i}});
                EXPECT_TRUE(st) << st.error().message();
            }
        });
    }
    // Sent while the four threads may still be emitting, so that the handler's Emit can compete
    // with theirs.
    station->emit("command:go_live", R"({"device":"Mic"})");
    // Destroying a jthread joins it, so every Emit of the four threads has returned after this
    // line.
    emitters.clear();
    ASSERT_TRUE(inbox.waitFor("command:go_live"));

    // One status sent alone plus 4 threads with 25 each make 101.
    ASSERT_TRUE(station->waitForEvent("agent:status", 101));
    ASSERT_TRUE(station->waitForEvent("agent:live_started"));
    for (const auto& started : station->eventsNamed("agent:live_started"))
        EXPECT_EQ(started, Json({{"device", "Mic"}}));
    for (const auto& stopped : station->eventsNamed("agent:live_stopped"))
        EXPECT_TRUE(stopped.is_null());
    const std::vector<Json> statuses = station->eventsNamed("agent:status");
    ASSERT_EQ(statuses.size(), 101u);
    // It comes first because its Emit returned before the threads were started.
    EXPECT_EQ(statuses[0], status);
    // Each thread's messages arrive whole and in its own order.
    for (int t = 0; t < 4; ++t) {
        // next is both the i expected from this thread and the number of its messages seen so far.
        // The lone first status has no "thread" key and is passed over.
        int next = 0;
        for (const auto& s : statuses)
            if (s.contains("thread") && s["thread"] == t) {
                EXPECT_EQ(s["i"], next++);
            }
        EXPECT_EQ(next, 25);
    }
}

TEST_F(WsClientTest, EmitWhileDisconnectedFailsAndSendsNothing)
{
    startStation();
    // Never connected: the error has to be the same as after a Disconnect().
    Client client(station->baseUrl(), token);
    auto st = client.Emit("agent:status", Json{{"status", "online"}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "not connected");

    ASSERT_TRUE(client.Connect());
    client.Disconnect();
    st = client.Emit("agent:status", Json::object());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "not connected");

    // Invalid UTF-8 cannot be encoded as JSON.
    auto other = connected();
    st = other->Emit("agent:status", Json{{"bad", std::string("\xff")}});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith("failed to marshal data: "));
    // Sent as a marker on a working connection. The three failed emits came before it, so if the
    // station's single event is this one, none of them reached the server.
    ASSERT_TRUE(other->Emit("agent:status", Json{{"marker", 1}}));
    ASSERT_TRUE(station->waitForEvent("agent:status"));
    Json events = station->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["payload"], Json({{"marker", 1}}));
}

TEST_F(WsClientTest, ConnectFailuresAreReported)
{
    startStation();
    struct Case {
        std::string endpoint;
        std::string prefix;
    };
    // Nothing listens on this port, so the dial itself fails.
    const int closedPort = test::freePort();
    // The first address has no scheme and the last has a scheme but no host. Only the start of
    // each message is compared, as the rest can be the system's or the TLS library's own text.
    const std::vector<Case> cases = {
        {"://x", "invalid API endpoint: parse \"://x\": missing protocol scheme"},
        {fmt::format("http://127.0.0.1:{}", closedPort),
         fmt::format("failed to connect to WebSocket: dial tcp 127.0.0.1:{}: ", closedPort)},
        // https means TLS, which a plain server cannot speak.
        {fmt::format("https://127.0.0.1:{}", station->port()), "failed to connect to WebSocket: tls handshake: "},
        {"http:relative", "failed to connect to WebSocket: malformed ws or wss URL"},
    };
    for (const auto& c : cases) {
        Client client(c.endpoint, token);
        auto st = client.Connect();
        ASSERT_FALSE(st) << c.endpoint;
        EXPECT_THAT(st.error().message(), StartsWith(c.prefix));
        EXPECT_FALSE(client.IsConnected());
    }
    // The station keeps running but answers the WebSocket handshake with 403, so this failure
    // comes from an HTTP reply and not from the network.
    station->fault({{"reject_connections", true}});
    auto client = makeClient();
    auto st = client->Connect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "failed to connect to WebSocket: websocket: bad handshake (403 Forbidden)");

    // A server that takes the connection but never answers runs into the handshake time-out.
    int silentPort = 0;
    // The kernel completes TCP connections for a listening socket even if accept() is never
    // called. The dial therefore succeeds, and only the handshake can run out of time.
    const int silent = test::listenOnLoopback(4, silentPort);
    ASSERT_GE(silent, 0);
    Client::Options options;
    options.handshakeTimeout = 300ms;
    Client slow(fmt::format("http://127.0.0.1:{}", silentPort), token, options);
    st = slow.Connect();
    ::close(silent);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "failed to connect to WebSocket: websocket handshake: i/o timeout");
}

// A token the server does not know: the namespace is refused right after the open packet and
// the channel is down for good, without a reconnection that would only be refused again.
TEST_F(WsClientTest, ARefusedNamespaceAtConnectLeavesItDown)
{
    startStation();
    Client::Options options;
    options.reconnectDelay = 20ms;
    Client client(station->baseUrl(), "not-a-token", options);
    client.On("agent:welcome", inbox.handler("agent:welcome"));
    // Connect() succeeds even with an unknown token, because the namespace is refused only after
    // the WebSocket is up. The refusal is therefore awaited through GetState().
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(eventually([&] { return client.GetState() == ChannelState::Down; }));
    EXPECT_TRUE(client.Refused());
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(countLines(capture, "Event channel refused: invalid token"), 1u);
    // 300 ms is fifteen times the 20 ms delay, so an attempt would show within it.
    EXPECT_TRUE(holdsFor(300ms, [&] { return !capture.contains("Attempting to reconnect..."); }));
    EXPECT_FALSE(capture.contains("Connected to /agent namespace"));
    EXPECT_EQ(inbox.count("agent:welcome"), 0u);
}

TEST_F(WsClientTest, StaysUpPastSeveralPingIntervals)
{
    // The server drops a client that leaves a ping unanswered: here 800 ms after connecting.
    startStation({"--ping-interval", "300", "--ping-timeout", "500"});
    // With 60 s before a reconnection, a dropped channel would stay visible to the checks below.
    auto client = connected(60s);
    // 2500 ms spans about eight ping intervals, and more than three times the 800 ms after which
    // an unanswered ping ends the connection.
    EXPECT_TRUE(holdsFor(2500ms, [&] { return client->IsConnected() && station->connectedSockets() == 1; }));
    EXPECT_FALSE(capture.contains("Read error"));
    // Any event would do here. The welcome already has a handler, and this is the second one after
    // that of the join.
    station->emit("agent:welcome", R"({"message":"still here"})");
    ASSERT_TRUE(inbox.waitFor("agent:welcome", 2));
    EXPECT_EQ(inbox.last("agent:welcome"), R"({"message":"still here"})");
}

TEST_F(WsClientTest, SlowHandlerHoldsUpNeitherEmitsNorPongsAndOrderIsKept)
{
    // Unanswered pings drop the channel 2 s after the last pong.
    startStation({"--ping-interval", "1000", "--ping-timeout", "1000"});
    auto client = makeClient(60s);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inSlow = false;
    client->On("command:slow", [&](const std::string& payload) {
        inSlow = true;
        // Limited, so that the handler ends even if release is never set. The 3 s ping check below
        // has to fit into these 10 s.
        released.wait_for(10s);
        inbox.handler("command:slow")(payload);
    });
    client->On("command:next", inbox.handler("command:next"));
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(inbox.waitFor("agent:welcome"));

    station->emit("command:slow", R"({"n":0})");
    // The handler is now blocked, so the five events sent next have to wait behind it.
    ASSERT_TRUE(eventually([&] { return inSlow.load(); }));
    for (int n = 1; n <= 5; ++n)
        station->emit("command:next", fmt::format(R"({{"n":{}}})", n));

    // Runs on a thread of its own, so that an Emit stuck behind the handler fails the 2 s check
    // instead of blocking the test at this line.
    auto emitted = std::async(std::launch::async, [&] { return client->Emit("agent:status", Json{{"while", "slow"}}); });
    ASSERT_EQ(emitted.wait_for(2s), std::future_status::ready) << "Emit waited for the handler";
    auto st = emitted.get();
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(station->waitForEvent("agent:status"));

    // Well past the point where unanswered pings would have dropped the channel.
    EXPECT_TRUE(holdsFor(3s, [&] { return client->IsConnected() && station->connectedSockets() == 1; }));
    EXPECT_FALSE(capture.contains("Read error"));

    // Lets the slow handler finish; only then can the five waiting events be delivered.
    release.set_value();
    ASSERT_TRUE(inbox.waitFor("command:next", 5));
    // The numbers run from 0 to 5 across two event names, so the expected list shows that events
    // of different names keep one common order.
    std::vector<std::string> order;
    for (const auto& [name, payload] : inbox.got())
        if (name != "agent:welcome")
            order.push_back(payload);
    EXPECT_THAT(order, ::testing::ElementsAre(R"({"n":0})", R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":4})",
                                              R"({"n":5})"));
}

TEST_F(WsClientTest, DisconnectCutsAReconnectionShortAndNothingIsInstalledAfterIt)
{
    startStation();
    // Even rounds: Disconnect the moment the reconnection starts, racing its set-up, against a
    // server that would complete the handshake. Odd rounds: Disconnect while the reconnection's
    // handshake stalls on a server that never answers.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // An "Attempting to reconnect..." left from an earlier round would end the wait below at
        // once.
        capture.clear();
        const bool stall = round % 2 == 1;
        StallAfterFirst relay(station->port());
        Client::Options options;
        options.reconnectDelay = 20ms;
        const int port = stall ? relay.port() : station->port();
        auto client = std::make_unique<Client>(fmt::format("http://127.0.0.1:{}", port), token, options);
        ASSERT_TRUE(client->Connect());
        ASSERT_TRUE(station->waitForSockets(1));
        // The lost socket makes the client reconnect after its 20 ms delay.
        station->fault({{"drop_sockets", true}});
        if (stall) {
            // The first connection was Connect()'s own. The second is the reconnection, which now
            // waits for an answer.
            ASSERT_TRUE(eventually([&] { return relay.accepted() == 2; }));
        } else {
            // eventually() sleeps 10 ms between checks, which is too coarse to catch the start of
            // the attempt, so this loop only yields. The deadline ends it if the attempt never
            // comes.
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!capture.contains("Attempting to reconnect...") && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
        client->Disconnect();
        EXPECT_FALSE(client->IsConnected());
        // A reconnection that finished late and installed its connection after all would turn
        // IsConnected() true in this time.
        EXPECT_TRUE(holdsFor(300ms, [&] { return !client->IsConnected(); }));
        EXPECT_TRUE(station->waitForSockets(0));

        // Destroyed on another thread, so that a destructor stuck in the dial shows as a failed
        // check after 10 s.
        auto destroyed = std::async(std::launch::async, [&] { client.reset(); });
        EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready) << "the destructor waited for the dial";
        // Needed after a failed check too: the task uses client by reference, and the next lines
        // must not run beside it.
        destroyed.wait();
        // An attempt that Disconnect() cut short is not reported as a failed one.
        EXPECT_FALSE(capture.contains("Reconnection failed"));
    }
}

TEST_F(WsClientTest, ReconnectsOnceAfterTheServerDropsTheChannel)
{
    startStation();
    auto client = connected();
    station->fault({{"drop_sockets", true}});
    // The station sends a welcome for each join, so the second one means that the new connection
    // has joined the namespace.
    ASSERT_TRUE(inbox.waitFor("agent:welcome", 2));
    EXPECT_TRUE(station->waitForSockets(1));
    EXPECT_TRUE(client->IsConnected());
    // One drop gives one read error and one attempt. The two messages about connecting count 2,
    // for the first connection and the reconnection.
    EXPECT_EQ(countLines(capture, "Read error: "), 1u);
    EXPECT_EQ(countLines(capture, "Attempting to reconnect..."), 1u);
    EXPECT_EQ(countLines(capture, "WebSocket connected"), 2u);
    EXPECT_EQ(countLines(capture, "Connecting to WebSocket: "), 2u);

    // The new connection carries events both ways and reconnects again after the next drop.
    ASSERT_TRUE(client->Emit("agent:status", Json{{"after", "reconnect"}}));
    ASSERT_TRUE(station->waitForEvent("agent:status"));
    station->fault({{"drop_sockets", true}});
    ASSERT_TRUE(inbox.waitFor("agent:welcome", 3));
    EXPECT_EQ(countLines(capture, "Attempting to reconnect..."), 2u);
}

TEST_F(WsClientTest, FailedReconnectionLeavesTheChannelDown)
{
    startStation();
    auto client = connected();
    std::vector<ChannelState> states;
    std::mutex statesMu;
    // Set once the channel is up, so the list starts with the loss of the connection and has no
    // Connected entry. The callback can run on a thread of the client, hence the separate lock.
    client->SetOnStateChange([&] {
        std::lock_guard lock(statesMu);
        states.push_back(client->GetState());
    });
    EXPECT_EQ(client->GetState(), ChannelState::Connected);
    // Refusal is switched on before the drop; the other way round, the reconnection could still
    // get through.
    station->fault({{"reject_connections", true}});
    station->fault({{"drop_sockets", true}});
    ASSERT_TRUE(eventually([&] { return capture.contains("Reconnection failed: "); }));
    EXPECT_TRUE(capture.contains("Reconnection failed: failed to connect to WebSocket: websocket: bad handshake (403 Forbidden)"));
    EXPECT_FALSE(client->IsConnected());
    ASSERT_TRUE(eventually([&] { return client->GetState() == ChannelState::Down; }));
    {
        std::lock_guard lock(statesMu);
        EXPECT_EQ(states, (std::vector<ChannelState>{ChannelState::Reconnecting, ChannelState::Down}));
    }
    // Refused() stands for a refused namespace. A handshake answered with 403 leaves the channel
    // down without setting it.
    EXPECT_FALSE(client->Refused());

    // The server would now accept the client again. One second is five times the 200 ms delay, yet
    // no second attempt may come.
    station->fault({{"reject_connections", false}});
    EXPECT_TRUE(holdsFor(1s, [&] { return station->connectedSockets() == 0; }));
    EXPECT_EQ(countLines(capture, "Attempting to reconnect..."), 1u);
    EXPECT_FALSE(client->IsConnected());
    auto st = client->Emit("agent:status", Json::object());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "not connected");
}

// A server that refuses the namespace (the token it knew is gone) leaves the channel down at
// once: dialling again with the same token would only be refused again.
TEST_F(WsClientTest, ARefusedNamespaceEndsTheChannel)
{
    startStation();
    auto client = connected(50ms);
    EXPECT_TRUE(eventually([&] { return client->Joined(); }));
    // Revoked before the drop, so that the reconnection arrives with a token the station no longer
    // knows.
    station->fault({{"revoke_tokens", true}});
    station->fault({{"drop_sockets", true}});
    ASSERT_TRUE(eventually([&] { return client->GetState() == ChannelState::Down; }));
    EXPECT_TRUE(client->Refused());
    EXPECT_FALSE(client->Joined());
    EXPECT_TRUE(capture.contains("Event channel refused: invalid token"));
    // The one attempt is the one that was refused. 300 ms would hold six more delays of 50 ms.
    EXPECT_TRUE(holdsFor(300ms, [&] { return countLines(capture, "Attempting to reconnect...") == 1; }));
}

// A server whose pings stop, the connection left open, is noticed after its ping interval plus
// its ping timeout, and the channel's own reconnection then applies.
TEST_F(WsClientTest, ASilentServerIsNoticedByItsMissingPings)
{
    startStation({"--ping-interval", "300", "--ping-timeout", "300"});
    auto client = connected(50ms);
    // Pings answered: the channel outlives several intervals.
    EXPECT_TRUE(holdsFor(1500ms, [&] { return client->IsConnected() && !capture.contains("Read error"); }));
    station->fault({{"stop_pings", true}});
    // The limit in the message is the interval plus the timeout passed to the station: 300 + 300 =
    // 600 ms.
    ASSERT_TRUE(eventually([&] { return capture.contains("Read error: no ping from the server for 600 ms"); }));
    ASSERT_TRUE(inbox.waitFor("agent:welcome", 2)); // reconnected
    EXPECT_TRUE(client->IsConnected());
}

TEST_F(WsClientTest, DisconnectDuringTheWaitPreventsTheReconnection)
{
    startStation();
    // 700 ms leave the test time to call Disconnect() while the client still waits for its
    // reconnection.
    auto client = connected(700ms);
    station->fault({{"drop_sockets", true}});
    ASSERT_TRUE(eventually([&] { return capture.contains("Read error: "); }));
    EXPECT_TRUE(eventually([&] { return !client->IsConnected(); }));
    client->Disconnect();
    // Well beyond the 700 ms delay, so an attempt still pending would be logged within this time.
    EXPECT_TRUE(holdsFor(1200ms, [&] { return !capture.contains("Attempting to reconnect..."); }));
    EXPECT_EQ(station->connectedSockets(), 0);
    client.reset(); // joins the reader promptly although its wait was 700 ms
}

TEST_F(WsClientTest, MalformedAndOversizedFramesDoNotEndTheReader)
{
    startStation();
    auto client = makeClient(60s);
    client->On("command:after", inbox.handler("command:after"));
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(inbox.waitFor("agent:welcome"));

    // Events with nothing behind the type, with only a namespace, with a cut-off array, with a
    // number for a name, with an empty array and with an object in place of the array; the last
    // packet is not an event at all.
    for (const char* packet : {"2", "2/agent", "2[", "2[1]", "2[]", "2/agent,{}", "1/agent,"})
        station->raw(packet);
    // Binary frames from empty up to 10 * 1024 * 1024 = 10485760 bytes, which this client has no
    // use for but must read past.
    for (int bytes : {0, 1, 10, 10 * 1024 * 1024})
        station->post("/dev/raw", Json{{"binary", bytes}}.dump());
    // An event name from the back end cannot start a log line of its own.
    station->raw(R"(2["forged\n2026/01/01 00:00:00 x.cpp:1: fake",{}])");
    // Sent last: its arrival shows that the reader has got past the frames before it, so the log
    // can be checked.
    station->emit("command:after", R"({"n":1})");
    ASSERT_TRUE(inbox.waitFor("command:after"));
    // The \n in the packet is a JSON escape and becomes a real line break in the event name. The
    // log has to show it as a backslash and an n again.
    EXPECT_TRUE(capture.contains("No handler for event: forged\\n2026/01/01 00:00:00 x.cpp:1: fake"));
    for (const auto& line : capture.lines())
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(inbox.last("command:after"), R"({"n":1})");
    // The two counts do not overlap, since "event name: " does not contain "event: ".
    EXPECT_EQ(countLines(capture, "Failed to parse event: "), 3u);
    EXPECT_EQ(countLines(capture, "Failed to parse event name: "), 1u);
    EXPECT_FALSE(capture.contains("Read error"));
    EXPECT_TRUE(client->IsConnected());
}

TEST_F(WsClientTest, FrameOverTheLimitIsAReadErrorAndTheChannelComesBack)
{
    startStation();
    Client::Options options;
    options.reconnectDelay = 100ms;
    // 64 * 1024 is 65536 bytes; the frame sent below has 65537, one more than allowed.
    options.readMessageMax = 64 * 1024;
    Client client(station->baseUrl(), token, options);
    client.On("agent:welcome", inbox.handler("agent:welcome"));
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(inbox.waitFor("agent:welcome"));
    station->post("/dev/raw", Json{{"binary", 64 * 1024 + 1}}.dump());
    ASSERT_TRUE(inbox.waitFor("agent:welcome", 2));
    EXPECT_EQ(countLines(capture, "Read error: "), 1u);
    EXPECT_EQ(countLines(capture, "Attempting to reconnect..."), 1u);
}

TEST_F(WsClientTest, HandlersMayDisconnectOrDestroyTheClient)
{
    startStation();
    {
        auto client = makeClient(100ms);
        // Disconnect() runs here on the thread that called the handler, so it must not wait for
        // that thread to end.
        client->On("command:stop", [&](const std::string&) { client->Disconnect(); });
        ASSERT_TRUE(client->Connect());
        ASSERT_TRUE(inbox.waitFor("agent:welcome"));
        station->emit("command:stop");
        ASSERT_TRUE(eventually([&] { return capture.contains("WebSocket disconnected"); }));
        EXPECT_FALSE(client->IsConnected());
        EXPECT_TRUE(station->waitForSockets(0));
    }
    {
        auto client = makeClient(100ms);
        std::atomic<bool> destroyed = false;
        // The handler destroys the client that is calling it. The client must keep the running
        // handler alive until it returns, because the line after reset() still uses a captured
        // reference.
        client->On("command:stop", [&](const std::string&) {
            client.reset();
            destroyed = true;
        });
        ASSERT_TRUE(client->Connect());
        station->emit("command:stop");
        ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
        EXPECT_TRUE(station->waitForSockets(0));
    }
    // Covers both blocks: neither way of ending the client from a handler may count as a lost
    // connection.
    EXPECT_EQ(countLines(capture, "Attempting to reconnect..."), 0u);
}

TEST_F(WsClientTest, GoesThroughTheProxyFromTheEnvironment)
{
    startStation();
    ConnectProxy proxy(station->port());
    // The proxy is set in one variable and the other three are unset, so that settings of the
    // machine running the tests cannot replace or bypass it.
    test::ScopedEnv httpProxy("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port()));
    test::ScopedEnv lower("http_proxy", std::nullopt);
    test::ScopedEnv noProxy("NO_PROXY", std::nullopt);
    test::ScopedEnv noProxyLower("no_proxy", std::nullopt);

    // Loopback addresses never go through a proxy.
    {
        auto direct = connected();
        EXPECT_TRUE(proxy.requests().empty());
    }
    // Any other host does: the proxy is asked for a tunnel to the endpoint's host and port.
    const std::string endpoint = fmt::format("http://station.invalid:{}", station->port());
    Client client(endpoint, token);
    client.On("agent:welcome", inbox.handler("agent:welcome"));
    auto st = client.Connect();
    ASSERT_TRUE(st) << st.error().message();
    // The first welcome was the direct client's, so this client's is the second.
    ASSERT_TRUE(inbox.waitFor("agent:welcome", 2));
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0], fmt::format("CONNECT station.invalid:{} HTTP/1.1", station->port()));
    ASSERT_TRUE(client.Emit("agent:status", Json{{"via", "proxy"}}));
    ASSERT_TRUE(station->waitForEvent("agent:status"));

    ConnectProxy refusing(station->port(), "HTTP/1.1 407 Proxy Authentication Required");
    // Overrides HTTP_PROXY again. It is destroyed before httpProxy, so the first proxy's address
    // comes back first and then the value from before the test.
    test::ScopedEnv refusingProxy("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", refusing.port()));
    Client refused(endpoint, token);
    st = refused.Connect();
    ASSERT_FALSE(st);
    // The error carries the proxy's status line without the protocol version.
    EXPECT_EQ(st.error().message(), "failed to connect to WebSocket: proxy: 407 Proxy Authentication Required");
}

} // namespace
} // namespace orvek::ws
