// One pass against the local development back end: the real routes, token check and envelope.
#include <gtest/gtest.h>

#include "schedule/schedule_sync.h"
#include "support/devstation.h"
#include "support/temp_dir.h"

namespace orvek::schedule {
namespace {

TEST(ScheduleAgainstDevStation, FetchesEvaluatesAndAsks)
{
    orvek::test::TempDir dir;
    orvek::test::StationOptions station;
    // "24:00:00" sorts after every time of day, so block A is active whatever the clock says,
    // here and in the back end.
    station.scheduleJson = R"([
        {"id":"A","station_id":"station-1","name":"All day","day_of_week":null,"start_time":"00:00:00",
         "end_time":"24:00:00","source_type":"playlist","source_id":"default","priority":1,"enabled":true},
        {"id":"B","station_id":"station-1","name":"Off","day_of_week":3,"start_time":"00:00:00",
         "end_time":"24:00:00","source_type":"live","source_id":null,"priority":9,"enabled":false}])";
    orvek::test::DevStation ds(orvek::test::writeStation(dir.path(), station));

    ScheduleService service(ds.baseUrl(), ds.token(), station.stationId);
    std::optional<ScheduleBlock> reported;
    service.SetOnChange([&](const std::optional<ScheduleBlock>& b) { reported = b; });
    ASSERT_TRUE(service.Start());

    auto blocks = service.GetAllBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].DayOfWeek, 3);
    EXPECT_EQ(blocks[1].SourceID, std::nullopt);
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->ID, "A");
    EXPECT_EQ(service.GetCurrentBlock()->SourceID, "default");

    auto current = service.FetchCurrentBlockFromAPI();
    ASSERT_TRUE(current) << current.error().message();
    ASSERT_TRUE(*current);
    EXPECT_EQ((*current)->ID, "A");
    auto next = service.FetchNextBlockFromAPI();
    ASSERT_TRUE(next) << next.error().message();

    ScheduleService stranger(ds.baseUrl(), "not-a-token", station.stationId);
    auto refused = stranger.SyncSchedule();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("API error (status 401): ")) << refused.error().message();
}

} // namespace
} // namespace orvek::schedule
