/*
 * Finds the schedule block in force at a moment: the time becomes a local weekday and a time text,
 * and the blocks are tested against that pair.
 */
#include "schedule/evaluate.h"

#include "common/timefmt.h"

namespace orvek::schedule {

LocalMoment localMoment(std::chrono::system_clock::time_point t)
{
    return LocalMoment{time::weekday(t), time::formatTimeOfDay(t)};
}

// Back-to-back blocks share no moment: at 12:00:00 the one ending then is out and the one starting
// then is in.
bool isCandidate(const ScheduleBlock& block, const LocalMoment& at)
{
    if (!block.Enabled)
        return false;
    if (block.DayOfWeek && *block.DayOfWeek != at.day)
        return false;
    // std::string compares bytes as unsigned, so "10:00" sorts before "10:00:00".
    return block.StartTime <= at.time && at.time < block.EndTime;
}

std::optional<ScheduleBlock> activeBlock(const std::vector<ScheduleBlock>& blocks, const LocalMoment& at)
{
    const ScheduleBlock* active = nullptr;
    int highestPriority = -1;
    for (const ScheduleBlock& block : blocks) {
        // With priorities 0, 5 and 5 the second block wins, as the third does not exceed it.
        if (isCandidate(block, at) && block.Priority > highestPriority) {
            active = &block;
            highestPriority = block.Priority;
        }
    }
    if (!active)
        return std::nullopt;
    return *active;
}

} // namespace orvek::schedule
