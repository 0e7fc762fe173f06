// The engine's status and its connection descriptions as the agent and the desktop read them:
// named values of three kinds, and the texts some of the values are shown as.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace orvek::liquidsoap {

using StatusValue = std::variant<bool, std::int64_t, std::string>;
using StatusMap = std::map<std::string, StatusValue>;
nlohmann::json toJson(const StatusMap& map);
// One value as text (numbers in decimal, true/false); empty when the key is absent.
std::string statusText(const StatusMap& map, const std::string& key);

// The engine's uptime for the status map: "1h 0m 1s", "1m 30s", "59s" (blanks between the parts,
// unlike time::formatDuration's "1m30s").
std::string formatUptime(std::chrono::nanoseconds d);
// "512 B", "16.00 KB", "1.41 MB", "2.00 GB".
std::string formatBytes(std::int64_t bytes);

} // namespace orvek::liquidsoap
