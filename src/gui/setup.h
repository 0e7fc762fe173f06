// The setup wizard: one window that writes a first config.json.
#pragma once

#include <functional>

#include "common/error.h"
#include "config/config.h"

class QWidget;

namespace orvek::gui {

// Runs the wizard to its end on the calling (main) thread, in an application of its own when
// the process has none yet. The saved configuration, or "setup cancelled" whenever the run did
// not complete (cancelled, window closed, or the save failed).
Result<config::Config> SetupWizardGUI();

// Builds and shows the wizard window over cfg; onComplete gets cfg once it has passed
// validation, and the window then closes. cfg must outlive the window. UI thread only.
QWidget* ShowSetupWizard(config::Config& cfg, std::function<void(const config::Config&)> onComplete);

} // namespace orvek::gui
