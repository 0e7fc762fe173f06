// The agent's link to the back end: the status report, the heartbeat loop, and the keeper that
// signs in again when the token was refused and rebuilds a channel that went down.
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/run.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/stop_wait.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace orvek::agent {

void Agent::sendStatus(Run& run)
{
    auto channel = run.channel();
    if (!channel || !channel->IsConnected())
        return;
    Status status = GetStatus();
    nlohmann::json report = {
        {"status", "online"},
        {"streaming", status.Streaming},
        {"mode", status.Mode},
        {"uptime", status.Uptime},
        {"version", kStatusVersion},
        {"liquidsoap", m_engine ? liquidsoap::toJson(m_engine->GetStatus()) : nlohmann::json(nullptr)},
    };
    if (auto st = channel->Emit("agent:status", report); !st)
        ORVEK_LOG("Failed to send status: {}", st.error());
}

void Agent::mainLoop(Run& run, std::chrono::milliseconds interval)
{
    auto stop = run.stop.get_token();
    while (waitFor(stop, interval)) {
        if (auto st = run.auth->SendHeartbeat(); !st) {
            if (stop.stop_requested())
                return;
            ORVEK_LOG("Heartbeat failed: {}", st.error());
            runStatus(run, {.lastError = st.error().message()});
            runState(run, [&](AgentState& s) { s.HeartbeatError = st.error().message(); });
        } else {
            count([](Counters& c) { c.LastHeartbeat = std::chrono::system_clock::now(); });
            if (!GetState().HeartbeatError.empty())
                runState(run, [](AgentState& s) { s.HeartbeatError.clear(); });
        }
        sendStatus(run);
    }
}

std::shared_ptr<ws::Client> Agent::makeChannel(Run& run, const std::string& token)
{
    auto client = std::make_shared<ws::Client>(run.apiEndpoint, token, m_options.channel);
    Run* r = &run;
    client->SetOnStateChange([r] { r->wakeLink(); });
    registerEventHandlers(run, *client);
    std::shared_ptr<ws::Client> old, gone;
    {
        std::lock_guard lock(run.channelMu);
        if (run.channelClosed)
            return nullptr;
        old = std::exchange(run.ws, client);
        gone = std::exchange(run.retired, old);
        run.channelToken = token;
    }
    if (old)
        old->Disconnect();
    gone.reset(); // here, on a thread that holds no fence
    return client;
}

void Agent::keepLinked(Run& run)
{
    auto stop = run.stop.get_token();
    for (;;) {
        {
            std::unique_lock lock(run.linkMu);
            if (!run.linkCv.wait(lock, stop, [&] { return run.linkChanged; }))
                return;
            run.linkChanged = false;
        }
        auto channel = run.channel();
        {
            Progress::Step step(m_linking, m_options.stepAllowance);
            auto state = channel ? channel->GetState() : ws::ChannelState::Down;
            if (state == ws::ChannelState::Connected)
                runState(run, [](AgentState& s) { s.Channel = ChannelPhase::Connected; });
            else if (state == ws::ChannelState::Reconnecting)
                runState(run, [&](AgentState& s) {
                    s.Channel = ChannelPhase::Reconnecting;
                    s.ChannelRetryAt = std::chrono::system_clock::now() + m_options.channel.reconnectDelay;
                });
            m_status.touch(); // connected is read from the channel: tell the listeners it moved
        }

        // Back off and try again until both the token and the channel are good, or Stop.
        for (int attempt = 1;; ++attempt) {
            channel = run.channel();
            // A channel refused with the token we still hold needs a new one; one refused with
            // an older token only needs dialling again.
            const bool signIn =
                run.auth->TokenRefused() || (channel && channel->Refused() && run.channelTokenIs(run.auth->token()));
            // Connected and Reconnecting are the channel's own business; anything else (down,
            // a new one whose dial failed) is ours to rebuild.
            const auto now = channel ? channel->GetState() : ws::ChannelState::Down;
            const bool rebuild = now != ws::ChannelState::Connected && now != ws::ChannelState::Reconnecting;
            if (!signIn && !rebuild)
                break;
            const auto delay = signInDelay(run, attempt);
            if (rebuild)
                ORVEK_LOG("Event channel down, reconnecting in {} (attempt {})", time::formatDuration(delay), attempt);
            else
                ORVEK_LOG("Back end refused the token, signing in again in {} (attempt {})",
                          time::formatDuration(delay), attempt);
            {
                Progress::Step step(m_linking, m_options.stepAllowance);
                runState(run, [&](AgentState& s) {
                    if (rebuild) {
                        s.Channel = ChannelPhase::Reconnecting;
                        s.ChannelRetryAt = std::chrono::system_clock::now() + delay;
                    }
                });
            }
            // A 401 meanwhile means the back end answers again: no need to wait the rest out.
            {
                std::unique_lock lock(run.linkMu);
                run.linkCv.wait_for(lock, stop, delay, [&] {
                    return (run.linkChanged && run.auth->TokenRefused()) || run.newCredentials;
                });
                run.linkChanged = false;
                run.newCredentials = false;
            }
            if (stop.stop_requested())
                return;
            const bool linked = relinkStep(run, signIn || run.auth->TokenRefused(), rebuild);
            noteSignIn(run);
            if (linked && rebuild) {
                attempt = 0; // back: a later outage starts the count again
                catchUp(run);
            }
        }
    }
}

// One attempt of the keeper: it ends within the sign-in's and the dial's own time-outs, or
// the agent is hung.
bool Agent::relinkStep(Run& run, bool signIn, bool rebuild)
{
    Progress::Step step(m_linking, m_options.stepAllowance + 2 * m_options.channel.handshakeTimeout);
    return relink(run, signIn, rebuild);
}

bool Agent::relink(Run& run, bool signIn, bool rebuild)
{
    if (signIn) {
        ORVEK_LOG("Signing in again...");
        if (auto st = run.auth->Authenticate(); !st) {
            if (!run.stop.stop_requested())
                ORVEK_LOG("Sign-in failed: {}", st.error());
            return false;
        }
        ORVEK_LOG("✓ Signed in again");
        count([](Counters& c) { ++c.SignIns; });
    }
    if (!rebuild)
        return true;

    auto client = makeChannel(run, run.auth->token());
    if (!client)
        return false;
    runState(run, [](AgentState& s) { s.Channel = ChannelPhase::Connecting; });
    if (auto st = client->Connect(); !st) {
        if (!run.stop.stop_requested())
            ORVEK_LOG("Reconnection failed: {}", st.error());
        return false;
    }
    // Back only once the server has taken us into the namespace (a refused token answers here).
    {
        std::unique_lock lock(run.linkMu);
        run.linkCv.wait_for(lock, run.stop.get_token(), m_options.channel.handshakeTimeout, [&] {
            return client->Joined() || client->Refused() || client->GetState() != ws::ChannelState::Connected;
        });
    }
    if (!client->Joined()) {
        if (!run.stop.stop_requested())
            ORVEK_LOG("Reconnection failed: {}", client->Refused() ? "the back end refused the token"
                                                                  : "no answer to the namespace request");
        return false;
    }
    ORVEK_LOG("✓ Event channel back");
    count([](Counters& c) { ++c.ChannelRebuilds; });
    runState(run, [](AgentState& s) { s.Channel = ChannelPhase::Connected; });
    return true;
}

void Agent::catchUp(Run& run)
{
    // Commands may have been missed while the channel was down.
    sendStatus(run);
    run.scheduleSync.request();
    run.mediaSync.request();
}

void Agent::comeBack(Run& run, const config::Config& cfg)
{
    auto stop = run.stop.get_token();
    for (int attempt = 1;; ++attempt) {
        const bool refused = run.auth->SignInRefused();
        const auto delay = signInDelay(run, attempt);
        if (refused)
            ORVEK_LOG("Sign-in refused, trying the same API key and secret again in {} (new ones at once)",
                      time::formatDuration(delay));
        else
            ORVEK_LOG("Back end unreachable, signing in again in {} (attempt {})", time::formatDuration(delay),
                      attempt);
        runState(run, [&](AgentState& s) { s.ChannelRetryAt = std::chrono::system_clock::now() + delay; });
        {
            // New credentials from the settings cut the wait short.
            std::unique_lock lock(run.linkMu);
            run.linkCv.wait_for(lock, stop, delay, [&] { return run.newCredentials; });
            run.newCredentials = false;
        }
        if (stop.stop_requested())
            return;
        const bool linked = relinkStep(run, true, true);
        noteSignIn(run);
        if (linked)
            break;
        if (stop.stop_requested())
            return;
    }
    const auto away = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - run.offlineSince);
    run.offline = false;
    ORVEK_LOG("✓ Back end reachable again: the station was on air without it for {}", time::formatDuration(away));
    runState(run, [](AgentState& s) { s.Offline = false; });
    Run* r = &run;
    spawn(run, [this, r] { keepLinked(*r); });
    // The run goes on as a start that found the back end there.
    (void)finishStart(run, cfg, true);
}

} // namespace orvek::agent

namespace orvek::agent {

// The wait before attempt: the back-off, or for a refused key or secret the long one (the back
// end may lock the key out).
std::chrono::milliseconds Agent::signInDelay(Run& run, int attempt) const
{
    if (run.auth->SignInRefused())
        return m_options.refusedRetry;
    return backoffDelay(m_options.linkBackoff, m_options.linkBackoffMax, attempt);
}

// The sign-in's outcome in the state: refused is said once, when it begins.
void Agent::noteSignIn(Run& run)
{
    const bool refused = run.auth->SignInRefused();
    bool changed = false;
    runState(run, [&](AgentState& s) {
        changed = s.SignInRefused != refused;
        s.SignInRefused = refused;
    });
    if (changed && refused)
        ORVEK_LOG("{}", kSignInRefused);
}

// The settings changed the active profile's key or secret while the run goes on.
void Agent::credentialsChanged(Run& run)
{
    if (run.offline || run.auth->SignInRefused()) {
        // The keeper that signs in tries them at once.
        {
            std::lock_guard lock(run.linkMu);
            run.newCredentials = true;
        }
        run.linkCv.notify_all();
        return;
    }
    ORVEK_LOG("Signing in with the new API key and secret...");
    const bool signedIn = relink(run, true, false);
    noteSignIn(run);
    if (!signedIn || run.stop.stop_requested())
        return;
    // The live input's password is the secret: the engine takes the new script.
    auto sc = run.auth->GetStreamingConfig();
    if (!sc) {
        if (!run.stop.stop_requested())
            ORVEK_LOG("⚠️  Warning: Failed to fetch streaming config: {}", sc.error());
        return;
    }
    const std::string before = files::readFile(m_engine->GetConfigPath()).value_or("");
    if (!generateScript(run, *sc))
        return;
    const std::string after = files::readFile(m_engine->GetConfigPath()).value_or("");
    if (m_engine->IsRunning() && !liquidsoap::sameScript(before, after)) {
        ORVEK_LOG("The new credentials change the engine's script: restarting the engine");
        reloadEngine(run);
    }
}

} // namespace orvek::agent
