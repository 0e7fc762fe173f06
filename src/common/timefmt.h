// Local-time text forms used in logs, file names, scripts and status reports.
#pragma once

#include <chrono>
#include <string>

namespace orvek::time {

using Clock = std::chrono::system_clock;

std::string formatLogStamp(Clock::time_point t);   // 2025/03/07 09:15:02
std::string formatDate(Clock::time_point t);       // 2025-03-07
std::string formatRfc3339(Clock::time_point t);    // 2025-03-07T09:15:02+01:00, or ...Z for UTC
std::string formatTimeOfDay(Clock::time_point t);  // 09:15:02
int weekday(Clock::time_point t);                  // 0 = Sunday .. 6 = Saturday, local time

// A duration as compact text, largest unit first, no blanks: 500ms, 1.5s, 1m30s, 2h0m0s.
std::string formatDuration(std::chrono::nanoseconds d);

} // namespace orvek::time
