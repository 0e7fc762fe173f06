// What a station keeps so that it can go on air without the back end: the engine script of its
// last successful start and where that script streams to. With the verified tracks of its media
// folder, the schedule and the playlists (kept by their services in the same folder), that is
// all a start needs when the back end does not answer.
//
// <data dir>/offline/<station>/
//   engine.liq      the script, owner-only (it holds the stream's passwords, as the engine's does)
//   engine.json     {"version": 1, "station_id": "...", "kept_at": <unix seconds>,
//                    "icecast": {"host": "...", "port": n, "username": "...", "mount": "..."}}
//   schedule.json   the last schedule reply
//   playlists/      the last playlist list and each playlist fetched
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "liquidsoap/script.h"
#include "liquidsoap/status_map.h"

namespace orvek::agent {

// <data dir>/offline/<station>; empty for a station ID that cannot name a folder.
std::string keptDir(const std::string& stationID);

struct KeptStart {
    std::string script;
    liquidsoap::IcecastConfig target; // without its password
    std::chrono::system_clock::time_point keptAt;
    size_t verifiedTracks = 0;
};

// The script this station was last on air with, and its target (verifiedTracks left 0).
Result<KeptStart> keptScript(const std::string& stationID);

// What a start without the back end needs, or why this station cannot have one.
Result<KeptStart> keptStart(const std::string& stationID, const std::string& mediaDir);

// Keeps the script the engine is on air with, and the target its status map describes.
orvek::Status keepStart(const std::string& stationID, const std::string& script, const liquidsoap::StatusMap& icecast);

} // namespace orvek::agent
