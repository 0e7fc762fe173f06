// The Socket.IO packet logic: channel address, received messages, emitted frames.
#include "ws/socketio.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvek::ws {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An endpoint and token with the address expected from them. port is filled in when the endpoint
// names none (443 for https, otherwise 80), while hostHeader then leaves it out. An IPv6 host
// loses its brackets in host but keeps them in url and hostHeader.
struct UrlCase {
    std::string endpoint;
    std::string token;
    std::string url;
    std::string host;
    std::string port;
    std::string hostHeader;
};

TEST(ChannelUrl, DerivedFromTheEndpoint)
{
    // Query values are decoded and escaped again, not copied: in the first case a%20b+c means "a b
    // c" and comes out as a+b+c, and the slash and plus of the token become %2F and %2B. Only
    // https, in any letter case, leads to wss; even ftp ends up as ws.
    const std::vector<UrlCase> cases = {
        // Path replaced, own query kept, keys in byte order, values form-escaped.
        {"https://api.example.com:8443/base/v1?region=eu&note=a%20b+c", "tok/en+1 x",
         "wss://api.example.com:8443/socket.io/?EIO=4&note=a+b+c&region=eu&token=tok%2Fen%2B1+x&transport=websocket",
         "api.example.com", "8443", "api.example.com:8443"},
        {"HTTPS://Radio.Example.com", "t",
         "wss://Radio.Example.com/socket.io/?EIO=4&token=t&transport=websocket", "Radio.Example.com", "443",
         "Radio.Example.com"},
        {"http://127.0.0.1:3000", "t", "ws://127.0.0.1:3000/socket.io/?EIO=4&token=t&transport=websocket",
         "127.0.0.1", "3000", "127.0.0.1:3000"},
        {"ftp://host/x", "t", "ws://host/socket.io/?EIO=4&token=t&transport=websocket", "host", "80", "host"},
        // The endpoint's own EIO/transport/token give way; repeated keys keep their order.
        {"http://h/?token=old&EIO=3&x=2&x=1&transport=polling", "new",
         "ws://h/socket.io/?EIO=4&token=new&transport=websocket&x=2&x=1", "h", "80", "h"},
        // An empty token is still sent.
        {"http://h", "", "ws://h/socket.io/?EIO=4&token=&transport=websocket", "h", "80", "h"},
        {"http://[::1]:8080/api", "t", "ws://[::1]:8080/socket.io/?EIO=4&token=t&transport=websocket", "::1",
         "8080", "[::1]:8080"},
        // Credentials and fragment are no part of the channel's address; undecodable pairs drop.
        {"https://user:pw@h:1/p?a=%zz&b=1#frag", "t", "wss://h:1/socket.io/?EIO=4&b=1&token=t&transport=websocket",
         "h", "1", "h:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto url = buildChannelUrl(c.endpoint, c.token);
        // Stops here on failure, since the checks below dereference the result.
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(url->url, c.url);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->hostHeader, c.hostHeader);
        // target must be the tail of url from the path on, query included, so the two can't drift
        // apart.
        EXPECT_EQ(url->url.substr(url->url.find("/socket.io/")), url->target);
        EXPECT_EQ(url->secure, c.url.starts_with("wss:"));
    }
}

TEST(ChannelUrl, LoggedAddressHidesTheToken)
{
    auto url = buildChannelUrl("https://h:9/x?a=1", "secret-token-value");
    ASSERT_TRUE(url);
    // Just the token's value is replaced, by a literal *** that isn't escaped; the key keeps its
    // sorted place.
    EXPECT_EQ(url->masked, "wss://h:9/socket.io/?EIO=4&a=1&token=***&transport=websocket");
    EXPECT_THAT(url->masked, Not(HasSubstr("secret")));
}

TEST(ChannelUrl, MalformedEndpointsFail)
{
    // The whole message is compared, with the endpoint quoted exactly as given, even a raw
    // newline. A bad escape in the path fails the endpoint, whereas in the query, as in the table
    // above, it only drops its own pair.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"://nohost", "parse \"://nohost\": missing protocol scheme"},
        {"http://h:80x/", "parse \"http://h:80x/\": invalid port \":80x\" after host"},
        {"http://h/a%zzb", "parse \"http://h/a%zzb\": invalid URL escape \"%zz\""},
        {"http://h/\n", "parse \"http://h/\n\": invalid control character in URL"},
        {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
    };
    for (const auto& [endpoint, message] : cases) {
        auto url = buildChannelUrl(endpoint, "t");
        ASSERT_FALSE(url) << endpoint;
        EXPECT_EQ(url.error().message(), message);
    }
}

// An empty logPrefix demands an empty log line; it doesn't mean that the line goes unchecked.
struct MessageCase {
    std::string message;
    Action::Kind kind;
    std::string name;
    std::string payload;
    std::string logPrefix;
};

TEST(ParseMessage, TheOpenPacketsPingTimes)
{
    Action a = parseMessage(R"(0{"sid":"a","pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
    EXPECT_EQ(a.pingInterval, 25000);
    EXPECT_EQ(a.pingTimeout, 20000);
    // Missing, quoted, negative and unparsable times all read as 0, and the packet still counts as
    // Open. Each pass assigns a fresh Action, so 25000 from above can't linger.
    for (const char* open : {R"(0{"sid":"a"})", R"(0{"pingInterval":"25000","pingTimeout":-1})", "0{broken"}) {
        a = parseMessage(open);
        EXPECT_EQ(a.kind, Action::Kind::Open) << open;
        EXPECT_EQ(a.pingInterval, 0) << open;
        EXPECT_EQ(a.pingTimeout, 0) << open;
    }
}

TEST(ParseMessage, ActionsForMessages)
{
    using K = Action::Kind;
    // The leading digits choose the kind and the rest decides whether it holds. After 42, nothing
    // at all, an empty array and null are ignored, other text that isn't a complete array fails as
    // an event, and a first element that isn't a string fails as an event name. The namespace
    // isn't checked for events: /other and none at all work like /agent.
    const std::vector<MessageCase> cases = {
        {"", K::Ignore, "", "", ""},
        {"2", K::Ping, "", "", ""},
        {"3", K::Ignore, "", "", ""},
        {R"(0{"sid":"a","pingInterval":25000})", K::Open, "", "", "Received open packet"},
        {"0x", K::Ignore, "", "", ""},
        {R"(40/agent,{"sid":"b"})", K::NamespaceConnected, "", "", "Connected to /agent namespace"},
        {"40", K::NamespaceConnected, "", "", "Connected to /agent namespace"},
        {R"(44/agent,{"message":"invalid token"})", K::NamespaceRefused, "", "", "Event channel refused: invalid token"},
        {"44/agent,", K::NamespaceRefused, "", "", "Event channel refused: refused"},
        {"41/agent,", K::Ignore, "", "", ""},
        {"42", K::Ignore, "", "", ""},
        {"42/agent", K::ParseError, "", "", "Failed to parse event: "},
        {"42[", K::ParseError, "", "", "Failed to parse event: "},
        {R"(42{"a":1})", K::ParseError, "", "", "Failed to parse event: "},
        {R"(42["a"] x)", K::ParseError, "", "", "Failed to parse event: "},
        {"42[1]", K::ParseError, "", "", "Failed to parse event name: "},
        {"42[{}]", K::ParseError, "", "", "Failed to parse event name: "},
        {"42[]", K::Ignore, "", "", ""},
        {"42null", K::Ignore, "", "", ""},
        // The payload is the second element's text exactly as sent.
        {R"(42/agent,["command:update_playlist",{"playlistId": "p1", "n": 1.50}])", K::Event,
         "command:update_playlist", R"({"playlistId": "p1", "n": 1.50})", ""},
        {R"(42/agent,["command:sync_media"])", K::Event, "command:sync_media", "", ""},
        {R"(42["command:go_live",{"a":[1,{"b":"]},"}]}])", K::Event, "command:go_live", R"({"a":[1,{"b":"]},"}]})", ""},
        {R"(42[ "x" , "a,\"]" , 3 ])", K::Event, "x", R"("a,\"]")", ""},
        {R"(42/other,["n",null])", K::Event, "n", "null", ""},
        {R"(42["caf\u00e9",[]])", K::Event, "caf\xc3\xa9", "[]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Action a = parseMessage(c.message);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.name, c.name);
        // Compared as text, so the spacing and the 1.50 must survive. For [ "x" , "a,\"]" , 3 ]
        // the payload keeps its quotes and backslash, the bracket inside the string doesn't end
        // it, and the third element is dropped.
        EXPECT_EQ(a.payload, c.payload);
        // StartsWith with an empty prefix would match any line, so this case needs its own exact
        // check.
        if (c.logPrefix.empty()) {
            EXPECT_EQ(a.logLine, "");
        } else {
            EXPECT_THAT(a.logLine, StartsWith(c.logPrefix));
        }
        // The wording of the reason is left open; only its presence after the prefix is required.
        if (c.kind == K::ParseError) {
            EXPECT_GT(a.logLine.size(), c.logPrefix.size()) << "the reason is missing";
        }
    }
}

TEST(ParseMessage, HostileInputIsRejectedWithoutRecursion)
{
    // A parser that recursed once per bracket could exhaust the stack here. This input never
    // closes its arrays, so it must fail as an ordinary parse error.
    std::string deep = "42" + std::string(200000, '[');
    EXPECT_EQ(parseMessage(deep).kind, Action::Kind::ParseError);
    // Depth alone is no ground for rejection: closed properly, the 100000 opening and 100000
    // closing brackets come back whole as a payload of 200000 characters.
    std::string deepValid = R"(42["n",)" + std::string(100000, '[') + std::string(100000, ']') + "]";
    Action a = parseMessage(deepValid);
    EXPECT_EQ(a.kind, Action::Kind::Event);
    EXPECT_EQ(a.payload.size(), 200000u);
    // The byte ff can't occur in UTF-8, so a name containing it is refused although the JSON
    // around it is well formed.
    EXPECT_EQ(parseMessage(std::string("42[\"\xff\"]")).kind, Action::Kind::ParseError);
}

TEST(FrameEvent, NamespaceNameAndPayload)
{
    // The payload goes in as ready-made JSON without being quoted, so the string "null" below
    // becomes a bare null; only the name is put in quotes.
    EXPECT_EQ(frameEvent("agent:status", R"({"status":"online"})"), R"(42/agent,["agent:status",{"status":"online"}])");
    EXPECT_EQ(frameEvent("agent:live_stopped", "null"), R"(42/agent,["agent:live_stopped",null])");
    // What we frame reads back as the same event.
    Action a = parseMessage(frameEvent("agent:live_started", R"({"device":"Mic"})"));
    // Checks both directions against each other: the /agent prefix added by frameEvent must be
    // skipped again, and the payload must return byte for byte.
    EXPECT_EQ(a.kind, Action::Kind::Event);
    EXPECT_EQ(a.name, "agent:live_started");
    EXPECT_EQ(a.payload, R"({"device":"Mic"})");
}

} // namespace
} // namespace orvek::ws
