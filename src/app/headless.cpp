#include "app/headless.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <memory>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "agent/agent.h"
#include "common/logger.h"

namespace orvek::app {
namespace {

// SIGINT and SIGTERM are blocked in every thread and taken by one waiting thread, so no work
// happens in a signal handler. The first one asks for the stop; a second one ends the process.
class SignalWaiter {
public:
    SignalWaiter()
    {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGINT);
        sigaddset(&m_set, SIGTERM);
        // Before any thread starts: threads inherit the mask.
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
        m_thread = std::jthread([this](std::stop_token stop) { wait(stop); });
    }
    ~SignalWaiter()
    {
        m_thread = {}; // stops and joins
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

    // Blocks until the first signal; returns it.
    int waitForFirst()
    {
        m_first.wait(0);
        return m_first.load();
    }

private:
    void wait(const std::stop_token& stop)
    {
        const timespec tick{0, 200'000'000};
        while (!stop.stop_requested()) {
            int sig = sigtimedwait(&m_set, nullptr, &tick);
            if (sig <= 0)
                continue;
            if (m_first.load() == 0) {
                ORVEK_LOG("Received {}, stopping the agent...", sig == SIGINT ? "SIGINT" : "SIGTERM");
                m_first.store(sig);
                m_first.notify_all();
            } else {
                ORVEK_LOG("Received a second signal, exiting at once");
                ::_exit(128 + sig);
            }
        }
    }

    sigset_t m_set{};
    sigset_t m_old{};
    std::atomic<int> m_first = 0;
    std::jthread m_thread;
};

std::string statusLine(const agent::Status& s)
{
    std::string line = fmt::format("Status: connected={} streaming={} mode={}", s.Connected, s.Streaming, s.Mode);
    if (!s.LastError.empty())
        line += fmt::format(" last_error={}", s.LastError);
    return line;
}

} // namespace

int runHeadless(const config::Config& config)
{
    ORVEK_LOG("Starting OrvekStreamer Agent (CLI mode)...");
    SignalWaiter signals;
    agent::Agent agent(std::make_shared<config::SharedConfig>(config));
    agent.SetStatusCallback([](agent::Status s) { ORVEK_LOG("{}", statusLine(s)); });
    if (auto st = agent.Start(); !st) {
        ORVEK_LOG("❌ Failed to start agent: {}", st.error());
        return 1;
    }
    signals.waitForFirst();
    agent.Stop();
    return 0;
}

} // namespace orvek::app
