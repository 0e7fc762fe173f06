// The per-station records kept beside the media folder (verification, loudness): JSON objects
// {"version": n, "station_id": "...", ...} replaced atomically, read the same way.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_util.h"

namespace orvek::media {

struct RecordKind {
    std::string_view name;        // "media verification record"
    int version = 0;
    std::string_view consequence; // what ignoring it means: "every file will be hashed"
    std::initializer_list<std::string_view> required; // keys a record of this kind has
};

// The record's document; nothing when there is none. A file that cannot be used (unreadable,
// corrupt, not of the kind, another version or another station's) gives nothing too, with one
// warning: "Warning: Ignoring <name> <path>: <why>; <consequence>".
std::optional<json::Json> loadStationRecord(const std::string& path, const std::string& stationID,
                                            const RecordKind& kind);
// The same warning, for a fault found in the record's own part.
void ignoreStationRecord(const std::string& path, const RecordKind& kind, std::string_view why);

} // namespace orvek::media
