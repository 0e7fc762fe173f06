/*
 * Rewrites text byte by byte for display: quoting, hex digits, and the masking and escaping that
 * forLog chains together. forLog masks secrets first, then strips addresses through redactUrl,
 * then escapes control characters. The functions share no mutable state, only the constants below,
 * and each returns a new string or a plain answer.
 */
#include "common/text.h"

#include <algorithm>
#include <cctype>

namespace orvek::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kMinRedactLength = 4;
constexpr std::string_view kRedacted = "[REDACTED]";

// Takes unsigned char because a plain char may be signed; bytes from 0x80 up would then be
// negative and pass as below 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The high four bits give the first digit and the low four the second: 0x1b becomes \x1b.
void appendHexByte(std::string& out, unsigned char c)
{
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // tolower is undefined for negative values other than EOF, hence the casts.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Where an address written inside running text ends.
bool endsAddress(unsigned char c)
{
    return isControl(c) || c == ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// Drops addresses' credentials, queries and fragments wherever an http(s) address starts.
std::string redactAddresses(std::string_view text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        std::string_view rest = text.substr(i);
        if (startsWithNoCase(rest, "http://") || startsWithNoCase(rest, "https://")) {
            // The matched scheme holds no ending byte, so end is at least 7 and the outer loop
            // always moves on.
            size_t end = 0;
            while (end < rest.size() && !endsAddress(static_cast<unsigned char>(rest[end])))
                ++end;
            out += redactUrl(rest.substr(0, end));
            i += end;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Control characters escaped; so are the C1 controls and the Unicode line and paragraph
// separators, which some viewers also take for line breaks.
std::string escapeControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Gives 0 past the end, so a multi-byte sequence cut off by the end of the text matches no
        // case below and is copied as it is.
        auto next = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (isControl(c)) {
            appendHexByte(out, c);
        } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
            out += "\\u00";
            out += kHex[next(1) >> 4];
            out += kHex[next(1) & 15];
            ++i;
        } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
            // U+2028 and U+2029 are e2 80 a8 and e2 80 a9. The two extra bytes are skipped here
            // and the first by the loop.
            out += next(2) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

bool hasControlCharacter(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); });
}

std::string quote(std::string_view text)
{
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        // Bytes from 0x80 up are not controls here, so UTF-8 text passes through unchanged.
        default:
            if (isControl(c))
                appendHexByte(out, c);
            else
                out += ch;
        }
    }
    out += '"';
    return out;
}

std::string hexDigest(const unsigned char* digest, size_t size)
{
    // Sized up front, so each byte i fills places 2i and 2i + 1: the bytes 0a ff give "0aff".
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    return out;
}

std::string redactSecrets(std::string text, std::initializer_list<std::string_view> secrets)
{
    for (std::string_view secret : secrets) {
        // This also keeps out an empty secret, which find would match at every position.
        if (secret.size() < kMinRedactLength)
            continue;
        // The search goes on after the inserted marker, so a secret that is itself part of the
        // marker's text cannot match there and loop forever.
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size()))
            text.replace(at, secret.size(), kRedacted);
    }
    return text;
}

std::string redactUrl(std::string_view url)
{
    std::string out;
    size_t authority = 0;
    // Only text with "://" has an authority to search for credentials; other text just loses its
    // query and fragment.
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        authority = scheme + 3;
        size_t authorityEnd = url.find_first_of("/?#", authority);
        std::string_view host = url.substr(authority, authorityEnd == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : authorityEnd - authority);
        out = url.substr(0, authority);
        // The last '@' is used because a password may contain one, and the search stays inside the
        // authority so that an '@' in the path is kept. With authority at 8 and host "u:p@h", at
        // is 3 and authority moves to 12, the start of "h".
        if (auto at = host.rfind('@'); at != std::string_view::npos)
            authority += at + 1;
    }
    std::string_view rest = url.substr(authority);
    out += rest.substr(0, rest.find_first_of("?#"));
    return out;
}

std::string forLog(std::string_view text, std::initializer_list<std::string_view> secrets)
{
    // The order matters. Escaping first would alter a secret that holds a control character, so it
    // would no longer match, and would remove the raw line breaks that mark where an address ends.
    return escapeControls(redactAddresses(redactSecrets(std::string(text), secrets)));
}

} // namespace orvek::text
