// Small helpers the desktop windows share: where config.json is saved, URL parsing, making the
// application object.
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

// Where live shows are recorded unless the settings say otherwise: the music folder's
// "OrvekStreamer" (the home folder's "Music" when the desktop names none).
std::string defaultRecordingFolder();

// Whether an application object can be made: Qt ends the process when it finds no display.
// Only X11 and Wayland need one here; a platform chosen explicitly is left to Qt.
bool haveDisplay();

// The command line Qt's application objects are made with: the program's name alone. Qt keeps
// references to both for the application's life, so they live as long as the process.
int& appArgc();
char** appArgv();

} // namespace orvek::gui
