/*
 * Decodes the back end's schedule and block replies from JSON text into structs. Both public
 * decoders go through one envelope reader and differ in how they read "data": as a list of blocks
 * or as a single optional one. An error at any level is returned in place of the response, so a
 * caller never receives a half-filled one.
 */
#include "schedule/block.h"

#include "common/json_util.h"

namespace orvek::schedule {
namespace {

using json::Json;

Status decodeBlock(const Json& value, ScheduleBlock& out)
{
    // Pairs each JSON key with the field it fills. A field added to ScheduleBlock keeps its
    // default until its key is listed here.
    return json::readFields(value, {{"id", &out.ID},
                                    {"station_id", &out.StationID},
                                    {"name", &out.Name},
                                    {"day_of_week", &out.DayOfWeek},
                                    {"start_time", &out.StartTime},
                                    {"end_time", &out.EndTime},
                                    {"source_type", &out.SourceType},
                                    {"source_id", &out.SourceID},
                                    {"priority", &out.Priority},
                                    {"enabled", &out.Enabled},
                                    {"source_name", &out.SourceName},
                                    {"created_at", &out.CreatedAt},
                                    {"updated_at", &out.UpdatedAt}});
}

// The envelope: an object (or null) with an optional "message" and a "data" read by readData.
Status readEnvelope(std::string_view body, std::string_view what, std::string& message, json::Decoder readData)
{
    auto doc = json::parseObject(body, what);
    if (!doc)
        return std::unexpected(doc.error());
    return json::readFields(*doc, {{"message", &message}, {"data", std::move(readData)}});
}

} // namespace

Result<ScheduleResponse> decodeScheduleResponse(std::string_view body)
{
    ScheduleResponse response;
    if (auto r = readEnvelope(body, "schedule reply", response.Message, json::arrayOf(response.Data, decodeBlock)); !r)
        return std::unexpected(r.error());
    return response;
}

Result<CurrentBlockResponse> decodeCurrentBlockResponse(std::string_view body)
{
    CurrentBlockResponse response;
    // Captures response by reference, so it must run before this function returns. The block is
    // filled aside and moved in only once it has decoded, so a failure leaves Data empty.
    auto readBlock = [&](const Json& value) -> Status {
        ScheduleBlock block;
        if (auto r = decodeBlock(value, block); !r)
            return r;
        response.Data = std::move(block);
        return {};
    };
    if (auto r = readEnvelope(body, "block reply", response.Message, readBlock); !r)
        return std::unexpected(r.error());
    return response;
}

} // namespace orvek::schedule
