// Track and FlexInt: the back end's track records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvek::media {

// A signed 64-bit integer sent either as a JSON number or as a string of decimal digits.
struct FlexInt {
    int64_t value = 0;

    bool operator==(const FlexInt&) const = default;
};

// JSON null gives 0; "1,048,576" fails with "cannot parse \"1,048,576\" as int64: ...".
Result<FlexInt> decodeFlexInt(const nlohmann::json& value);

struct Track {
    std::string ID;
    std::string StationID;
    std::string Filename;
    std::string Title;
    std::string Artist;
    std::string Album;
    int64_t Duration = 0;
    FlexInt FileSize;
    std::string Format;
    std::string StorageURL;
    std::string Checksum;
    std::string UploadedAt;

    bool operator==(const Track&) const = default;
};

Status decodeTrack(const nlohmann::json& value, Track& out);

// Decodes a reply body {"data": [Track, ...]}; an absent or null list gives an empty one.
// One bad entry fails the whole list.
Result<std::vector<Track>> decodeTrackList(std::string_view body);

} // namespace orvek::media
