// Strict field readers for back-end replies and our files: a missing key or null leaves the
// field as it is, a value of the wrong JSON type is an error naming the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvek::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses text; the error reads like "invalid character ... at offset N".
Result<Json> parse(std::string_view text);

// Fails unless value is an object or null (null decodes to nothing).
Status expectObject(const Json& value, std::string_view what);

Status read(const Json& object, std::string_view key, std::string& out);
Status read(const Json& object, std::string_view key, int64_t& out);
Status read(const Json& object, std::string_view key, int& out);
Status read(const Json& object, std::string_view key, bool& out);
Status read(const Json& object, std::string_view key, double& out);
Status read(const Json& object, std::string_view key, std::optional<std::string>& out);
Status read(const Json& object, std::string_view key, std::optional<int>& out);

// The JSON type name used in decode errors: "string", "number", "bool", "array", "object".
std::string_view kindName(const Json& value);

// Two-space indentation, no trailing newline; numbers in their shortest form.
std::string dump(const OrderedJson& value);

} // namespace orvek::json
