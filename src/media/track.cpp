/*
 * Decodes the back end's track list reply into Track values. decodeTrackList has the array's
 * elements read by decodeTrack, which takes the file size through decodeFlexInt because it may
 * come as a number or as text; parseInt64 handles the text form. Failures come back as error
 * values that say what did not fit.
 */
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
    auto syntax = [] { return fail("not a decimal integer"); };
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
        // Tests before multiplying, so the unsigned arithmetic cannot wrap. With
        // 1844674407370955161 read so far, a next digit 5 just fits and 6 overflows. The loop goes
        // on after an overflow so that a later stray character is still reported as bad syntax.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + d;
    }
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (overflow || magnitude > limit)
        return fail("beyond the 64-bit range");
    // -9223372036854775808 has no positive int64 counterpart, so it is returned directly instead
    // of being negated.
    if (negative)
        return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                  : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

} // namespace

// A null becomes a default FlexInt. Numbers above 9223372036854775807 and floating-point ones such
// as 12.0 match neither number branch and end in the type error. The text "12" is accepted, while
// "12.0" or " 12" is refused by parseInt64.
Result<FlexInt> decodeFlexInt(const Json& value)
{
    if (value.is_null())
        return FlexInt{};
    // is_number_integer also holds for unsigned values, which are kept out here because they need
    // the range check below before the cast.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return FlexInt{value.get<int64_t>()};
    if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return FlexInt{static_cast<int64_t>(value.get<uint64_t>())};
    if (!value.is_string())
        return std::unexpected(json::typeError("a whole number or a text", value));
    const auto& text = value.get_ref<const std::string&>();
    auto parsed = parseInt64(text);
    if (!parsed)
        return fail("cannot parse {} as int64: {}", quote(text), parsed.error().message());
    return FlexInt{*parsed};
}

Status decodeTrack(const Json& value, Track& out)
{
    auto fileSize = [&](const Json& v) -> Status {
        auto size = decodeFlexInt(v);
        if (!size)
            return std::unexpected(size.error());
        out.FileSize = *size;
        return {};
    };
    return json::readFields(value, {{"id", &out.ID},
                                    {"station_id", &out.StationID},
                                    {"filename", &out.Filename},
                                    {"title", &out.Title},
                                    {"artist", &out.Artist},
                                    {"album", &out.Album},
                                    {"file_format", &out.Format},
                                    {"storage_url", &out.StorageURL},
                                    {"checksum", &out.Checksum},
                                    {"uploaded_at", &out.UploadedAt},
                                    {"duration_seconds", &out.Duration},
                                    {"file_size_bytes", fileSize}});
}

Result<std::vector<Track>> decodeTrackList(std::string_view body)
{
    auto doc = json::parseObject(body, "track list reply");
    if (!doc)
        return std::unexpected(doc.error());
    std::vector<Track> tracks;
    if (auto r = json::readFields(*doc, {{"data", json::arrayOf(tracks, decodeTrack)}}); !r)
        return std::unexpected(r.error());
    return tracks;
}

} // namespace orvek::media
