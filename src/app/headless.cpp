#include "app/headless.h"

#include <memory>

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
