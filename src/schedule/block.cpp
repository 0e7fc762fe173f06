#include "schedule/block.h"

#include "common/json_util.h"

namespace orvek::schedule {
namespace {

using json::Json;

Status decodeBlock(const Json& value, ScheduleBlock& out)
{
    if (auto r = json::expectObject(value, "ScheduleBlock"); !r)
        return r;
    if (value.is_null())
        return {};
    for (Status r : {json::read(value, "id", out.ID),
                     json::read(value, "station_id", out.StationID),
                     json::read(value, "name", out.Name),
                     json::read(value, "day_of_week", out.DayOfWeek),
                     json::read(value, "start_time", out.StartTime),
                     json::read(value, "end_time", out.EndTime),
                     json::read(value, "source_type", out.SourceType),
                     json::read(value, "source_id", out.SourceID),
                     json::read(value, "priority", out.Priority),
                     json::read(value, "enabled", out.Enabled),
                     json::read(value, "source_name", out.SourceName),
                     json::read(value, "created_at", out.CreatedAt),
                     json::read(value, "updated_at", out.UpdatedAt)}) {
        if (!r)
            return r;
    }
    return {};
}

// The envelope: an object (or null) with an optional "message"; returns its "data" or null.
Result<Json> envelope(std::string_view body, std::string_view what, std::string& message)
{
    auto parsed = json::parse(body);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (auto r = json::expectObject(*parsed, what); !r)
        return std::unexpected(r.error());
    if (parsed->is_null())
        return Json();
    if (auto r = json::read(*parsed, "message", message); !r)
        return std::unexpected(r.error());
    auto it = parsed->find("data");
    return it == parsed->end() ? Json() : std::move(*it);
}

} // namespace

Result<ScheduleResponse> decodeScheduleResponse(std::string_view body)
{
    ScheduleResponse response;
    auto data = envelope(body, "ScheduleResponse", response.Message);
    if (!data)
        return std::unexpected(data.error());
    if (data->is_null())
        return response;
    if (!data->is_array())
        return fail("json: cannot unmarshal {} into field \"data\" of type []ScheduleBlock", json::kindName(*data));
    response.Data.reserve(data->size());
    for (const Json& item : *data) {
        ScheduleBlock block;
        if (auto r = decodeBlock(item, block); !r)
            return std::unexpected(r.error());
        response.Data.push_back(std::move(block));
    }
    return response;
}

Result<CurrentBlockResponse> decodeCurrentBlockResponse(std::string_view body)
{
    CurrentBlockResponse response;
    auto data = envelope(body, "CurrentBlockResponse", response.Message);
    if (!data)
        return std::unexpected(data.error());
    if (data->is_null())
        return response;
    if (!data->is_object())
        return fail("json: cannot unmarshal {} into field \"data\" of type ScheduleBlock", json::kindName(*data));
    ScheduleBlock block;
    if (auto r = decodeBlock(*data, block); !r)
        return std::unexpected(r.error());
    response.Data = std::move(block);
    return response;
}

} // namespace orvek::schedule
