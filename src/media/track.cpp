#include "media/track.h"

#include <limits>

#include "common/json_util.h"
#include "common/text.h"

namespace orvek::media {
namespace {

using json::Json;
using text::quote;

// A base-10 int64: optional sign, decimal digits, nothing else.
Result<int64_t> parseInt64(std::string_view text)
{
    auto syntax = [&] { return fail("parsing {}: invalid syntax", quote(text)); };
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return syntax();
    uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return syntax();
        unsigned d = static_cast<unsigned>(c - '0');
        if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + d;
    }
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (overflow || magnitude > limit)
        return fail("parsing {}: value out of range", quote(text));
    if (negative)
        return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                  : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

std::unexpected<Error> typeError(const Json& value, std::string_view key, std::string_view type)
{
    return fail("json: cannot unmarshal {} into field \"{}\" of type {}", json::kindName(value), key, type);
}

} // namespace

Result<FlexInt> decodeFlexInt(const Json& value)
{
    if (value.is_null())
        return FlexInt{};
    if (value.is_number_integer() && !value.is_number_unsigned())
        return FlexInt{value.get<int64_t>()};
    if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return FlexInt{static_cast<int64_t>(value.get<uint64_t>())};
    if (!value.is_string())
        return fail("json: cannot unmarshal {} into value of type string", json::kindName(value));
    const auto& text = value.get_ref<const std::string&>();
    auto parsed = parseInt64(text);
    if (!parsed)
        return fail("cannot parse {} as int64: {}", quote(text), parsed.error().message());
    return FlexInt{*parsed};
}

Status decodeTrack(const Json& value, Track& out)
{
    if (value.is_null())
        return {};
    if (!value.is_object())
        return fail("json: cannot unmarshal {} into value of type Track", json::kindName(value));
    for (auto [key, field] : {std::pair{"id", &out.ID}, {"station_id", &out.StationID},
                              {"filename", &out.Filename}, {"title", &out.Title}, {"artist", &out.Artist},
                              {"album", &out.Album}, {"file_format", &out.Format},
                              {"storage_url", &out.StorageURL}, {"checksum", &out.Checksum},
                              {"uploaded_at", &out.UploadedAt}})
        if (auto r = json::read(value, key, *field); !r)
            return r;
    if (auto r = json::read(value, "duration_seconds", out.Duration); !r)
        return r;
    if (auto it = value.find("file_size_bytes"); it != value.end()) {
        auto size = decodeFlexInt(*it);
        if (!size)
            return std::unexpected(size.error());
        out.FileSize = *size;
    }
    return {};
}

Result<std::vector<Track>> decodeTrackList(std::string_view body)
{
    auto doc = json::parse(body);
    if (!doc)
        return std::unexpected(doc.error());
    if (auto r = json::expectObject(*doc, "reply object"); !r)
        return std::unexpected(r.error());
    std::vector<Track> tracks;
    if (!doc->is_object())
        return tracks;
    auto it = doc->find("data");
    if (it == doc->end() || it->is_null())
        return tracks;
    if (!it->is_array())
        return typeError(*it, "data", "[]Track");
    tracks.reserve(it->size());
    for (const Json& item : *it) {
        Track t;
        if (auto r = decodeTrack(item, t); !r)
            return std::unexpected(r.error());
        tracks.push_back(std::move(t));
    }
    return tracks;
}

} // namespace orvek::media
