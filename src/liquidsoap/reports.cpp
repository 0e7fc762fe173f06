/*
 * Reads the engine's output lines into Reports and folds those into a Signals record. One table of
 * names serves both directions, printing and parsing. No state is kept here: the caller owns the
 * Signals and passes in the time, and apply first judges the sign of life, then updates the
 * connection fields.
 */
#include "liquidsoap/reports.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace orvek::liquidsoap {
namespace {

// The size must match the entries: a spare slot would hold Alive with an empty name, and a bare
// prefix would then parse as a report.
constexpr std::array<std::pair<ReportKind, std::string_view>, 11> kNames = {{
    {ReportKind::Alive, "alive"},
    {ReportKind::OutputConnected, "output connected"},
    {ReportKind::OutputDisconnected, "output disconnected"},
    {ReportKind::OutputError, "output error"},
    {ReportKind::OutputSilent, "output silent"},
    {ReportKind::OutputSound, "output sound"},
    {ReportKind::TrackSkipped, "track skipped"},
    {ReportKind::LiveConnected, "live connected"},
    {ReportKind::LiveDisconnected, "live disconnected"},
    {ReportKind::LiveSilent, "live silent"},
    {ReportKind::LiveSound, "live sound"},
}};

} // namespace

std::string_view reportName(ReportKind kind)
{
    for (const auto& [k, name] : kNames)
        if (k == kind)
            return name;
    return "";
}

std::optional<Report> parseReport(std::string_view line)
{
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (!line.starts_with(kReportPrefix))
        return std::nullopt;
    line.remove_prefix(kReportPrefix.size());
    for (const auto& [kind, name] : kNames) {
        // A matching start only picks the candidate; the rest must fit too. "output connected2"
        // leaves "2" and ends as no report.
        if (!line.starts_with(name))
            continue;
        std::string_view rest = line.substr(name.size());
        // "output error timed out" gives the detail "timed out", while "output errors" is refused
        // because no space follows the name.
        if (kind == ReportKind::OutputError) {
            if (!rest.empty() && rest.front() != ' ')
                continue;
            if (!rest.empty())
                rest.remove_prefix(1);
            return Report{kind, std::string(rest)};
        }
        if (kind == ReportKind::Alive && rest.starts_with(' ')) {
            // "alive 12.34": the clock's time.
            rest.remove_prefix(1);
            double t = 0;
            const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), t);
            // The whole rest must be a number, so "12.34s" is refused. from_chars also accepts
            // "inf" and "nan", hence the finite check.
            if (ec != std::errc() || end != rest.data() + rest.size() || !std::isfinite(t))
                return std::nullopt;
            return Report{kind, {}, t};
        }
        if (rest.empty())
            return Report{kind, {}};
    }
    return std::nullopt;
}

void apply(Signals& s, const Report& report, Signals::Clock::time_point now)
{
    // Clock times 0, 1.5, 1.5 on a fresh record give one sign of life, at the first 1.5. An Alive
    // without a time is handled by the other branch.
    if (report.kind == ReportKind::Alive && report.clock) {
        // Life is the clock moving on: the first time past 0 (the clock has begun), then any
        // later time. Once it has begun only the clock counts.
        if (*report.clock > (s.clock ? *s.clock : 0.0))
            s.lastSignOfLife = now;
        // The stored time only rises: after 10, a report of 3 leaves 10 in place.
        if (!s.clock || *report.clock > *s.clock)
            s.clock = report.clock;
    } else if (!s.clock || *s.clock <= 0) {
        // Until the clock is seen running (or from a script that does not tell it) any other
        // report is a sign of life: the output connects on the clock's first turns.
        s.lastSignOfLife = now;
    }
    switch (report.kind) {
    case ReportKind::Alive:
    case ReportKind::TrackSkipped:
        break;
    case ReportKind::OutputConnected:
        // A repeated report while connected keeps the original start time.
        if (!s.outputConnected)
            s.connectedSince = now;
        s.outputConnected = true;
        s.outputError.clear();
        break;
    case ReportKind::OutputDisconnected:
        s.outputConnected = false;
        break;
    case ReportKind::OutputError:
        s.outputConnected = false;
        // Empty text stands for no error, so an error without detail needs words of its own.
        s.outputError = report.detail.empty() ? std::string("unknown error") : report.detail;
        break;
    // These change no field beyond the sign of life handled above.
    case ReportKind::OutputSilent:
    case ReportKind::OutputSound:
    case ReportKind::LiveSilent:
    case ReportKind::LiveSound:
        break;
    case ReportKind::LiveConnected:
    case ReportKind::LiveDisconnected:
        s.liveConnected = report.kind == ReportKind::LiveConnected;
        break;
    }
}

} // namespace orvek::liquidsoap
