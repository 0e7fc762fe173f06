#include "app/headless.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <unistd.h>

#include "agent/agent.h"
#include "common/logger.h"
#include "common/signal_waiter.h"

namespace orvek::app {
namespace {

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
    // A signal during the start stops the agent at once, from the waiting thread; the start
    // then returns cancelled.
    // The lock keeps the agent alive while the waiting thread stops it.
    std::mutex startMu;
    agent::Agent* starting = nullptr; // guarded by startMu
    std::atomic<bool> signalled = false;
    SignalWaiter signals([&](int) {
        std::lock_guard lock(startMu);
        signalled = true;
        if (starting)
            starting->Stop();
    });
    agent::Agent agent(std::make_shared<config::SharedConfig>(config));
    // Logged when it changes, not at every report.
    auto last = std::make_shared<std::pair<std::mutex, std::string>>();
    agent.SetStatusCallback([last](agent::Status s) {
        std::string line = statusLine(s);
        std::lock_guard lock(last->first);
        if (std::exchange(last->second, line) != line)
            ORVEK_LOG("{}", line);
    });
    {
        std::lock_guard lock(startMu);
        starting = &agent;
    }
    auto st = agent.Start();
    {
        std::lock_guard lock(startMu); // a stop under way on the waiting thread ends first
        starting = nullptr;
    }
    if (!st) {
        if (signalled)
            return 0;
        ORVEK_LOG("❌ Failed to start agent: {}", st.error());
        return 1;
    }
    signals.waitForFirst();
    agent.Stop();
    return 0;
}

} // namespace orvek::app
