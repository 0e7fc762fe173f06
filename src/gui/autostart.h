// Starting the desktop application when the operator logs in: an XDG autostart entry in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart), which starts it hidden in the tray.
#pragma once

#include <string>

#include "common/error.h"

namespace orvek::gui {

// Where the entry lives; empty when neither $XDG_CONFIG_HOME nor the home folder is known.
std::string autostartEntryPath();
// Whether the entry is on disk (and not switched off in it).
bool autostartEnabled();
// The entry's text for this executable.
std::string autostartEntry(const std::string& executable);
// Writes the entry (atomically) or removes it.
Status setAutostart(bool enabled, const std::string& executable);

} // namespace orvek::gui
