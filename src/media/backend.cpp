/*
 * Builds the path of a station's folder below the home directory, or below the current directory
 * with a logged warning when there is no home.
 */
#include "media/backend.h"

#include "common/files.h"
#include "common/logger.h"
#include "common/text.h"

namespace orvek::media {

std::string stationDataDir(std::string_view folder, const std::string& stationID)
{
    auto home = files::homeDir();
    std::string base = ".";
    if (home)
        base = *home;
    else
        ORVEK_LOG("Warning: Could not get home directory: {}", "$HOME is not defined");
    return files::joinPath({base, files::kDataDirName, folder, stationID});
}

} // namespace orvek::media
