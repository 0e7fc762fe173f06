// The run's link to the back end: the event channel, the credentials it signs in with, the
// keeper that signs in again when the token was refused and rebuilds a channel that went down,
// the heartbeat, the live events owed to the back end, and the way back from a start that went
// on air without it.
//
// Threads: keep(), heartbeat() and comeBack() are the run's; the channel's state changes and a
// refused token wake the keeper from the channel's and the services' threads; noteMode holds
// the host's fence and never blocks on the channel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "agent/options.h"
#include "agent/progress.h"
#include "agent/run_host.h"
#include "auth/auth_client.h"
#include "ws/channel_client.h"

namespace orvek::agent {

class BackEndLink {
public:
    struct Hooks {
        std::function<void(ws::Client&)> attach; // the run's handlers, on every new channel
        std::function<void()> caughtUp;          // the channel is back: what it may have missed
    };

    // steps: where a keeper's step's allowance is kept (it outlives the run).
    // auth: made with the profile's credentials.
    BackEndLink(RunHost& host, const AgentOptions& options, const config::ConnectionProfile& profile,
                std::shared_ptr<auth::AuthClient> auth, std::stop_token stop, Progress& steps, Hooks hooks);

    // The current channel (none before the first and on air without the back end).
    std::shared_ptr<ws::Client> channel();
    bool connected();
    // A new channel dialled with token, replacing the current one; none once closed.
    std::shared_ptr<ws::Client> makeChannel(const std::string& token);
    // Stop: no channel is made from now on, and the current one goes down.
    void close();

    // The run's threads: the keeper, the heartbeat every interval, and (on air without the back
    // end) the sign-in on the back-off until it answers; then it starts the keeper and calls back.
    void keep();
    void heartbeat(std::chrono::milliseconds interval);
    void comeBack(const std::function<void()>& back);

    // The start found the back end away: on air without it from now.
    void goOffline();
    bool offline() const { return m_offline; }
    // Wakes the keeper: the channel changed or the token was refused.
    void wake();

    // Settings that changed the key or secret: true when they differ from the ones in use.
    bool takeCredentials(const std::string& apiKey, const std::string& apiSecret);
    // Signs in with them: true when signed in now (the keeper takes them instead while it is
    // signing in anyway).
    bool signInWithNewCredentials();

    // Holds the fence: the mode went from before to mode; a change into or out of live owes the
    // back end its event. sendLiveEvents sends them, outside the fence, in order.
    void noteMode(const std::string& before, const std::string& mode);
    void sendLiveEvents();

private:
    bool relink(bool signIn, bool rebuild);
    bool relinkStep(bool signIn, bool rebuild);
    void noteSignIn();
    std::chrono::milliseconds signInDelay(int attempt) const;
    bool channelTokenIs(const std::string& token);

    RunHost& m_host;
    const AgentOptions& m_options;
    const std::string m_apiEndpoint;
    const std::shared_ptr<auth::AuthClient> m_auth; // the token's owner
    const std::stop_token m_stop;
    Progress& m_steps;
    const Hooks m_hooks;

    std::mutex m_credentialsMu;
    std::string m_apiKey, m_apiSecret; // guarded by m_credentialsMu

    // On air without the back end: the start found it away and went on from what was kept.
    std::atomic<bool> m_offline = false;
    std::chrono::steady_clock::time_point m_offlineSince; // written before comeBack's thread starts

    // The keeper's wake-up.
    std::mutex m_linkMu;
    std::condition_variable_any m_linkCv;
    bool m_linkChanged = false;    // guarded by m_linkMu
    bool m_newCredentials = false; // guarded by m_linkMu: settings changed the key or secret

    // Live events owed to the back end, in the order of the mode changes that made them: queued
    // under the fence, sent outside it by whichever thread finds them (one at a time, in order).
    struct LiveEvent {
        const char* event = nullptr;
        const char* mode = nullptr;
        std::string timestamp;
    };
    std::mutex m_liveEventsMu;
    std::deque<LiveEvent> m_liveEvents; // guarded by m_liveEventsMu
    std::mutex m_liveSendMu;

    // Declared last: a channel goes first, since ending it waits for its handlers.
    std::mutex m_channelMu;
    bool m_channelClosed = false;     // guarded by m_channelMu: no channel is installed after Stop
    std::shared_ptr<ws::Client> m_ws; // guarded by m_channelMu; the current channel
    // The one it replaced, kept until the next replacement: a copy taken under the fence (the
    // status reads whether the channel is up) must never be its last owner, since ending a
    // channel waits for its handlers and a handler may wait for the fence.
    std::shared_ptr<ws::Client> m_retired; // guarded by m_channelMu
    std::string m_channelToken;            // guarded by m_channelMu; what m_ws was dialled with
};

} // namespace orvek::agent
