// Binary assets compiled into the program.
#pragma once

#include <span>

namespace orvek::assets {

// The filler MP3 the engine plays when its playlist cannot play (about 55 s, 44.1 kHz stereo).
std::span<const unsigned char> fallbackAudio();

// The logo, also the application and tray icon: a PNG of 756 x 328 pixels (make_logo.sh).
std::span<const unsigned char> IconData();

} // namespace orvek::assets
