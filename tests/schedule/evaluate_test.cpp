// Which block is active: JSON from the back end, through the local clock, to the reported block.
#include <ctime>
#include <memory>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "fixture.h"
#include "support/temp_dir.h"

namespace orvek::schedule::test {
namespace {

// The whole binary runs 13.5 hours east of UTC, so evaluating in UTC instead of local time
// lands on the wrong weekday and hour and fails these tables.
class LocalZone : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_tz = std::make_unique<orvek::test::ScopedEnv>("TZ", "ORV-13:30");
        tzset();
    }
    void TearDown() override
    {
        m_tz.reset();
        tzset();
    }

private:
    std::unique_ptr<orvek::test::ScopedEnv> m_tz;
};
[[maybe_unused]] auto* const kLocalZone = ::testing::AddGlobalTestEnvironment(new LocalZone);

constexpr int kSunday = 0, kMonday = 1, kWednesday = 3, kSaturday = 6;

struct Case {
    const char* name;
    std::vector<BlockSpec> blocks;
    int day;
    int h, m, s;
    std::optional<std::string> active; // ID, or none
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

BlockSpec on(int day, BlockSpec b)
{
    b.day = day;
    return b;
}

const Case kCases[] = {
    // Day of week
    {"day0_on_sunday", {on(0, {.id = "A"})}, kSunday, 10, 30, 0, "A"},
    {"day0_not_on_monday", {on(0, {.id = "A"})}, kMonday, 10, 30, 0, std::nullopt},
    {"day0_not_on_saturday", {on(0, {.id = "A"})}, kSaturday, 10, 30, 0, std::nullopt},
    {"day6_on_saturday", {on(6, {.id = "A"})}, kSaturday, 10, 30, 0, "A"},
    {"null_day_on_wednesday", {{.id = "A"}}, kWednesday, 10, 30, 0, "A"},
    {"null_day_on_sunday", {{.id = "A"}}, kSunday, 10, 30, 0, "A"},
    {"other_day_loses_to_today", {on(1, {.id = "A", .priority = 9}), on(3, {.id = "B"})}, kWednesday, 10, 30, 0, "B"},
    // Priority
    {"tie_goes_to_first", {{.id = "A", .priority = 5}, {.id = "B", .priority = 5}}, kMonday, 10, 30, 0, "A"},
    {"higher_later_wins", {{.id = "A", .priority = 5}, {.id = "B", .priority = 6}}, kMonday, 10, 30, 0, "B"},
    {"higher_earlier_wins", {{.id = "B", .priority = 6}, {.id = "A", .priority = 5}}, kMonday, 10, 30, 0, "B"},
    {"priority_zero_active", {{.id = "A", .priority = 0}}, kMonday, 10, 30, 0, "A"},
    {"priority_minus_one_never", {{.id = "A", .priority = -1}}, kMonday, 10, 30, 0, std::nullopt},
    {"overlap_outside_is_ignored", {{.id = "A", .start = "11:00:00", .end = "12:00:00", .priority = 9}, {.id = "B"}},
     kMonday, 10, 30, 0, "B"},
    // Enabled
    {"disabled_never", {{.id = "A", .priority = 9, .enabled = false}}, kMonday, 10, 30, 0, std::nullopt},
    {"disabled_loses_to_low", {{.id = "A", .priority = 9, .enabled = false}, {.id = "B", .priority = 0}}, kMonday,
     10, 30, 0, "B"},
    // Boundaries of 10:00:00 - 11:00:00
    {"before_start", {{.id = "A"}}, kMonday, 9, 59, 59, std::nullopt},
    {"at_start", {{.id = "A"}}, kMonday, 10, 0, 0, "A"},
    {"last_second", {{.id = "A"}}, kMonday, 10, 59, 59, "A"},
    {"at_end", {{.id = "A"}}, kMonday, 11, 0, 0, std::nullopt},
    // Crossing midnight is never active
    {"midnight_late", {{.id = "A", .start = "22:00:00", .end = "02:00:00"}}, kMonday, 23, 0, 0, std::nullopt},
    {"midnight_early", {{.id = "A", .start = "22:00:00", .end = "02:00:00"}}, kMonday, 1, 0, 0, std::nullopt},
    // HH:MM: the minute's first second, for start and end alike
    {"short_start_at_start", {{.id = "A", .start = "10:00", .end = "11:00"}}, kMonday, 10, 0, 0, "A"},
    {"short_end_last_second", {{.id = "A", .start = "10:00", .end = "11:00"}}, kMonday, 10, 59, 59, "A"},
    {"short_end_at_end", {{.id = "A", .start = "10:00", .end = "11:00"}}, kMonday, 11, 0, 0, std::nullopt},
    // Malformed times follow the byte order and do not crash
    {"empty_times", {{.id = "A", .start = "", .end = ""}}, kMonday, 10, 30, 0, std::nullopt},
    {"empty_start", {{.id = "A", .start = "", .end = "11:00:00"}}, kMonday, 10, 30, 0, "A"},
    {"garbage_start", {{.id = "A", .start = "ten", .end = "zz"}}, kMonday, 10, 30, 0, std::nullopt},
    {"no_leading_zero_end", {{.id = "A", .start = "08:00:00", .end = "9:00:00"}}, kMonday, 10, 30, 0, "A"},
};

class ActiveBlock : public ::testing::TestWithParam<Case> {};

TEST_P(ActiveBlock, IsReportedAtStart)
{
    const Case& c = GetParam();
    FakeBackend backend;
    backend.setSchedule(c.blocks);
    FakeClock clock;
    clock.set(localTime(c.day, c.h, c.m, c.s));
    log::Capture logs;
    Recorder changes;

    // Loops far apart: only Start's own evaluation counts here.
    ScheduleService service(backend.url(), kToken, kStation,
                            {.now = std::ref(clock), .syncInterval = std::chrono::hours(1),
                             .evaluationInterval = std::chrono::hours(1)});
    service.SetOnChange(changes.callback());
    ASSERT_TRUE(service.Start());

    EXPECT_EQ(idOf(service.GetCurrentBlock()), c.active);
    if (c.active) {
        ASSERT_EQ(changes.count(), 1u);
        EXPECT_EQ(idOf(changes.calls()[0]), c.active);
        EXPECT_TRUE(logs.contains("[Schedule] Active block changed: Block (playlist)"));
    } else {
        // Nothing active at start is no change: no callback, no line.
        EXPECT_EQ(changes.count(), 0u);
        EXPECT_FALSE(logs.contains("[Schedule] No active schedule block"));
        EXPECT_FALSE(logs.contains("Active block changed"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ActiveBlock, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A block that leaves out everything but its times is a priority-0 block on every day, but a
// block that does not say it is enabled never plays.
TEST(ActiveBlockDefaults, MissingFieldsTakeZeroValues)
{
    FakeBackend backend;
    FakeClock clock;
    clock.set(localTime(kMonday, 10, 30, 0));
    for (auto [body, active] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {R"({"data":[{"id":"A","start_time":"10:00:00","end_time":"11:00:00"}]})", std::nullopt},
             {R"({"data":[{"id":"A","start_time":"10:00:00","end_time":"11:00:00","enabled":true}]})", "A"},
             {R"({"data":[{"id":"A","start_time":"10:00:00","end_time":"11:00:00","enabled":true,
                 "day_of_week":null,"source_id":null,"priority":null}]})", "A"},
         }) {
        SCOPED_TRACE(body);
        backend.setSchedule({200, body});
        ScheduleService service(backend.url(), kToken, kStation, {.now = std::ref(clock)});
        ASSERT_TRUE(service.Start());
        EXPECT_EQ(idOf(service.GetCurrentBlock()), active);
    }
}

} // namespace
} // namespace orvek::schedule::test
