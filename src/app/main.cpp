// orvek-streamer: the process entry.
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "app/entry.h"
#include "app/console_setup.h"
#ifdef ORVEK_WITH_GUI
#include "gui/desktop_app.h"
#include "gui/setup.h"
#include "gui/single_instance.h"
#endif

// Fills a table of entry points with what this build contains and hands it to run, whose result is
// the exit status; without ORVEK_WITH_GUI the three desktop entries stay empty.
int main(int argc, char** argv)
{
    // Must come before anything opens a file, which could otherwise land on a closed descriptor
    // 0-2.
    orvek::app::prepareStandardStreams();
    orvek::app::EntryPoints entry;
    entry.runSetupCLI = [] { return orvek::app::runSetupCLI(); };
#ifdef ORVEK_WITH_GUI
    entry.runGUI = [](orvek::config::Config config, bool hidden) {
        return orvek::gui::RunGUI(std::move(config), {.hidden = hidden});
    };
    entry.setupWizardGUI = [] { return orvek::gui::SetupWizardGUI(); };
    entry.showRunningDesktop = [](const std::string& dataDir) { return orvek::gui::showRunningDesktop(dataDir); };
#endif
    // The copy includes argv[0], so the flags start at index 1.
    return orvek::app::run(std::vector<std::string>(argv, argv + argc), entry, std::cout, std::cerr);
}
