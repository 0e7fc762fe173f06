// The engine's report lines and what a run of them says about the engine.
#include "liquidsoap/reports.h"

#include <gtest/gtest.h>

#include "liquidsoap/script.h"

namespace orvek::liquidsoap {
namespace {

using namespace std::chrono_literals;

// An absent report means the line must be refused, so one table covers both accepted and rejected
// input.
struct LineCase {
    std::string line;
    std::optional<Report> report;
};

TEST(ParseReport, ReadsOnlyWellFormedReportLines)
{
    // The clock value after alive is optional and its absence is not the same as zero: a bare
    // alive carries no clock, while "0." reads as 0.0. A trailing carriage return is tolerated,
    // but a trailing space, a unit such as "12.96s" or a non-finite number makes the whole line no
    // report.
    const std::vector<LineCase> cases = {
        {"orvek-report alive", Report{ReportKind::Alive, ""}},
        {"orvek-report alive 0.", Report{ReportKind::Alive, "", 0.0}},
        {"orvek-report alive 12.96", Report{ReportKind::Alive, "", 12.96}},
        {"orvek-report output connected", Report{ReportKind::OutputConnected, ""}},
        {"orvek-report output connected\r", Report{ReportKind::OutputConnected, ""}},
        {"orvek-report output disconnected", Report{ReportKind::OutputDisconnected, ""}},
        {"orvek-report output error Connection refused", Report{ReportKind::OutputError, "Connection refused"}},
        {"orvek-report output error", Report{ReportKind::OutputError, ""}},
        {"orvek-report output silent", Report{ReportKind::OutputSilent, ""}},
        {"orvek-report output sound", Report{ReportKind::OutputSound, ""}},
        {"orvek-report track skipped", Report{ReportKind::TrackSkipped, ""}},
        {"orvek-report live connected", Report{ReportKind::LiveConnected, ""}},
        {"orvek-report live disconnected", Report{ReportKind::LiveDisconnected, ""}},
        {"orvek-report live silent", Report{ReportKind::LiveSilent, ""}},
        {"orvek-report live sound", Report{ReportKind::LiveSound, ""}},
        // The engine's own output, and what only looks like a report.
        {"2026/12/16 11:00:00 [main:3] Liquidsoap 2.1.3", std::nullopt},
        {"", std::nullopt},
        {"orvek-report", std::nullopt},
        {"orvek-report ", std::nullopt},
        {"orvek-report alive and well", std::nullopt},
        {"orvek-report alive 12.96s", std::nullopt},
        {"orvek-report alive ", std::nullopt},
        {"orvek-report alive inf", std::nullopt},
        {"orvek-report output connectedX", std::nullopt},
        {"orvek-report output errors", std::nullopt},
        {"orvek-report launch missiles", std::nullopt},
        {" orvek-report alive", std::nullopt},
        {"ORVEK-REPORT alive", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parseReport(c.line), c.report);
    }
    // Joining the prefix and the name must give a line the parser accepts, which ties the names
    // used for printing to those used for reading. Nothing is inserted between them, so the two
    // strings have to supply the separating space themselves.
    for (ReportKind kind : {ReportKind::Alive, ReportKind::OutputConnected, ReportKind::LiveSound})
        EXPECT_EQ(parseReport(std::string(kReportPrefix) + std::string(reportName(kind))), (Report{kind, ""}));
}

TEST(ApplyReports, FollowTheEngineThroughItsEvents)
{
    using Clock = Signals::Clock;
    // Times are passed into apply rather than read from a clock, so the test can step through more
    // than a minute without sleeping and compare exact time points.
    const auto t0 = Clock::time_point(100s);
    Signals s{.reporting = true, .startedAt = t0};
    // Feeds one report at an offset from the start. The report carries no clock value, so this
    // test covers only events and the bare form of alive.
    auto at = [&](std::chrono::seconds after, ReportKind kind, const std::string& detail = "") {
        apply(s, Report{kind, detail}, t0 + after);
    };

    // A failed connection still proves that the engine is running, so it sets the sign of life
    // while the output stays unconnected.
    at(1s, ReportKind::OutputError, "Connection refused");
    EXPECT_FALSE(s.outputConnected);
    EXPECT_EQ(s.outputError, "Connection refused");
    EXPECT_EQ(s.lastSignOfLife, t0 + 1s);

    at(3s, ReportKind::OutputConnected);
    at(4s, ReportKind::OutputConnected); // a repeat does not move the start of the connection
    EXPECT_TRUE(s.outputConnected);
    EXPECT_EQ(s.connectedSince, t0 + 3s);
    // Connecting clears the earlier "Connection refused", so an empty outputError means that no
    // failure is outstanding.
    EXPECT_EQ(s.outputError, "");

    // Silence is the agent's to track: it leaves the connection and the sign of life alone.
    at(30s, ReportKind::OutputSilent);
    EXPECT_TRUE(s.outputConnected);
    // The silence report counts as a sign of life at its own time, 30 s, like the other events
    // here.
    EXPECT_EQ(s.lastSignOfLife, t0 + 30s);
    at(40s, ReportKind::OutputSound);

    at(41s, ReportKind::LiveConnected);
    at(60s, ReportKind::LiveSilent);
    // Silence on the live input does not end the connection; that takes the disconnected report
    // further down.
    EXPECT_TRUE(s.liveConnected);
    at(65s, ReportKind::LiveSound);
    at(66s, ReportKind::LiveDisconnected);
    EXPECT_FALSE(s.liveConnected);

    at(70s, ReportKind::OutputDisconnected);
    EXPECT_FALSE(s.outputConnected);
    at(71s, ReportKind::OutputError, "");
    EXPECT_EQ(s.outputError, "unknown error");
    // Without a clock value there is nothing to compare, so a bare alive counts as life simply by
    // arriving.
    at(75s, ReportKind::Alive);
    EXPECT_EQ(s.lastSignOfLife, t0 + 75s);
}

// A running process whose streaming clock has stopped (its output blocked on the sink) keeps
// printing: only the clock moving on is life.
TEST(ApplyReports, TheClockMovingOnIsTheSignOfLife)
{
    using Clock = Signals::Clock;
    const auto t0 = Clock::time_point(100s);
    Signals s{.reporting = true, .startedAt = t0};
    // Unlike the helper in the test above, this one always passes a clock value, so life depends
    // on how that value compares with the one before.
    auto alive = [&](std::chrono::seconds after, double clock) {
        apply(s, Report{ReportKind::Alive, "", clock}, t0 + after);
    };

    alive(1s, 0.0); // the clock has not begun
    EXPECT_FALSE(s.lastSignOfLife);
    apply(s, Report{ReportKind::OutputConnected, ""}, t0 + 2s); // an event before it runs counts
    EXPECT_EQ(s.lastSignOfLife, t0 + 2s);
    // The clock goes from 0.96 to 1.96 between 2 s and 3 s, so the later report moves the sign of
    // life to 3 s.
    alive(2s, 0.96);
    alive(3s, 1.96);
    EXPECT_EQ(s.lastSignOfLife, t0 + 3s);
    // Three reports repeat 1.96, so the sign of life stays at 3 s however often the engine prints.
    for (auto at : {4s, 5s, 9s})
        alive(at, 1.96);
    // Once the clock has run, an event no longer counts as life by itself. The connection event at
    // 2 s did count, because the clock had not begun then.
    apply(s, Report{ReportKind::OutputError, "timed out"}, t0 + 10s);
    EXPECT_EQ(s.lastSignOfLife, t0 + 3s) << "a stopped clock";
    alive(11s, 2.96);
    EXPECT_EQ(s.lastSignOfLife, t0 + 11s);
    alive(12s, 2.5); // never backwards
    EXPECT_EQ(s.lastSignOfLife, t0 + 11s);
    // The lower value 2.5 is not stored either. If it were, a following 2.6 would pass for
    // progress although the clock had already reached 2.96.
    EXPECT_EQ(s.clock, 2.96);
}

TEST(ScriptReports, OnlyScriptsThatPrintReportsCount)
{
    // A default configuration is enough, so the reporting code in a rendered script does not
    // depend on any option being set.
    LiquidsoapConfig c;
    EXPECT_TRUE(scriptReports(renderScript(c)));
    EXPECT_FALSE(scriptReports("#!/usr/bin/liquidsoap\noutput.dummy(blank())\n"));
}

} // namespace
} // namespace orvek::liquidsoap
