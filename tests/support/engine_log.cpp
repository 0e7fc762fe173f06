#include "support/engine_log.h"

#include <algorithm>

namespace orvek::test {

LiveSwitches liveSwitches(const std::string& log)
{
    LiveSwitches s;
    size_t last = std::string::npos;
    // The live source is the harbor itself, or (with dead-air handling) the source named "live".
    for (const char* line : {"Switch to input.harbor", "Switch to live.", "Switch to live with"})
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++s.toLive;
            last = std::max(last == std::string::npos ? 0 : last, at);
        }
    s.backAfterLast = last != std::string::npos && log.find("Switch to crossfade", last) != std::string::npos;
    return s;
}

} // namespace orvek::test
