#include "config/data_layout.h"

#include "common/files.h"
#include "config/config.h"

namespace orvek::config {
namespace {

std::string defaultMediaRoot(const std::string& dataDir) { return files::joinPath({dataDir, "media"}); }
std::string defaultLogDir(const std::string& dataDir) { return files::joinPath({dataDir, "logs"}); }

} // namespace

DataLayout::DataLayout() : m_dataDir(files::dataDir())
{
    m_mediaRoot = defaultMediaRoot(m_dataDir);
    m_engineLogDir = defaultLogDir(m_dataDir);
}

DataLayout::DataLayout(const Config& config) : DataLayout()
{
    if (!config.MediaCacheDir.empty())
        m_mediaRoot = config.MediaCacheDir;
    if (!config.LogDir.empty())
        m_engineLogDir = config.LogDir;
}

std::string DataLayout::configFile() const { return files::joinPath({m_dataDir, "config.json"}); }

std::string DataLayout::audioSettingsFile() const { return files::joinPath({m_dataDir, "audio-settings.json"}); }

// The agent's own log opens before the configuration is read, so log_dir never moves it.
std::string DataLayout::agentLogDir() const { return defaultLogDir(m_dataDir); }

std::string DataLayout::engineLogFile() const { return files::joinPath({m_engineLogDir, "liquidsoap.log"}); }

// Beside the media cache, as it always was: with the default cache that is <data>/liquidsoap.
std::string DataLayout::engineDir() const { return files::joinPath({m_mediaRoot, "..", "liquidsoap"}); }

std::string DataLayout::stationMedia(std::string_view stationID) const
{
    return files::joinPath({m_mediaRoot, stationID});
}

std::string DataLayout::earlierStationMedia(std::string_view stationID) const
{
    // Only ever a folder of its own: what is found there is moved away.
    if (!files::checkPlainName(stationID))
        return "";
    const std::string earlier = files::joinPath({defaultMediaRoot(m_dataDir), stationID});
    return earlier == stationMedia(stationID) ? "" : earlier;
}

std::string DataLayout::stationFolder(std::string_view kind, std::string_view stationID) const
{
    return files::joinPath({m_dataDir, kind, stationID});
}

std::string DataLayout::stationRecord(std::string_view kind, std::string_view stationID) const
{
    return stationFolder(kind, stationID) + ".json";
}

} // namespace orvek::config
