// Text helpers shared by every layer: quoting, digests, and making outside text safe to log.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvek::text {

// Whether text holds an ASCII control character (a line break included) or DEL.
bool hasControlCharacter(std::string_view text);

// Double quotes around text, with backslash escapes for quotes, backslashes and control
// characters: "a\"b\n" for a"b and a line break.
std::string quote(std::string_view text);

// A digest as lower-case hex digits, two per byte.
std::string hexDigest(const unsigned char* digest, size_t size);

// Every occurrence of each secret replaced by "[REDACTED]". Secrets shorter than four bytes are
// left alone: masking them would garble the text and hide nothing.
std::string redactSecrets(std::string text, std::initializer_list<std::string_view> secrets);

// An address without user:password, query and fragment: what may be shown of a URL that could
// carry a signature or credentials.
std::string redactUrl(std::string_view url);

// Text from outside (back-end names and bodies, addresses) made fit for one log line or error
// text: secrets redacted, http(s) addresses in it stripped as by redactUrl, and control
// characters (line breaks included) escaped, so it can neither break a line nor forge one.
std::string forLog(std::string_view text, std::initializer_list<std::string_view> secrets = {});

} // namespace orvek::text
