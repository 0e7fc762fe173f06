// Which schedule block is active at a given local weekday and time of day.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schedule/block.h"

namespace orvek::schedule {

// A moment as the schedule sees it: local weekday (0 = Sunday) and "HH:MM:SS".
struct LocalMoment {
    int day = 0;
    std::string time;
};

LocalMoment localMoment(std::chrono::system_clock::time_point t);

// Enabled, on this day (or every day), and start <= time < end as byte strings.
bool isCandidate(const ScheduleBlock& block, const LocalMoment& at);

// The candidate with the highest priority above -1; a tie goes to the earlier block.
std::optional<ScheduleBlock> activeBlock(const std::vector<ScheduleBlock>& blocks, const LocalMoment& at);

} // namespace orvek::schedule
