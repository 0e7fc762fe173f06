// Where everything the agent keeps on disk lives: one map, made from the configuration, that
// every path into the data folder comes from.
//
//   <data>/config.json, audio-settings.json      the two settings files
//   <data>/logs/                                  the agent's own daily log
//   <log_dir>/liquidsoap.log                      the engine's log (log_dir, default <data>/logs)
//   <media_cache_dir>/<station>/                  the station's media (default <data>/media)
//   <media_cache_dir>/../liquidsoap/              the engine's script, playlist and fallback
//   <data>/<kind>/<station>[.json]                per-station records: playlists, verified,
//                                                 loudness, offline (kept copies), as-run
//
// <data> is ~/.orvek-streamer, or the stand-in /tmp/.orvek-streamer for every path alike when
// the home folder cannot be determined.
#pragma once

#include <string>
#include <string_view>

namespace orvek::config {

struct Config;

class DataLayout {
public:
    // The layout of the default configuration: enough for the data folder's own files.
    DataLayout();
    explicit DataLayout(const Config& config);

    const std::string& dataDir() const { return m_dataDir; }
    std::string configFile() const;
    std::string audioSettingsFile() const;
    std::string agentLogDir() const;
    std::string engineLogFile() const;
    std::string engineDir() const;
    const std::string& mediaRoot() const { return m_mediaRoot; }
    std::string stationMedia(std::string_view stationID) const;
    // Where the station's media was kept before the media cache was moved away from the default
    // folder; empty while the media cache is the default one.
    std::string earlierStationMedia(std::string_view stationID) const;
    // A per-station folder of the data folder (<data>/<kind>/<station>) and a per-station
    // record file (the same with ".json").
    std::string stationFolder(std::string_view kind, std::string_view stationID) const;
    std::string stationRecord(std::string_view kind, std::string_view stationID) const;

private:
    std::string m_dataDir;
    std::string m_mediaRoot;
    std::string m_engineLogDir;
};

} // namespace orvek::config
