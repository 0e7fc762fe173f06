// What differs between the platforms' audio backends; one implementation file per platform.
#pragma once

#include <optional>
#include <string>

namespace orvek::audio::platform {

// The folder of the running executable, when the system tells it.
std::optional<std::string> executableDir();

} // namespace orvek::audio::platform
