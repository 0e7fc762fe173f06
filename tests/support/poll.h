// Readiness polls for tests: wait for a condition instead of sleeping a guessed time.
#pragma once

#include <chrono>
#include <thread>

namespace orvek::test {

// True as soon as pred holds; false when it still does not after timeout.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// True when pred holds throughout the period (polled).
template <class Pred>
bool holdsFor(std::chrono::milliseconds period, Pred&& pred, std::chrono::milliseconds every = std::chrono::milliseconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!pred())
            return false;
        std::this_thread::sleep_for(every);
    }
    return pred();
}

} // namespace orvek::test
