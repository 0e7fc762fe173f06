// Keeps the log folder from growing forever: the agent's daily log files older than a number of
// days are removed at start and once a day after that.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace orvek::app {

// Removes the files of dir named like the agent's daily logs ("orvek-streamer-YYYY-MM-DD.log")
// whose day lies more than days before today's (local time); days 0 keeps everything. A file the
// process has open (its own log, named after the day it started) stays however old. Nothing
// else in dir is touched. Logs one line when it removed anything; returns how many it removed.
int removeOldLogs(const std::string& dir, int days, std::chrono::system_clock::time_point now);

// removeOldLogs now, then every interval on a thread of its own until destroyed.
class LogRetention {
public:
    LogRetention(std::string dir, int days, std::chrono::milliseconds interval = std::chrono::hours(24));
    ~LogRetention();
    LogRetention(const LogRetention&) = delete;
    LogRetention& operator=(const LogRetention&) = delete;

private:
    std::jthread m_thread;
};

} // namespace orvek::app
