// SignalWaiter: SIGINT and SIGTERM taken by one waiting thread instead of a handler, so a stop
// asked for by a signal runs as ordinary code. The first signal is logged and reported; a second
// one ends the process at once.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include <signal.h>

namespace orvek {

class SignalWaiter {
public:
    // Make it before any other thread starts: threads inherit the blocked signals. onFirst, when
    // given, runs on the waiting thread when the first signal arrives.
    explicit SignalWaiter(std::function<void(int)> onFirst = {});
    // Stops the waiting thread and restores the signal mask.
    ~SignalWaiter();
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

    // Blocks until the first signal; returns it.
    int waitForFirst();

private:
    void wait(const std::stop_token& stop);

    sigset_t m_set{};
    sigset_t m_old{};
    std::function<void(int)> m_onFirst;
    std::atomic<int> m_first = 0;
    std::jthread m_thread;
};

} // namespace orvek
