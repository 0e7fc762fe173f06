// The one back-off rule: the first wait as given, then twice as long each time up to the cap.
#pragma once

#include <algorithm>
#include <chrono>

namespace orvek {

// The wait before attempt (counted from 1).
inline std::chrono::milliseconds backoffDelay(std::chrono::milliseconds first, std::chrono::milliseconds cap,
                                              int attempt)
{
    if (attempt <= 1)
        return first;
    auto delay = first;
    for (int i = 1; i < attempt && delay < cap; ++i)
        delay *= 2;
    return std::min(delay, cap);
}

// The same rule for a loop that counts its own attempts: next() is the wait before the next one,
// reset() starts the count again.
class Backoff {
public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap) : m_first(first), m_cap(cap) {}
    std::chrono::milliseconds next() { return backoffDelay(m_first, m_cap, ++m_attempt); }
    void reset() { m_attempt = 0; }

private:
    std::chrono::milliseconds m_first, m_cap;
    int m_attempt = 0;
};

} // namespace orvek
