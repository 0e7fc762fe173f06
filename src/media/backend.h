// What the media services share about the back end.
#pragma once

#include "common/authorized_get.h"

namespace orvek::media {

// The media services' back-end requests pass their failures on unchanged and name other
// replies "API returned status %d: %s".
inline constexpr http::GetFailureTexts kBackendFailures{.status = "API returned status {}: {}"};

} // namespace orvek::media
