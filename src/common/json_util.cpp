#include "common/json_util.h"

#include <cmath>
#include <limits>

namespace orvek::json {
namespace {

const Json* find(const Json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::unexpected<Error> typeError(const Json& value, std::string_view key, std::string_view type)
{
    return fail("json: cannot unmarshal {} into field \"{}\" of type {}", kindName(value), key, type);
}

template <class Int>
Status readInt(const Json& object, std::string_view key, Int& out, std::string_view type)
{
    const Json* v = find(object, key);
    if (!v)
        return {};
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
            return typeError(*v, key, type);
        out = static_cast<Int>(u);
        return {};
    }
    if (v->is_number_integer()) {
        auto i = v->get<int64_t>();
        if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
            return typeError(*v, key, type);
        out = static_cast<Int>(i);
        return {};
    }
    if (v->is_number_float()) {
        // A whole value written with a fraction (3.0) is taken for an integer field; any other
        // fraction is refused.
        double d = v->get<double>();
        if (std::trunc(d) == d && d >= static_cast<double>(std::numeric_limits<Int>::min()) &&
            d <= static_cast<double>(std::numeric_limits<Int>::max())) {
            out = static_cast<Int>(d);
            return {};
        }
    }
    return typeError(*v, key, type);
}

} // namespace

std::string_view kindName(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "value";
    }
}

Result<Json> parse(std::string_view text)
{
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        // Re-run with exceptions only to obtain the position in the message.
        try {
            Json ignored = Json::parse(text.begin(), text.end());
            (void)ignored;
        } catch (const Json::parse_error& e) {
            return fail("invalid JSON at byte {}", e.byte);
        } catch (const Json::exception&) {
            // A number beyond double's range (1e400) is refused as out_of_range, not parse_error.
        }
        return fail("invalid JSON");
    }
    return value;
}

Status expectObject(const Json& value, std::string_view what)
{
    if (value.is_object() || value.is_null())
        return {};
    return fail("json: cannot unmarshal {} into {}", kindName(value), what);
}

Status read(const Json& object, std::string_view key, std::string& out)
{
    const Json* v = find(object, key);
    if (!v)
        return {};
    if (!v->is_string())
        return typeError(*v, key, "string");
    out = v->get<std::string>();
    return {};
}

Status read(const Json& object, std::string_view key, int64_t& out) { return readInt(object, key, out, "int64"); }
Status read(const Json& object, std::string_view key, int& out) { return readInt(object, key, out, "int"); }

Status read(const Json& object, std::string_view key, bool& out)
{
    const Json* v = find(object, key);
    if (!v)
        return {};
    if (!v->is_boolean())
        return typeError(*v, key, "bool");
    out = v->get<bool>();
    return {};
}

Status read(const Json& object, std::string_view key, double& out)
{
    const Json* v = find(object, key);
    if (!v)
        return {};
    if (!v->is_number())
        return typeError(*v, key, "float64");
    out = v->get<double>();
    return {};
}

Status read(const Json& object, std::string_view key, std::optional<std::string>& out)
{
    const Json* v = find(object, key);
    if (!v) {
        out.reset();
        return {};
    }
    std::string s;
    if (auto r = read(object, key, s); !r)
        return r;
    out = std::move(s);
    return {};
}

Status read(const Json& object, std::string_view key, std::optional<int>& out)
{
    const Json* v = find(object, key);
    if (!v) {
        out.reset();
        return {};
    }
    int i = 0;
    if (auto r = read(object, key, i); !r)
        return r;
    out = i;
    return {};
}

std::string dump(const OrderedJson& value) { return value.dump(2); }

} // namespace orvek::json
