// What the media services share about the back end and the data directory.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"

namespace orvek::media {

// <home>/.orvek-streamer/<folder>/<stationID>; "." stands in for an unknown home (logged).
std::string stationDataDir(std::string_view folder, const std::string& stationID);

// One authorised GET; the body of a 200 reply, else "API returned status %d: %s".
Result<std::string> getAuthorized(const http::Client& client, const std::string& url, const std::string& token);

} // namespace orvek::media
