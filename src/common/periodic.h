// The services' periodic loops: "stop signal or tick" on a fixed grid.
#pragma once

#include <algorithm>
#include <chrono>
#include <stop_token>

#include "common/stop_wait.h"

namespace orvek {

// A zero or negative period would spin; shorter periods tick at this one.
inline constexpr std::chrono::milliseconds kMinTickPeriod{1};

// Calls tick() every period on the calling thread until stop is raised; the first tick comes
// one period after the call. Ticks sit on a fixed grid: those that fall due while tick() runs
// collapse into one that comes as soon as it returns, then the grid goes on.
template <class Tick>
void runEvery(const std::stop_token& stop, std::chrono::milliseconds period, Tick&& tick)
{
    using Clock = std::chrono::steady_clock;
    const Clock::duration p = std::max(period, kMinTickPeriod);
    auto next = Clock::now() + p;
    while (waitFor(stop, next - Clock::now())) {
        tick();
        next += p;
        auto now = Clock::now();
        if (next <= now)
            next += ((now - next) / p) * p; // the latest grid point already due: it fires at once
    }
}

} // namespace orvek
