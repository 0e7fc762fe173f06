/*
 * Turns the API endpoint into the channel's WebSocket address and translates between Socket.IO
 * packets and the agent's events. buildChannelUrl takes the endpoint apart by hand, then rebuilds
 * the query through parseQuery and encodeQuery. parseMessage classifies one incoming text; for an
 * event it validates the JSON first and only then cuts it up, because splitArray and kindOf rely
 * on valid input. frameEvent writes the outgoing form. The functions share no state, and bad input
 * comes back as an error or an Action instead of an exception.
 */
#include "ws/socketio.h"

#include <cctype>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvek::ws {
namespace {

using Query = std::map<std::string, std::vector<std::string>>; // std::string orders bytes unsigned

// Gives -1 for anything that is not a hex digit; callers test for that before combining two
// digits.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool validEscapes(std::string_view s, std::string* bad)
{
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%')
            continue;
        // Both digits must lie inside s, so "%4" at the end is bad. The text reported is at most
        // three bytes, such as "%zz".
        if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
            *bad = std::string(s.substr(i, 3));
            return false;
        }
        i += 2;
    }
    return true;
}

// Form decoding: '+' is a blank; a bad escape makes the whole part invalid.
std::optional<std::string> queryUnescape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0)
                return std::nullopt;
            // "%41" gives 4 * 16 + 1 = 65, the letter A.
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Form encoding: unreserved bytes stay, a blank becomes '+', the rest %XX.
std::string queryEscape(std::string_view s)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Bytes are taken as unsigned because isalnum and the table index below need values from 0 to
    // 255. '/' is 0x2F, so its halves 2 and 15 give "%2F".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Pairs that do not decode, or that hold a ';', are dropped, as web servers do.
Query parseQuery(std::string_view raw)
{
    Query q;
    while (!raw.empty()) {
        auto amp = raw.find('&');
        // Without a '&' amp is npos, and substr then takes all the rest. "a=1&b&a=2" yields a with
        // the values 1 and 2, and b with one empty value.
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos)
            continue;
        auto eq = pair.find('=');
        auto key = queryUnescape(pair.substr(0, eq));
        auto value = queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!key || !value)
            continue;
        q[*key].push_back(*value);
    }
    return q;
}

// Writes the pairs in the map's byte order of keys, so upper case precedes lower case, and keeps
// the order of repeated values. Values under maskKey are replaced by "***".
std::string encodeQuery(const Query& q, std::string_view maskKey)
{
    std::string out;
    for (const auto& [key, values] : q) {
        for (const auto& value : values) {
            if (!out.empty())
                out += '&';
            out += queryEscape(key);
            out += '=';
            out += key == maskKey ? std::string("***") : queryEscape(value);
        }
    }
    return out;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits a JSON array text that is known to be valid into its elements' raw texts.
std::vector<std::string_view> splitArray(std::string_view text)
{
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::vector<std::string_view> out;
    // Starts just past the opening bracket, which the caller has checked for. The results are
    // views into text and must not outlive it. For ["a",{"x":[1,2]}] they are "a" with its quotes
    // and {"x":[1,2]}.
    size_t i = text.find('[') + 1;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i]))
            ++i;
        if (i >= text.size() || text[i] == ']')
            break;
        size_t start = i;
        int depth = 0;
        bool inString = false;
        for (; i < text.size(); ++i) {
            char c = text[i];
            if (inString) {
                // The byte after a backslash is skipped, so an escaped quote does not end the
                // string. Brackets and commas inside strings are never counted.
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    inString = false;
                continue;
            }
            if (c == '"')
                inString = true;
            else if (c == '[' || c == '{')
                ++depth;
            else if (c == ']' || c == '}') {
                // At depth 0 the closing bracket is the array's own and ends the last element.
                // Bracket kinds need no matching, as the text is already known to be valid.
                if (depth == 0)
                    break;
                --depth;
            } else if (c == ',' && depth == 0)
                break;
        }
        size_t end = i;
        while (end > start && isSpace(text[end - 1]))
            --end;
        out.push_back(text.substr(start, end - start));
        if (i < text.size() && text[i] == ',')
            ++i;
        else
            break;
    }
    return out;
}

// The JSON kind of a valid value's text, from its first byte.
std::string_view kindOf(std::string_view value)
{
    switch (value.empty() ? ' ' : value[0]) {
    case 'n': return "null";
    case 't':
    case 'f': return "bool";
    case '"': return "string";
    case '[': return "array";
    case '{': return "object";
    default: return "number";
    }
}

// Validates without building values; keeps the reader's message on failure.
class Validator : public nlohmann::json_sax<nlohmann::json> {
public:
    // Returning true tells the reader to go on, so these callbacks accept each value and drop it.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override
    {
        std::string what = e.what();
        // The library's messages begin with a tag such as "[json.exception.parse_error.101] ";
        // only the text after it is kept.
        auto pos = what.find("] ");
        error = pos == std::string::npos ? what : what.substr(pos + 2);
        return false;
    }
    std::string error;
};

} // namespace

Result<ChannelUrl> buildChannelUrl(std::string_view apiEndpoint, std::string_view token)
{
    auto parseError = [&](std::string_view why) { return fail("parse \"{}\": {}", apiEndpoint, why); };
    for (unsigned char c : apiEndpoint) {
        if (c < 0x20 || c == 0x7f)
            return parseError("invalid control character in URL");
    }

    // The parts are cut off in a fixed order: fragment, scheme, query, authority, path. The
    // fragment goes first so that a '?' or '@' inside it is not taken for a delimiter.
    std::string_view rest = apiEndpoint;
    if (auto hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);

    std::string scheme;
    // Looks for the ':' that ends a scheme. Any other byte, such as '/', stops the search and
    // leaves the scheme empty. Digits, '+', '-' and '.' count only after the first letter.
    for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (isAlpha(c))
            continue;
        if ((std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') && i > 0)
            continue;
        if (c == ':') {
            if (i == 0)
                return parseError("missing protocol scheme");
            scheme = std::string(rest.substr(0, i));
            rest = rest.substr(i + 1);
        }
        break;
    }

    std::string_view rawQuery;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        rawQuery = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    std::string_view authority;
    std::string_view path = rest;
    // Only a leading "//" introduces a host. Without it the host stays empty, which dial turns
    // down as a malformed URL.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        authority = rest.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    std::string bad;
    // The path is checked but not carried over: the target below has its own fixed path.
    if (!validEscapes(path, &bad))
        return parseError(fmt::format("invalid URL escape \"{}\"", bad));

    // Credentials in the endpoint are not part of the channel's address.
    std::string_view hostPort = authority;
    if (auto at = hostPort.rfind('@'); at != std::string_view::npos)
        hostPort = hostPort.substr(at + 1);

    std::string_view host = hostPort;
    std::string_view port;
    // Brackets enclose an IPv6 address, whose colons would otherwise look like a port separator.
    // "[::1]:8443" gives host "::1" and port "8443".
    if (hostPort.starts_with('[')) {
        auto close = hostPort.find(']');
        if (close == std::string_view::npos)
            return parseError("missing ']' in host");
        host = hostPort.substr(1, close - 1);
        std::string_view after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return parseError(fmt::format("invalid port \"{}\" after host", after));
            port = after.substr(1);
        }
    } else if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
    }
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return parseError(fmt::format("invalid port \":{}\" after host", port));
    }

    ChannelUrl out;
    // https in any letter case selects wss with default port 443; otherwise the channel is ws with
    // port 80.
    out.secure = lower(scheme) == "https";
    const std::string wsScheme = out.secure ? "wss" : "ws";
    out.host = std::string(host);
    out.port = port.empty() ? std::string(out.secure ? "443" : "80") : std::string(port);
    // Keeps the brackets and an explicit port as written, unlike host, which is the bare form for
    // lookup and certificate checks.
    out.hostHeader = std::string(hostPort);

    Query query = parseQuery(rawQuery);
    query["EIO"] = {"4"};
    query["transport"] = {"websocket"};
    query["token"] = {std::string(token)};

    const std::string base = fmt::format("{}://{}", wsScheme, hostPort);
    out.target = "/socket.io/?" + encodeQuery(query, {});
    out.url = base + out.target;
    out.masked = base + "/socket.io/?" + encodeQuery(query, "token");
    return out;
}

// The first digit is the Engine.IO packet type and, after a 4, the second is the Socket.IO type.
// Texts that match no case come back with kind as Action sets it by default.
Action parseMessage(std::string_view message)
{
    Action a;
    if (message.size() < 2) {
        if (message == "2")
            a.kind = Action::Kind::Ping;
        return a;
    }
    if (message.starts_with("0{")) {
        a.kind = Action::Kind::Open;
        a.logLine = "Received open packet";
        // Parsing with exceptions off gives a discarded value on bad JSON. That is not an object,
        // so both times then become 0.
        auto open = nlohmann::json::parse(message.substr(1), nullptr, false);
        auto millis = [&](const char* key) -> long long {
            if (!open.is_object())
                return 0;
            auto it = open.find(key);
            // A missing, non-integer or non-positive time also gives 0.
            return it != open.end() && it->is_number_integer() && it->get<long long>() > 0 ? it->get<long long>() : 0;
        };
        a.pingInterval = millis("pingInterval");
        a.pingTimeout = millis("pingTimeout");
        return a;
    }
    if (message.starts_with("44")) {
        a.kind = Action::Kind::NamespaceRefused;
        std::string_view rest = message.substr(2);
        // A namespace, if present, ends at the first comma: "/agent,{...}" leaves the object. With
        // no comma there is no body, and the reason stays "refused".
        if (auto comma = rest.find(','); !rest.empty() && rest[0] == '/')
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        auto body = nlohmann::json::parse(rest, nullptr, false);
        std::string why = "refused";
        if (body.is_object() && body.contains("message") && body["message"].is_string())
            why = body["message"].get<std::string>();
        a.logLine = fmt::format("Event channel refused: {}", why);
        return a;
    }
    if (message.starts_with("40")) {
        a.kind = Action::Kind::NamespaceConnected;
        a.logLine = "Connected to /agent namespace";
        return a;
    }
    if (!message.starts_with("42") || message.size() <= 2)
        return a;

    std::string_view text = message.substr(2);
    // For 42/agent,["x",1] the text becomes ["x",1]. Without a comma the text still starts with
    // '/', so validation below rejects it.
    if (message[2] == '/') {
        auto comma = message.find(',');
        if (comma != std::string_view::npos)
            text = message.substr(comma + 1);
    }

    auto parseFailure = [&](std::string why) {
        a.kind = Action::Kind::ParseError;
        a.logLine = fmt::format("Failed to parse event: {}", why);
        return a;
    };
    // Validate first (the reader is iterative, so hostile nesting cannot overflow the stack),
    // then cut the valid array into its elements' exact texts.
    Validator validator;
    if (!nlohmann::json::sax_parse(text, &validator))
        return parseFailure(validator.error);
    // Valid JSON holds at least one non-blank byte, so first is a real index here.
    size_t first = text.find_first_not_of(" \t\r\n");
    if (text[first] != '[') {
        auto kind = kindOf(text.substr(first));
        if (kind == "null")
            return a; // decodes to an empty list
        return parseFailure(fmt::format("cannot decode {} as an array of values", kind));
    }

    auto elements = splitArray(text);
    if (elements.empty())
        return a;

    if (kindOf(elements[0]) != "string") {
        a.kind = Action::Kind::ParseError;
        a.logLine = fmt::format("Failed to parse event name: cannot decode {} as a string", kindOf(elements[0]));
        return a;
    }
    a.kind = Action::Kind::Event;
    // Parsed again to remove the quotes and resolve escapes. It cannot throw, because the element
    // was validated as part of the array.
    a.name = nlohmann::json::parse(elements[0]).get<std::string>();
    // The payload is the sender's exact text, so number digits and key order survive. Elements
    // after the second are ignored, and a lone name leaves the payload as it was.
    if (elements.size() > 1)
        a.payload = std::string(elements[1]);
    return a;
}

// Both arguments go in unchanged: name must need no JSON escaping, and payloadJson must already be
// one serialized value. "status" with {"a":1} gives 42/agent,["status",{"a":1}], the form
// parseMessage reads.
std::string frameEvent(std::string_view name, std::string_view payloadJson)
{
    return fmt::format("42/agent,[\"{}\",{}]", name, payloadJson);
}

} // namespace orvek::ws
