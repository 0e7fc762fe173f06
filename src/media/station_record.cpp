/*
 * Turns a station's JSON record file into a parsed document, or into nothing as soon as one check
 * in loadStationRecord fails. Failures found here go through ignoreStationRecord, so the caller
 * gets the same empty result as for a missing file, with a warning in the log.
 */
#include "media/station_record.h"

#include "common/files.h"
#include "common/logger.h"

namespace orvek::media {

void ignoreStationRecord(const std::string& path, const RecordKind& kind, std::string_view why)
{
    ORVEK_LOG("Warning: Ignoring {} {}: {}; {}", kind.name, path, why, kind.consequence);
}

std::optional<json::Json> loadStationRecord(const std::string& path, const std::string& stationID,
                                            const RecordKind& kind)
{
    if (!files::exists(path))
        return std::nullopt;
    auto warn = [&](std::string_view why) -> std::optional<json::Json> {
        ignoreStationRecord(path, kind, why);
        return std::nullopt;
    };
    auto text = files::readFile(path);
    if (!text)
        return warn(text.error().message());
    auto doc = json::parseObject(*text, kind.name);
    if (!doc)
        return warn(doc.error().message());
    // Keys are checked before their values, so a JSON object of some other kind is reported as
    // such and not as another version.
    for (std::string_view key : kind.required)
        if (!doc->contains(key))
            return warn(fmt::format("not a {}", kind.name));
    int version = 0;
    std::string station;
    if (auto r = json::readFields(*doc, {{"version", &version}, {"station_id", &station}}); !r)
        return warn(r.error().message());
    if (version != kind.version)
        return warn("another version");
    if (station != stationID)
        return warn("another station's");
    return std::move(*doc);
}

} // namespace orvek::media
