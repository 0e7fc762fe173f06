// ScheduleBlock and the back end's schedule replies, with their strict decoders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvek::schedule {

// One block of the station's weekly schedule, as the back end sends it.
struct ScheduleBlock {
    std::string ID;
    std::string StationID;
    std::string Name;
    std::optional<int> DayOfWeek;     // none: every day; 0 = Sunday .. 6 = Saturday
    std::string StartTime;            // "HH:MM:SS", compared as text
    std::string EndTime;              // first moment after the block
    std::string SourceType;           // "playlist", "live" or "replay"
    std::optional<std::string> SourceID;
    int Priority = 0;
    bool Enabled = false;
    std::string SourceName;
    std::string CreatedAt;
    std::string UpdatedAt;

    bool operator==(const ScheduleBlock&) const = default;
};

struct ScheduleResponse {
    std::string Message;
    std::vector<ScheduleBlock> Data;  // a null "data" decodes to an empty list
};

struct CurrentBlockResponse {
    std::string Message;
    std::optional<ScheduleBlock> Data;
};

// Missing keys and nulls leave empty or zero values; a value of the wrong JSON type fails.
Result<ScheduleResponse> decodeScheduleResponse(std::string_view body);
Result<CurrentBlockResponse> decodeCurrentBlockResponse(std::string_view body);

} // namespace orvek::schedule
