// The four tabs of the settings window. Each control writes into its record the moment it
// changes; only the window's "Save Settings" writes the files. UI thread only.
#pragma once

#include <functional>
#include <vector>

#include "audio/device.h"
#include "common/error.h"
#include "config/audio_settings.h"
#include "config/config.h"

class QWidget;

namespace orvek::gui {

// Whether the agent runs; the settings only ever ask that of it.
using IsRunning = std::function<bool()>;
using DeviceLister = std::function<Result<std::vector<audio::Device>>()>;

// dialogParent: the window its dialogs appear over (the application's main window).
// onProfileChange runs after every completed change of the profiles.
QWidget* createProfilesTab(config::SharedConfig& cfg, IsRunning isRunning, std::function<void()> onProfileChange,
                           QWidget* dialogParent);

// The settings record must outlive the tab (the window owns both).
QWidget* createAudioTab(config::AudioSettings& settings, DeviceLister listDevices);
QWidget* createTransitionsTab(config::AudioSettings& settings);
QWidget* createAdvancedTab(config::SharedConfig& cfg, config::AudioSettings& audio);

} // namespace orvek::gui
