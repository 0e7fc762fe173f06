// The process-wide logger: "2025/03/07 09:15:02 sync.cpp:123: message" on stdout, then the log file.
#pragma once

#include <cstdio>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orvek::log {

// Writes one whole line under the logger's lock. Any thread.
void write(const std::source_location& where, std::string_view message);

// Writes the line, then ends the process with status 1 at once.
[[noreturn]] void fatal(const std::source_location& where, std::string_view message);

// After this, lines go to stdout and then to file, each written whatever became of the other,
// with the source position.
// Before it (or after reset()), lines go to stderr with date and time only. The file stays
// owned by the caller.
void setFileOutput(std::FILE* file);
void reset();

// While one is alive, the lines this thread writes are dropped: for steps that repeat a start's
// story (a supervised restart) and that report their outcome in a line of their own.
class Muted {
public:
    Muted();
    ~Muted();
    Muted(const Muted&) = delete;
    Muted& operator=(const Muted&) = delete;
};

// Every message also reaches the capture while one is alive (tests read what was logged).
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<std::string> lines() const;     // messages without the date/position prefix
    std::string text() const;                   // all messages joined with '\n'
    bool contains(std::string_view fragment) const;
    void clear();

private:
    struct State;
    State* m_state;
};

} // namespace orvek::log

#define ORVEK_LOG(...) ::orvek::log::write(std::source_location::current(), ::fmt::format(__VA_ARGS__))
#define ORVEK_FATAL(...) ::orvek::log::fatal(std::source_location::current(), ::fmt::format(__VA_ARGS__))
