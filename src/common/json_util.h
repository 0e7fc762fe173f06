// Strict readers for back-end replies and our own files. A record is read from a table of its
// fields: a missing key or null leaves the field as it is, a value of the wrong JSON type is an
// error naming the field, e.g. `field "tracks": expected an array, got a string`.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvek::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Reads a present, non-null value; its errors are prefixed with the field's name.
using Decoder = std::function<Status(const Json&)>;

// One entry of a record's table: the key and where its value goes.
class Field {
public:
    using Target = std::variant<std::string*, int*, int64_t*, uint64_t*, bool*, double*, std::optional<std::string>*,
                                std::optional<int>*, Decoder>;

    template <class T>
        requires std::constructible_from<Target, T*>
    Field(std::string_view key, T* target) : m_key(key), m_target(target)
    {
    }
    template <class F>
        requires std::invocable<F&, const Json&> && (!std::is_pointer_v<std::decay_t<F>>)
    Field(std::string_view key, F decode) : m_key(key), m_target(Decoder(std::move(decode)))
    {
    }

    std::string_view key() const { return m_key; }
    // Reads the key of object into the target; absent or null resets an optional target.
    Status readFrom(const Json& object) const;

private:
    std::string_view m_key;
    Target m_target;
};

// Reads every listed field of value (an object, or null for nothing) in order; the first
// error ends the read.
Status readFields(const Json& value, std::initializer_list<Field> fields);

// Like readFields, but a field of the wrong type keeps its value while the others are still
// read; the first error is returned.
Status readEveryField(const Json& value, std::initializer_list<Field> fields);

// Parses text that must hold an object (or null); every error names what was read:
// "sign-in reply: invalid JSON at byte 12", "sign-in reply: expected an object, got an array".
Result<Json> parseObject(std::string_view text, std::string_view what);

// A field's decoder for an array of records: each item is decoded by decodeItem into a fresh
// record; an item's error says which item ("item 3: field "id": ...", counting from 1).
template <class T, class DecodeItem>
Decoder arrayOf(std::vector<T>& out, DecodeItem decodeItem);

// The error for a value of the wrong kind: "expected an array, got a string".
Error typeError(std::string_view expected, const Json& got);

// Two-space indentation, no trailing newline; numbers in their shortest form.
std::string dump(const OrderedJson& value);

namespace detail {
Status expectArray(const Json& value);
Error itemError(size_t index, const Error& error);
} // namespace detail

template <class T, class DecodeItem>
Decoder arrayOf(std::vector<T>& out, DecodeItem decodeItem)
{
    return [&out, decodeItem = std::move(decodeItem)](const Json& value) -> Status {
        if (auto r = detail::expectArray(value); !r)
            return r;
        std::vector<T> items;
        items.reserve(value.size());
        for (size_t i = 0; i < value.size(); ++i) {
            T item{};
            if (auto r = decodeItem(value[i], item); !r)
                return std::unexpected(detail::itemError(i, r.error()));
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return {};
    };
}

} // namespace orvek::json
