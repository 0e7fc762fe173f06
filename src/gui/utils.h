// Small helpers the desktop windows share: where config.json is saved, URL parsing.
#pragma once

#include <string>
#include <string_view>

#include <QUrl>

#include "common/error.h"
#include "config/config.h"

namespace orvek::gui {

// Every save from the desktop goes here, whichever file the process was started with.
inline std::string getConfigPath() { return config::GetDefaultConfigPath(); }

// A parsed URL (tolerant, as a browser is); "invalid URL: <reason>" otherwise.
Result<QUrl> parseURL(std::string_view text);

} // namespace orvek::gui
