/*
 * Counts matching lines, in captured messages or in raw text, and builds the path of the current
 * day's log file.
 */
#include "support/logs.h"

#include <chrono>

#include "common/timefmt.h"

namespace orvek::test {

size_t countLines(const log::Capture& capture, std::string_view fragment)
{
    size_t n = 0;
    // By message, not by text: a message of several lines still counts once.
    for (const auto& line : capture.lines())
        n += line.find(fragment) != std::string::npos;
    return n;
}

size_t countLines(std::string_view text, std::string_view fragment)
{
    size_t n = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        n += text.substr(0, end).find(fragment) != std::string_view::npos;
        // Without a closing '\n' the rest is the last line and all of it is removed, which ends
        // the loop: "a\nb" and "a\nb\n" both have two lines.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return n;
}

std::string todaysLogPath(const std::string& logDir)
{
    return logDir + "/orvek-streamer-" + time::formatDate(std::chrono::system_clock::now()) + ".log";
}

} // namespace orvek::test
