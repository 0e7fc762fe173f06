#include "support/engine_log.h"

namespace orvek::test {

LiveSwitches liveSwitches(const std::string& log)
{
    LiveSwitches s;
    size_t last = std::string::npos;
    for (auto at = log.find("Switch to input.harbor"); at != std::string::npos;
         at = log.find("Switch to input.harbor", at + 1)) {
        ++s.toLive;
        last = at;
    }
    s.backAfterLast = last != std::string::npos && log.find("Switch to crossfade", last) != std::string::npos;
    return s;
}

} // namespace orvek::test
