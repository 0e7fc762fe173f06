/*
 * Pins how the back end's track listing is decoded from JSON. One test takes the flexible integer
 * alone, through its accepted forms and its exact error texts. The others decode whole listings,
 * in which that integer is the file size, and mark where a lenient reading ends and an error
 * begins.
 */
#include "media/track.h"

#include <gtest/gtest.h>

namespace orvek::media {
namespace {

using nlohmann::json;

TEST(FlexInt, DecodesNumbersAndDigitStrings)
{
    struct Case {
        json value;
        int64_t want;
    };
    // Null reads as 0, and a leading sign is accepted in text. Both ends of the 64-bit range must
    // survive exactly.
    const Case ok[] = {
        {json(1048576), 1048576},
        {json("1048576"), 1048576},
        {json("-42"), -42},
        {json("+7"), 7},
        {json(nullptr), 0},
        {json("9223372036854775807"), INT64_MAX},
        {json(INT64_MIN), INT64_MIN},
    };
    for (const auto& c : ok) {
        auto r = decodeFlexInt(c.value);
        ASSERT_TRUE(r) << c.value.dump() << ": " << r.error().message();
        EXPECT_EQ(r->value, c.want) << c.value.dump();
    }

    struct Bad {
        json value;
        const char* error;
    };
    // One past INT64_MAX must fail, not wrap. For a wrong JSON type the message names the type,
    // not the value.
    const Bad bad[] = {
        {json("1,048,576"),
         R"(cannot parse "1,048,576" as int64: not a decimal integer)"},
        {json(""), R"(cannot parse "" as int64: not a decimal integer)"},
        {json(" 12"), R"(cannot parse " 12" as int64: not a decimal integer)"},
        {json("9223372036854775808"), R"(cannot parse "9223372036854775808" as int64: beyond the 64-bit range)"},
        {json(1.5), "expected a whole number or a text, got a number"},
        {json(true), "expected a whole number or a text, got a boolean"},
    };
    for (const auto& c : bad) {
        auto r = decodeFlexInt(c.value);
        ASSERT_FALSE(r) << c.value.dump();
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(TrackList, DecodesEveryFieldAndIgnoresUnknownKeys)
{
    auto r = decodeTrackList(R"({"message":"ok","extra":1,"data":[
        {"id":"t1","station_id":"s","filename":"a.mp3","title":"T","artist":"A","album":"L",
         "duration_seconds":215,"file_size_bytes":"1048576","file_format":"mp3","storage_url":"s3://x",
         "checksum":"abc","uploaded_at":"2025-01-01T00:00:00Z","bpm":120},
        {"id":"t2","file_size_bytes":null,"title":null},
        null]})");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 3u);
    // Positional initialisation: the values follow the declaration order of Track's members, so
    // reordering those breaks this line.
    Track want{"t1", "s", "a.mp3", "T", "A", "L", 215, FlexInt{1048576}, "mp3", "s3://x", "abc",
               "2025-01-01T00:00:00Z"};
    EXPECT_EQ((*r)[0], want);
    EXPECT_EQ((*r)[1], Track{.ID = "t2"});
    // A null entry keeps its place as a default Track instead of being dropped, hence three
    // results.
    EXPECT_EQ((*r)[2], Track{});
}

TEST(TrackList, AbsentOrNullListIsEmpty)
{
    for (const char* body : {R"({"data":null})", R"({})", R"({"message":"none"})", "null"}) {
        auto r = decodeTrackList(body);
        ASSERT_TRUE(r) << body;
        EXPECT_TRUE(r->empty()) << body;
    }
    // A null entry is tolerated, but a number in its place fails the whole list.
    for (const char* body : {R"([])", R"({"data":{}})", R"({"data":[1]})", "not json"}) {
        EXPECT_FALSE(decodeTrackList(body)) << body;
    }
}

} // namespace
} // namespace orvek::media
