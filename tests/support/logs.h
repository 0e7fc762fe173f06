// Reading what the agent logged: lines holding a text, and where today's log file is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/logger.h"

namespace orvek::test {

// How many lines hold fragment anywhere: the captured messages, or a log's text split at '\n'.
size_t countLines(const log::Capture& capture, std::string_view fragment);
size_t countLines(std::string_view text, std::string_view fragment);

// The agent's log file for today in logDir (orvek-streamer-YYYY-MM-DD.log, local date).
std::string todaysLogPath(const std::string& logDir);

} // namespace orvek::test
