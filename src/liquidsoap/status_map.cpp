/*
 * Turns the engine's status values into JSON and display text. Values are read by visiting the
 * variant, so a new kind of value has to suit both visitors.
 */
#include "liquidsoap/status_map.h"

#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvek::liquidsoap {

// Starting from an object makes an empty map come out as {} rather than null.
nlohmann::json toJson(const StatusMap& map)
{
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : map)
        std::visit([&](const auto& v) { out[key] = v; }, value);
    return out;
}

std::string statusText(const StatusMap& map, const std::string& key)
{
    auto it = map.find(key);
    if (it == map.end())
        return "";
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // Booleans need their own branch, since std::to_string would give 1 or 0.
            if constexpr (std::is_same_v<T, std::string>)
                return v;
            else if constexpr (std::is_same_v<T, bool>)
                return v ? "true" : "false";
            else
                return std::to_string(v);
        },
        it->second);
}

std::string formatUptime(std::chrono::nanoseconds d)
{
    using namespace std::chrono;
    // Parts are cut off, not rounded: 3661.9 seconds gives 1h 1m 1s.
    auto h = duration_cast<hours>(d).count();
    auto m = duration_cast<minutes>(d).count() % 60;
    auto s = duration_cast<seconds>(d).count() % 60;
    if (h > 0)
        return fmt::format("{}h {}m {}s", h, m, s);
    if (m > 0)
        return fmt::format("{}m {}s", m, s);
    return fmt::format("{}s", s);
}

std::string formatBytes(std::int64_t b)
{
    constexpr std::int64_t KB = 1024, MB = KB * 1024, GB = MB * 1024;
    if (b >= GB)
        return fmt::format("{:.2f} GB", static_cast<double>(b) / GB);
    if (b >= MB)
        return fmt::format("{:.2f} MB", static_cast<double>(b) / MB);
    // Also catches negative counts, which are printed as plain bytes. 1536 passes on and gives
    // 1.50 KB.
    if (b < KB)
        return fmt::format("{} B", b);
    return fmt::format("{:.2f} KB", static_cast<double>(b) / KB);
}

} // namespace orvek::liquidsoap
