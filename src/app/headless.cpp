#include "app/headless.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <unistd.h>

#include "agent/agent.h"
#include "common/logger.h"
#include "common/signal_waiter.h"
#include "monitor/endpoint.h"
#include "monitor/service.h"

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
    // The main loop below waits for a signal or the start's end, whichever comes first.
    std::mutex wakeMu;
    std::condition_variable wake;
    bool signalled = false, startEnded = false; // guarded by wakeMu
    agent::Agent* running = nullptr;            // guarded by wakeMu: a signal stops it at once
    SignalWaiter signals([&](int) {
        std::lock_guard lock(wakeMu);
        signalled = true;
        if (running)
            running->Stop(); // cuts a start in progress short
        wake.notify_all();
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
    const auto* profile = config.GetActiveProfile();
    const std::string station = profile ? profile->StationID : "";
    monitor::Endpoint endpoint(config.StatusPort, [&agent, station] { return monitor::takeSnapshot(agent, station); });
    monitor::Notifier notifier;
    monitor::ServiceWatch service(notifier, {}, std::chrono::steady_clock::now());

    orvek::Status started = ok();
    std::thread starter;
    {
        std::lock_guard lock(wakeMu);
        if (!signalled) {
            running = &agent;
            starter = std::thread([&] {
                auto st = agent.Start();
                std::lock_guard lock(wakeMu);
                started = std::move(st);
                startEnded = true;
                wake.notify_all();
            });
        }
    }

    // The main loop: it tells the service manager how the agent is, and pings its watchdog
    // only while the agent turns.
    bool failed = false;
    for (;;) {
        bool returned = false;
        {
            std::unique_lock lock(wakeMu);
            wake.wait_for(lock, service.tick(), [&] { return signalled || (startEnded && !started); });
            if (signalled)
                break;
            returned = startEnded;
            failed = startEnded && !started;
        }
        if (failed)
            break;
        service.turn(monitor::takeSnapshot(agent, station), returned, agent.LastTurn(),
                     std::chrono::steady_clock::now());
    }
    service.stopping();
    agent.Stop();
    if (starter.joinable())
        starter.join();
    {
        std::lock_guard lock(wakeMu);
        running = nullptr;
    }
    if (failed && !signalled) {
        ORVEK_LOG("❌ Failed to start agent: {}", started.error());
        return 1;
    }
    return 0;
}

} // namespace orvek::app
