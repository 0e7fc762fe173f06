/*
 * Saves what a station needs to start without the back end, and loads it again. keepStart writes
 * the engine script and a JSON record of the stream's target; keptScript reads both back, and
 * keptStart also demands at least one verified track. Both directions go through keptDir, so an ID
 * that cannot name a folder fails before a file is touched. The record is believed only if its
 * version and station ID match.
 */
#include "agent/kept_start.h"

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json_util.h"
#include "config/data_layout.h"
#include "media/verified.h"

namespace orvek::agent {
namespace {

using Json = nlohmann::json;
// Raise this when the record's layout changes: readRecord accepts no other number, so records kept
// earlier are refused until keepStart writes a new one.
constexpr int kVersion = 1;

Result<KeptStart> readRecord(const std::string& dir, const std::string& stationID)
{
    const std::string recordPath = files::joinPath({dir, "engine.json"});
    const std::string scriptPath = files::joinPath({dir, "engine.liq"});
    // Either file alone is useless, so a missing one counts as never having been on air instead of
    // surfacing as a read error.
    if (!files::exists(recordPath) || !files::exists(scriptPath))
        return fail("station {} has not been on air from this computer yet", stationID);
    auto text = files::readFile(recordPath);
    if (!text)
        return std::unexpected(text.error());
    auto doc = json::parseObject(*text, recordPath);
    if (!doc)
        return std::unexpected(doc.error());
    KeptStart kept;
    int version = 0;
    std::string station;
    int64_t keptAt = 0;
    // Handles the nested object: it is passed as the "icecast" field's reader below and fills
    // kept.target in place.
    auto icecast = [&](const Json& v) {
        return json::readFields(v, {{"host", &kept.target.Host},
                                    {"port", &kept.target.Port},
                                    {"username", &kept.target.Username},
                                    {"mount", &kept.target.Mount}});
    };
    if (auto r = json::readFields(
            *doc, {{"version", &version}, {"station_id", &station}, {"kept_at", &keptAt}, {"icecast", icecast}});
        !r)
        return wrap(recordPath, r.error());
    if (version != kVersion)
        return fail("{}: version {} is not {}", recordPath, version, kVersion);
    // A folder copied from another station would otherwise put this one on air on that station's
    // mount.
    if (station != stationID)
        return fail("{} belongs to station {}", recordPath, station);
    auto script = files::readFile(scriptPath);
    if (!script)
        return std::unexpected(script.error());
    kept.script = std::move(*script);
    kept.keptAt = std::chrono::system_clock::time_point(std::chrono::seconds(keptAt));
    return kept;
}

} // namespace

std::string keptDir(const std::string& stationID)
{
    // The ID becomes a path component, so it is checked before it is joined; callers take the
    // empty string as failure.
    if (!files::checkPlainName(stationID))
        return "";
    return config::DataLayout().stationFolder("offline", stationID);
}

Result<KeptStart> keptScript(const std::string& stationID)
{
    const std::string dir = keptDir(stationID);
    if (dir.empty())
        return fail("station ID {} cannot name a folder", stationID);
    return readRecord(dir, stationID);
}

Result<KeptStart> keptStart(const std::string& stationID, const std::string& mediaDir)
{
    auto kept = keptScript(stationID);
    if (!kept)
        return kept;
    kept->verifiedTracks = media::verifiedTracks(stationID, mediaDir).size();
    // A kept script with nothing to play is no start, so zero tracks is an error here, while
    // keptScript leaves the count unset.
    if (kept->verifiedTracks == 0)
        return fail("no verified tracks in {}", mediaDir);
    return kept;
}

orvek::Status keepStart(const std::string& stationID, const std::string& script, const liquidsoap::StatusMap& icecast)
{
    const std::string dir = keptDir(stationID);
    if (dir.empty())
        return fail("station ID {} cannot name a folder", stationID);
    int port = 0;
    // stoi throws on text without a leading number or out of int's range; port then stays 0 and
    // the rest is still kept. "8000" gives 8000, "" gives 0.
    try {
        port = std::stoi(liquidsoap::statusText(icecast, "port"));
    } catch (const std::exception&) {
    }
    const Json record = {
        {"version", kVersion},
        {"station_id", stationID},
        {"kept_at", std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count()},
        {"icecast",
         {{"host", liquidsoap::statusText(icecast, "host")},
          {"port", port},
          {"username", liquidsoap::statusText(icecast, "username")},
          {"mount", liquidsoap::statusText(icecast, "mount")}}},
    };
    // The script first: without it the record is never read.
    if (auto st = files::keepCopy(files::joinPath({dir, "engine.liq"}), script, 0600); !st)
        return st;
    // Readable by others, unlike the script, because the record leaves the password out.
    return files::writeFileAtomic(files::joinPath({dir, "engine.json"}), record.dump(), 0644);
}

} // namespace orvek::agent
