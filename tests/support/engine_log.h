// What the engine's log says about its live input.
#pragma once

#include <cstddef>
#include <string>

namespace orvek::test {

struct LiveSwitches {
    size_t toLive = 0;           // "Switch to input.harbor" (or "Switch to live") lines
    bool backAfterLast = false;  // "Switch to crossfade" after the last of them
};

LiveSwitches liveSwitches(const std::string& engineLogText);

} // namespace orvek::test
