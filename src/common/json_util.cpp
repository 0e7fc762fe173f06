/*
 * Turns JSON text into typed C++ values and reports what does not fit as an error. parseObject
 * checks the outer shape; readFields or readEveryField then walks a table of fields, and each
 * field finds its key and passes the value to the readValue overload that matches its target's
 * type. Errors go back up as Status values and gain a prefix on the way, so the final text runs
 * from the outermost place to the innermost.
 */
#include "common/json_util.h"

#include <cmath>
#include <limits>

namespace orvek::json {
namespace {

// How a value is named in an error. No value is shown: a mistyped password or token may be
// any kind of value.
std::string describe(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::null: return "null";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "a number";
    default: return "a value";
    }
}

// Takes a whole number in whichever number form the library stored it. out is written only after
// the range check has passed, so a refused value leaves it unchanged.
template <class Int>
Status readInt(const Json& v, Int& out)
{
    constexpr auto lo = std::numeric_limits<Int>::min();
    constexpr auto hi = std::numeric_limits<Int>::max();
    auto outOfRange = [&] {
        return std::unexpected(
            Error(fmt::format("expected a whole number from {} to {}, got a number outside that range", lo, hi)));
    };
    // The unsigned test has to come first: is_number_integer() is also true for unsigned values,
    // and reading one above 2^63 - 1 as int64_t would turn it negative.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(hi))
            return outOfRange();
        out = static_cast<Int>(u);
        return {};
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        // Comparing a negative i with an unsigned bound would convert it first, so -1 would look
        // like 2^64 - 1. The sign is tested alone instead.
        if constexpr (std::is_unsigned_v<Int>) {
            if (i < 0)
                return outOfRange();
        } else if (i < lo || i > hi) {
            return outOfRange();
        }
        out = static_cast<Int>(i);
        return {};
    }
    if (v.is_number_float()) {
        // A whole value written with a fraction (3.0) is taken; any other fraction is refused.
        double d = v.get<double>();
        // NaN differs from itself and is refused here; an infinity passes this test and fails the
        // range check. Both must be gone before the cast, which is undefined for a value Int
        // cannot hold.
        if (std::trunc(d) != d)
            return std::unexpected(Error("expected a whole number, got a number with a fraction"));
        // hi as a double can round up past hi (2^63), so the upper bound is exclusive of it.
        if (d < static_cast<double>(lo) || d >= static_cast<double>(hi) + 1.0)
            return outOfRange();
        out = static_cast<Int>(d);
        return {};
    }
    return std::unexpected(typeError("a whole number", v));
}

Status readValue(const Json& v, std::string& out)
{
    if (!v.is_string())
        return std::unexpected(typeError("a string", v));
    out = v.get<std::string>();
    return {};
}

Status readValue(const Json& v, bool& out)
{
    if (!v.is_boolean())
        return std::unexpected(typeError("true or false", v));
    out = v.get<bool>();
    return {};
}

// Integers are taken too, so 5 reads as 5.0; beyond 2^53 they may be rounded.
Status readValue(const Json& v, double& out)
{
    if (!v.is_number())
        return std::unexpected(typeError("a number", v));
    out = v.get<double>();
    return {};
}

Status readValue(const Json& v, int& out) { return readInt(v, out); }
Status readValue(const Json& v, int64_t& out) { return readInt(v, out); }
Status readValue(const Json& v, uint64_t& out) { return readInt(v, out); }

// Reads into a temporary, so a value of the wrong type leaves the optional as it was.
template <class T>
Status readValue(const Json& v, std::optional<T>& out)
{
    T value{};
    if (auto r = readValue(v, value); !r)
        return r;
    out = std::move(value);
    return {};
}

Status readValue(const Json& v, const Decoder& decode) { return decode(v); }

// Null passes as an empty record, so a caller that goes on to read fields has to test for it.
Status expectObject(const Json& value)
{
    if (value.is_object() || value.is_null())
        return {};
    return std::unexpected(typeError("an object", value));
}

} // namespace

Error typeError(std::string_view expected, const Json& got)
{
    return Error(fmt::format("expected {}, got {}", expected, describe(got)));
}

Status Field::readFrom(const Json& object) const
{
    auto it = object.find(m_key);
    if (it == object.end() || it->is_null()) {
        std::visit(
            [](auto& target) {
                // Of the target types only the optionals have reset(); the others are left alone,
                // so a default set beforehand stands.
                if constexpr (requires { target->reset(); })
                    target->reset();
            },
            m_target);
        return {};
    }
    // Pointer targets are followed to the caller's variable, while a Decoder is passed as itself
    // and called with the value.
    Status read = std::visit(
        [&](const auto& target) -> Status {
            if constexpr (std::is_pointer_v<std::decay_t<decltype(target)>>)
                return readValue(*it, *target);
            else
                return readValue(*it, target);
        },
        m_target);
    if (!read)
        return wrap(fmt::format("field \"{}\"", m_key), read.error());
    return {};
}

Status readFields(const Json& value, std::initializer_list<Field> fields)
{
    // One return serves two cases: an error, or success for a null record, where no field is
    // visited and so no optional is reset.
    if (auto r = expectObject(value); !r || value.is_null())
        return r;
    for (const Field& field : fields)
        if (auto r = field.readFrom(value); !r)
            return r;
    return {};
}

Status readEveryField(const Json& value, std::initializer_list<Field> fields)
{
    if (auto r = expectObject(value); !r || value.is_null())
        return r;
    // Starts as success and takes the first failure only; later errors are dropped, though their
    // fields have still been tried.
    Status first;
    for (const Field& field : fields)
        if (auto r = field.readFrom(value); !r && first)
            first = r;
    return first;
}

Result<Json> parseObject(std::string_view text, std::string_view what)
{
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        // Re-run with exceptions only to obtain the position in the message.
        try {
            Json ignored = Json::parse(text.begin(), text.end());
            (void)ignored;
        } catch (const Json::parse_error& e) {
            return fail("{}: invalid JSON at byte {}", what, e.byte);
        } catch (const Json::exception&) {
            // A number beyond double's range (1e400) is refused as out_of_range, not parse_error.
        }
        return fail("{}: invalid JSON", what);
    }
    if (auto r = expectObject(value); !r)
        return wrap(what, r.error());
    return value;
}

// Keys come out in insertion order, which OrderedJson keeps. A string that is not valid UTF-8
// makes the library throw here.
std::string dump(const OrderedJson& value) { return value.dump(2); }

namespace detail {

Status expectArray(const Json& value)
{
    if (value.is_array())
        return {};
    return std::unexpected(typeError("an array", value));
}

Error itemError(size_t index, const Error& error)
{
    return Error(fmt::format("item {}: {}", index + 1, error.message()));
}

} // namespace detail

} // namespace orvek::json
