// RunGUI: the desktop application that runs the agent: the application, the one agent, the
// main window and the tray, until the application quits.
#pragma once

#include "config/config.h"

namespace orvek::gui {

inline constexpr const char* kApplicationID = "com.orvek.streamer";

struct RunOptions {
    // Started at login: only the tray icon shows (the window too when there is no tray).
    bool hidden = false;
};

// Runs on the calling (main) thread until the application quits; returns its exit status.
int RunGUI(config::Config config, RunOptions options = {});

} // namespace orvek::gui
