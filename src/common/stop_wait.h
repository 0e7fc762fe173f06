// Stop-aware waiting: every wait in a service thread is "stop signal or tick".
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace orvek {

// Waits up to d; returns false at once when token is (or becomes) stopped.
template <class Rep, class Period>
bool waitFor(std::stop_token token, std::chrono::duration<Rep, Period> d)
{
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, token, d, [] { return false; }) && !token.stop_requested();
}

} // namespace orvek
