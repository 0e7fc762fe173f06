#include "media/station_record.h"

#include <gtest/gtest.h>

#include "common/logger.h"
#include "media/loudness.h"
#include "media/verified.h"
#include "support/temp_dir.h"

namespace orvek::media {
namespace {

// Both per-station records read what they can use and warn once about what they cannot, whatever
// the file holds: a mistyped version or station never ends the reading with an exception.
TEST(StationRecordTest, AnUnusableRecordIsIgnoredWithOneWarning)
{
    test::TempDir dir;
    const std::string path = dir.path() + "/s1.json";
    struct Case {
        std::string text;
        std::string why; // empty: the record is used
    };
    const Case cases[] = {
        {R"({"version": 1, "station_id": "s1", "tracks": {}, "files": {}, "last_full_check": 0})", ""},
        {R"({"version": "1", "station_id": "s1", "tracks": {}, "files": {}, "last_full_check": 0})", "version"},
        {R"({"version": 1, "station_id": 7, "tracks": {}, "files": {}, "last_full_check": 0})", "station_id"},
        {R"({"version": 2, "station_id": "s1", "tracks": {}, "files": {}, "last_full_check": 0})", "another version"},
        {R"({"version": 1, "station_id": "s2", "tracks": {}, "files": {}, "last_full_check": 0})",
         "another station's"},
        {R"({"version": 1, "station_id": "s1"})", "not a "},
        {R"([1, 2])", "invalid"},
        {"{broken", "invalid JSON"},
    };
    const RecordKind loudness{"loudness record", 1, "again", {"tracks"}};
    const RecordKind verified{"media verification record", 1, "hashed", {"files"}};
    for (const Case& c : cases) {
        test::writeFile(path, c.text);
        for (const RecordKind* kind : {&loudness, &verified}) {
            log::Capture logs;
            auto doc = loadStationRecord(path, "s1", *kind);
            EXPECT_EQ(doc.has_value(), c.why.empty()) << c.text;
            EXPECT_EQ(logs.lines().size(), c.why.empty() ? 0u : 1u) << c.text;
            if (!c.why.empty()) {
                EXPECT_TRUE(logs.contains("Warning: Ignoring " + std::string(kind->name) + " " + path + ": "))
                    << logs.text();
            }
        }
        // The records themselves come up empty rather than throwing.
        EXPECT_NO_THROW((void)LoudnessRecord::load(path, "s1")) << c.text;
        EXPECT_NO_THROW((void)VerificationRecord::load(path, "s1")) << c.text;
    }
    log::Capture logs;
    EXPECT_FALSE(loadStationRecord(dir.path() + "/missing.json", "s1", loudness));
    EXPECT_TRUE(logs.lines().empty()) << "a missing record is silent";
}

} // namespace
} // namespace orvek::media
