/*
 * Keeps a run signed in to the back end and its event channel up, and sends heartbeats and live
 * events over that link. A channel's state change goes through wake to the loop in keep, which
 * compares token and channel with what they should be and repairs them in relink after a back-off.
 * A start without the back end runs comeBack first, which hands over to keep once a sign-in and a
 * dial have both succeeded. The waits share one condition variable and watch the run's stop token,
 * so Stop cuts them short.
 */
#include "agent/backend_link.h"

#include <nlohmann/json.hpp>

#include "common/backoff.h"
#include "common/logger.h"
#include "common/stop_wait.h"
#include "common/timefmt.h"

namespace orvek::agent {

// The host, the options and the step record are held by reference and must outlive the link. The
// profile's key and secret are copied as the pair takeCredentials compares against.
BackEndLink::BackEndLink(RunHost& host, const AgentOptions& options, const config::ConnectionProfile& profile,
                         std::shared_ptr<auth::AuthClient> auth, std::stop_token stop, Progress& steps, Hooks hooks)
    : m_host(host), m_options(options), m_apiEndpoint(profile.APIEndpoint), m_auth(std::move(auth)),
      m_stop(std::move(stop)), m_steps(steps), m_hooks(std::move(hooks)), m_apiKey(profile.APIKey),
      m_apiSecret(profile.APISecret)
{
}

std::shared_ptr<ws::Client> BackEndLink::channel()
{
    // The caller gets its own shared_ptr, so the client stays valid for it even if makeChannel
    // replaces the channel meanwhile.
    std::lock_guard lock(m_channelMu);
    return m_ws;
}

bool BackEndLink::connected()
{
    auto channel = this->channel();
    return channel && channel->IsConnected();
}

bool BackEndLink::channelTokenIs(const std::string& token)
{
    std::lock_guard lock(m_channelMu);
    return m_channelToken == token;
}

void BackEndLink::wake()
{
    {
        // Setting the flag under the lock keeps a wake that falls between the keeper's check and
        // its wait from being lost. Several wakes before the keeper looks merge into one turn.
        std::lock_guard lock(m_linkMu);
        m_linkChanged = true;
    }
    m_linkCv.notify_all();
}

std::shared_ptr<ws::Client> BackEndLink::makeChannel(const std::string& token)
{
    auto client = std::make_shared<ws::Client>(m_apiEndpoint, token, m_options.channel);
    // The handlers go on before the client is installed or dialled, so nothing from the new
    // connection arrives ahead of them.
    client->SetOnStateChange([this] { wake(); });
    if (m_hooks.attach)
        m_hooks.attach(*client);
    std::shared_ptr<ws::Client> old, gone;
    {
        std::lock_guard lock(m_channelMu);
        // Checked under the lock close() takes: either this call sees the closing, or close()
        // finds the new client in m_ws and disconnects it.
        if (m_channelClosed)
            return nullptr;
        old = std::exchange(m_ws, client);
        // Each channel passes through two slots before it is let go: with B current and A retired,
        // installing C leaves C current, B retired and A in gone.
        gone = std::exchange(m_retired, old);
        m_channelToken = token;
    }
    // Done after m_channelMu is released, because ending a channel waits for its handlers and a
    // handler may call channel(), which takes that lock.
    if (old)
        old->Disconnect();
    gone.reset(); // here, on a thread that holds no fence
    return client;
}

void BackEndLink::close()
{
    std::shared_ptr<ws::Client> channel;
    {
        std::lock_guard lock(m_channelMu);
        m_channelClosed = true;
        channel = m_ws;
    }
    if (channel)
        channel->Disconnect();
}

void BackEndLink::heartbeat(std::chrono::milliseconds interval)
{
    // The wait comes first, so the first heartbeat goes out one interval after the thread starts.
    while (waitFor(m_stop, interval)) {
        if (auto st = m_auth->SendHeartbeat(); !st) {
            if (m_stop.stop_requested())
                return;
            ORVEK_LOG("Heartbeat failed: {}", st.error());
            m_host.setStatus({.lastError = st.error().message()});
            m_host.setState([&](AgentState& s) { s.HeartbeatError = st.error().message(); });
        } else {
            m_host.count([](Counters& c) { c.LastHeartbeat = std::chrono::system_clock::now(); });
            // Looks before it edits, so an ordinary successful beat makes no state change.
            if (!m_host.board().state().HeartbeatError.empty())
                m_host.setState([](AgentState& s) { s.HeartbeatError.clear(); });
        }
        m_host.sendStatus();
    }
}

void BackEndLink::keep()
{
    for (;;) {
        {
            std::unique_lock lock(m_linkMu);
            // This wait returns false only when a stop is requested with no change pending. If a
            // change is pending too, one more turn runs and ends at the stop check after the
            // back-off or back here.
            if (!m_linkCv.wait(lock, m_stop, [&] { return m_linkChanged; }))
                return;
            // Cleared before the channel is read, so a change that comes after the read sets it
            // again and gets its own turn.
            m_linkChanged = false;
        }
        auto channel = this->channel();
        {
            Progress::Step step(m_steps, m_options.stepAllowance);
            auto state = channel ? channel->GetState() : ws::ChannelState::Down;
            // Down is not published here: the retry loop below reports it as Reconnecting, with
            // the time of its own next attempt.
            if (state == ws::ChannelState::Connected)
                m_host.setState([](AgentState& s) { s.Channel = ChannelPhase::Connected; });
            else if (state == ws::ChannelState::Reconnecting)
                m_host.setState([&](AgentState& s) {
                    s.Channel = ChannelPhase::Reconnecting;
                    s.ChannelRetryAt = std::chrono::system_clock::now() + m_options.channel.reconnectDelay;
                });
            m_host.board().touch(); // connected is read from the channel: tell the listeners it moved
        }

        // Back off and try again until both the token and the channel are good, or Stop.
        for (int attempt = 1;; ++attempt) {
            channel = this->channel();
            // A channel refused with the token we still hold needs a new one; one refused with
            // an older token only needs dialling again.
            const bool signIn =
                m_auth->TokenRefused() || (channel && channel->Refused() && channelTokenIs(m_auth->token()));
            // Connected and Reconnecting are the channel's own business; anything else (down,
            // a new one whose dial failed) is ours to rebuild.
            const auto now = channel ? channel->GetState() : ws::ChannelState::Down;
            const bool rebuild = now != ws::ChannelState::Connected && now != ws::ChannelState::Reconnecting;
            if (!signIn && !rebuild)
                break;
            const auto delay = signInDelay(attempt);
            if (rebuild)
                ORVEK_LOG("Event channel down, reconnecting in {} (attempt {})", time::formatDuration(delay), attempt);
            else
                ORVEK_LOG("Back end refused the token, signing in again in {} (attempt {})",
                          time::formatDuration(delay), attempt);
            {
                Progress::Step step(m_steps, m_options.stepAllowance);
                m_host.setState([&](AgentState& s) {
                    if (rebuild) {
                        s.Channel = ChannelPhase::Reconnecting;
                        s.ChannelRetryAt = std::chrono::system_clock::now() + delay;
                    }
                });
            }
            // A 401 meanwhile means the back end answers again: no need to wait the rest out.
            {
                std::unique_lock lock(m_linkMu);
                // An ordinary channel change does not end this wait, so a channel that keeps
                // failing cannot defeat the back-off. Only a refused token, new credentials or a
                // stop cuts it short.
                m_linkCv.wait_for(lock, m_stop, delay, [&] {
                    return (m_linkChanged && m_auth->TokenRefused()) || m_newCredentials;
                });
                m_linkChanged = false;
                m_newCredentials = false;
            }
            if (m_stop.stop_requested())
                return;
            // The token is asked about again because it may have been refused during the wait,
            // after signIn was worked out.
            const bool linked = relinkStep(signIn || m_auth->TokenRefused(), rebuild);
            noteSignIn();
            if (linked && rebuild) {
                // The loop's increment makes this 1 again. The loop is not left here: the next
                // turn checks token and channel once more and breaks only if both are good.
                attempt = 0; // back: a later outage starts the count again
                // Commands may have been missed while the channel was down.
                m_host.sendStatus();
                if (m_hooks.caughtUp)
                    m_hooks.caughtUp();
            }
        }
    }
}

// One attempt of the keeper: it ends within the sign-in's and the dial's own time-outs, or
// the agent is hung.
bool BackEndLink::relinkStep(bool signIn, bool rebuild)
{
    // The handshake time-out counts twice because relink, after the dial, may wait that long again
    // to be taken into the namespace. With a time-out of 10 s the step may take its allowance plus
    // 20 s.
    Progress::Step step(m_steps, m_options.stepAllowance + 2 * m_options.channel.handshakeTimeout);
    return relink(signIn, rebuild);
}

bool BackEndLink::relink(bool signIn, bool rebuild)
{
    // Signing in comes first because the new channel is dialled with the token it yields. The
    // result is true only when everything asked for succeeded.
    if (signIn) {
        ORVEK_LOG("Signing in again...");
        if (auto st = m_auth->Authenticate(); !st) {
            if (!m_stop.stop_requested())
                ORVEK_LOG("Sign-in failed: {}", st.error());
            return false;
        }
        ORVEK_LOG("✓ Signed in again");
        m_host.count([](Counters& c) { ++c.SignIns; });
    }
    if (!rebuild)
        return true;

    auto client = makeChannel(m_auth->token());
    if (!client)
        return false;
    m_host.setState([](AgentState& s) { s.Channel = ChannelPhase::Connecting; });
    if (auto st = client->Connect(); !st) {
        if (!m_stop.stop_requested())
            ORVEK_LOG("Reconnection failed: {}", st.error());
        return false;
    }
    // Back only once the server has taken us into the namespace (a refused token answers here).
    {
        std::unique_lock lock(m_linkMu);
        // Joining, a refusal or a lost connection ends the wait early. A time-out or a stop ends
        // it as well, so success is judged by Joined() afterwards and not by how the wait ended.
        m_linkCv.wait_for(lock, m_stop, m_options.channel.handshakeTimeout, [&] {
            return client->Joined() || client->Refused() || client->GetState() != ws::ChannelState::Connected;
        });
    }
    if (!client->Joined()) {
        if (!m_stop.stop_requested())
            ORVEK_LOG("Reconnection failed: {}", client->Refused() ? "the back end refused the token"
                                                                   : "no answer to the namespace request");
        return false;
    }
    ORVEK_LOG("✓ Event channel back");
    m_host.count([](Counters& c) { ++c.ChannelRebuilds; });
    m_host.setState([](AgentState& s) { s.Channel = ChannelPhase::Connected; });
    return true;
}

void BackEndLink::goOffline()
{
    // Written before the flag, so a thread that sees m_offline set also sees the time it began.
    m_offlineSince = std::chrono::steady_clock::now();
    m_offline = true;
}

void BackEndLink::comeBack(const std::function<void()>& back)
{
    for (int attempt = 1;; ++attempt) {
        const bool refused = m_auth->SignInRefused();
        const auto delay = signInDelay(attempt);
        if (refused)
            ORVEK_LOG("Sign-in refused, trying the same API key and secret again in {} (new ones at once)",
                      time::formatDuration(delay));
        else
            ORVEK_LOG("Back end unreachable, signing in again in {} (attempt {})", time::formatDuration(delay),
                      attempt);
        m_host.setState([&](AgentState& s) { s.ChannelRetryAt = std::chrono::system_clock::now() + delay; });
        {
            // New credentials from the settings cut the wait short.
            std::unique_lock lock(m_linkMu);
            m_linkCv.wait_for(lock, m_stop, delay, [&] { return m_newCredentials; });
            m_newCredentials = false;
        }
        if (m_stop.stop_requested())
            return;
        // Each round signs in and dials, so one that signed in but failed to join starts over with
        // a fresh sign-in.
        const bool linked = relinkStep(true, true);
        noteSignIn();
        if (linked)
            break;
        if (m_stop.stop_requested())
            return;
    }
    const auto away = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_offlineSince);
    // Must be cleared before back() runs: while it is set, playlist updates use the kept copies
    // instead of asking the back end.
    m_offline = false;
    ORVEK_LOG("✓ Back end reachable again: the station was on air without it for {}", time::formatDuration(away));
    m_host.setState([](AgentState& s) { s.Offline = false; });
    // The keeper starts only now, so it and this loop do not compete over signing in and
    // rebuilding the channel.
    m_host.spawn([this] { keep(); });
    back();
}

// The wait before attempt: the back-off, or for a refused key or secret the long one (the back
// end may lock the key out).
std::chrono::milliseconds BackEndLink::signInDelay(int attempt) const
{
    // After a refusal the attempt number has no effect: each wait is the same refusedRetry.
    if (m_auth->SignInRefused())
        return m_options.refusedRetry;
    return backoffDelay(m_options.linkBackoff, m_options.linkBackoffMax, attempt);
}

// The sign-in's outcome in the state: refused is said once, when it begins.
void BackEndLink::noteSignIn()
{
    const bool refused = m_auth->SignInRefused();
    bool changed = false;
    m_host.setState([&](AgentState& s) {
        // Comparing inside the edit lets the old value be read and replaced in one step. Three
        // refusals in a row log one line, and a later refusal after a successful sign-in logs
        // again.
        changed = s.SignInRefused != refused;
        s.SignInRefused = refused;
    });
    if (changed && refused)
        ORVEK_LOG("{}", kSignInRefused);
}

bool BackEndLink::takeCredentials(const std::string& apiKey, const std::string& apiSecret)
{
    std::lock_guard lock(m_credentialsMu);
    // An unchanged pair returns false, so saving other settings causes no new sign-in. The lock
    // also covers handing the pair to m_auth, so two changes at once cannot leave it with a
    // different pair from the one stored here.
    if (apiKey == m_apiKey && apiSecret == m_apiSecret)
        return false;
    m_apiKey = apiKey;
    m_apiSecret = apiSecret;
    m_auth->SetCredentials(apiKey, apiSecret);
    return true;
}

bool BackEndLink::signInWithNewCredentials()
{
    // In either case a thread of the run is already retrying on a delay, so the flag ends its wait
    // and the sign-in happens there. False means not signed in yet, not that the credentials
    // failed.
    if (m_offline || m_auth->SignInRefused()) {
        // The keeper that signs in tries them at once.
        {
            std::lock_guard lock(m_linkMu);
            m_newCredentials = true;
        }
        m_linkCv.notify_all();
        return false;
    }
    ORVEK_LOG("Signing in with the new API key and secret...");
    // Only the token is renewed. The channel stays up on the one it was dialled with, and
    // m_channelToken still records that, which lets keep tell a refusal of the old token from one
    // of the new.
    const bool signedIn = relink(true, false);
    noteSignIn();
    return signedIn && !m_stop.stop_requested();
}

void BackEndLink::noteMode(const std::string& before, const std::string& mode)
{
    if (mode.empty() || mode == before)
        return;
    // The time is taken when the mode changes, so an event sent later still carries the moment of
    // the change. From "auto" to "live" queues live_started and from "live" to "auto"
    // live_stopped, while from an empty mode to "auto" queues nothing.
    LiveEvent e{nullptr, nullptr, time::formatRfc3339(std::chrono::system_clock::now())};
    if (mode == "live")
        e = {"agent:live_started", "live", std::move(e.timestamp)};
    else if (before == "live" && mode == "auto")
        e = {"agent:live_stopped", "auto", std::move(e.timestamp)};
    else
        return;
    std::lock_guard lock(m_liveEventsMu);
    m_liveEvents.push_back(std::move(e));
}

void BackEndLink::sendLiveEvents()
{
    // Held until the queue is empty, so two threads cannot send events out of order.
    // m_liveEventsMu is held only to take one event, so noteMode, which runs under the fence, does
    // not wait for an Emit.
    std::lock_guard sending(m_liveSendMu);
    for (;;) {
        LiveEvent e;
        {
            std::lock_guard lock(m_liveEventsMu);
            if (m_liveEvents.empty())
                return;
            e = std::move(m_liveEvents.front());
            m_liveEvents.pop_front();
        }
        auto channel = this->channel();
        if (!channel)
            continue; // on air without the back end: there is nobody to tell
        // The 6 skips the "agent:" prefix, so "agent:live_started" is logged as "live_started". An
        // event name queued without that prefix would be cut wrongly.
        if (auto st = channel->Emit(e.event, nlohmann::json{{"timestamp", e.timestamp}, {"mode", e.mode}}); !st)
            ORVEK_LOG("Failed to send {} event: {}", std::string_view(e.event).substr(6), st.error());
    }
}

} // namespace orvek::agent
