// What the media services share about the back end and the data directory.
#pragma once

#include <string>
#include <string_view>

#include "common/authorized_get.h"

namespace orvek::media {

// <home>/.orvek-streamer/<folder>/<stationID>; "." stands in for an unknown home (logged).
std::string stationDataDir(std::string_view folder, const std::string& stationID);

// The media services' back-end requests pass their failures on unchanged and name other
// replies "API returned status %d: %s".
inline constexpr http::GetFailureTexts kBackendFailures{.status = "API returned status {}: {}"};

} // namespace orvek::media
