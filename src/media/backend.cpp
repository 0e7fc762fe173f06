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

Result<std::string> getAuthorized(const http::Client& client, const std::string& url, const std::string& token)
{
    auto reply = client.send({.url = url, .headers = {http::bearer(token)}});
    if (!reply)
        return std::unexpected(reply.error());
    if (reply->status != 200)
        return fail("API returned status {}: {}", reply->status, text::outside(reply->body, {token}));
    return std::move(reply->body);
}

} // namespace orvek::media
