// What the engine says about itself. The generated script prints one line per event on the
// engine's standard output ("orvek-report output connected"); the controller reads them, and
// this reader turns a line into a Report and a run of reports into the engine's Signals.
// No I/O here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::liquidsoap {

// Every report line starts with this, then the event's name, then (for errors) its text.
inline constexpr std::string_view kReportPrefix = "orvek-report ";

enum class ReportKind {
    Alive,              // once a second, with the streaming clock's time: the clock runs while it advances
    OutputConnected,    // the Icecast output is connected
    OutputDisconnected, // and has lost its connection
    OutputError,        // a connection attempt failed (detail: the engine's text); it retries
    OutputSilent,       // the stream has been below the threshold for the dead-air time
    OutputSound,        // and has sound again
    TrackSkipped,       // a silent automation track was skipped
    LiveConnected,      // a live source is on the harbor
    LiveDisconnected,
    LiveSilent,         // the live source has been silent for the dead-air time: automation plays
    LiveSound,          // and has had sound again long enough to go back on air
};

struct Report {
    ReportKind kind;
    std::string detail; // OutputError only
    // Alive: the streaming clock's time in seconds (scripts kept from older versions send none).
    std::optional<double> clock{};
    // Which start of the engine made it (the controller counts them); 0 from a reader alone.
    std::uint64_t generation = 0;

    bool operator==(const Report&) const = default;
};

// The event's name as the script prints it ("output connected").
std::string_view reportName(ReportKind kind);

// A report line (without its line feed, a trailing carriage return is ignored); nothing for any
// other output of the engine, and for a report of a kind this reader does not know.
std::optional<Report> parseReport(std::string_view line);

// What the reports of one engine process have said so far.
struct Signals {
    using Clock = std::chrono::steady_clock;

    bool reporting = false;         // the running script reports at all (older kept scripts do not)
    std::uint64_t generation = 0;   // the start of the engine these signals are of
    Clock::time_point startedAt{};  // the process's start
    // The last sign of life: a report while the streaming clock is not known, else the last time
    // the clock was seen to advance (a stopped clock with a live process is no life on air).
    std::optional<Clock::time_point> lastSignOfLife;
    std::optional<double> clock;    // the streaming clock's time as last reported
    bool outputConnected = false;
    Clock::time_point connectedSince{};       // while outputConnected
    std::string outputError;                  // the last error while not connected
    bool liveConnected = false;
};

// The signals after one more report, received at now. What silence means is the agent's to work
// out from the reports themselves.
void apply(Signals& state, const Report& report, Signals::Clock::time_point now);

} // namespace orvek::liquidsoap
