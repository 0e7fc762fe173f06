// What the main window and the tray show for one view of the agent: the texts, the status light
// and which controls are on. A pure function of the view and the present moment, so both follow
// the same rules and tests read them without a window.
#pragma once

#include <chrono>
#include <string>

#include <QString>

#include "gui/agent_runner.h"

namespace orvek::gui {

struct Presentation {
    enum class Light { Grey, Green, Amber, Red };
    Light light = Light::Grey;
    QString status; // next to the light: the channel, or what the runner is doing
    QString mode;   // the engine: "Automated", "🔴 Live", "Engine down — restarting in 4s", ...
    QString uptime, bandwidth, streamed;
    bool startEnabled = true, stopEnabled = false, liveEnabled = false;
    QString trayTitle; // the tray's status line
    QString trayState; // in brackets after the station in the tray's tooltip
};

Presentation present(const AgentRunner::View& view, std::chrono::system_clock::time_point now);

// "5,000": thousands grouped with commas.
std::string grouped(long long n);

} // namespace orvek::gui
