// ShowSettingsWindow: connection profiles, input device, crossfade and engine settings.
#pragma once

#include <functional>

#include "config/config.h"
#include "gui/settings/tabs.h"

class QWidget;

namespace orvek::gui {

// Takes the shared record after each completed change; may be empty.
using ApplyCallback = std::function<void(config::SharedConfig&)>;

// Opens a settings window working on cfg in place; cfg must outlive it. parent is the
// application's main window (the profile dialogs appear over it, and the window closes with
// it); it may be null. UI thread only. Returns the window, which deletes itself when closed.
QWidget* ShowSettingsWindow(QWidget* parent, config::SharedConfig& cfg, IsRunning isRunning, ApplyCallback apply,
                            DeviceLister listDevices = audio::listDevices);

} // namespace orvek::gui
