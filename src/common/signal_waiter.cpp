/*
 * Blocks SIGINT and SIGTERM, then has a thread collect them with sigtimedwait and publish the
 * first through m_first, which waitForFirst waits on.
 */
#include "common/signal_waiter.h"

#include <unistd.h>

#include "common/logger.h"

namespace orvek {

SignalWaiter::SignalWaiter(std::function<void(int)> onFirst) : m_onFirst(std::move(onFirst))
{
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGINT);
    sigaddset(&m_set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
    // Started after the mask is set, so the thread inherits the block that sigtimedwait relies on.
    m_thread = std::jthread([this](std::stop_token stop) { wait(stop); });
}

SignalWaiter::~SignalWaiter()
{
    m_thread = {}; // stops and joins
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

int SignalWaiter::waitForFirst()
{
    m_first.wait(0);
    return m_first.load();
}

void SignalWaiter::wait(const std::stop_token& stop)
{
    // The 200 ms limit bounds how long an idle thread takes to notice a stop request; a timeout
    // gives -1 and loops.
    const timespec tick{0, 200'000'000};
    while (!stop.stop_requested()) {
        int sig = sigtimedwait(&m_set, nullptr, &tick);
        if (sig <= 0)
            continue;
        if (m_first.load() == 0) {
            ORVEK_LOG("Received {}, stopping the agent...", sig == SIGINT ? "SIGINT" : "SIGTERM");
            m_first.store(sig);
            m_first.notify_all();
            if (m_onFirst)
                m_onFirst(sig);
        } else {
            // The exit status follows the shell convention of 128 plus the signal number: SIGINT
            // (2) gives 130.
            ORVEK_LOG("Received a second signal, exiting at once");
            ::_exit(128 + sig);
        }
    }
}

} // namespace orvek
