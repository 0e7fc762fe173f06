// The agent's private parts shared by its source files: one start's components and signals,
// and the fence.
#pragma once

#include <condition_variable>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "auth/client.h"
#include "media/playlist.h"
#include "schedule/block.h"

namespace orvek::agent {

// Why the engine needs the supervisor: "what (detail)" in the log, "what: detail" as last error.
struct Agent::Trouble {
    std::string what;
    std::string detail;
};

struct RunThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

// One start's components. Declared so that each is destroyed before what its threads and
// callbacks use: the channel last declared goes first.
struct Agent::Run {
    std::string apiEndpoint;
    std::string stationID;
    std::shared_ptr<auth::AuthClient> auth; // the token's owner
    std::shared_ptr<media::PlaylistManager> playlists;
    std::shared_ptr<media::SyncService> sync;
    std::shared_ptr<schedule::ScheduleService> schedule;

    std::stop_source stop;  // raised once by Stop (or a failed start)
    std::once_flag tornDown;
    bool closed = false;    // guarded by Agent::m_fence; set by Stop
    std::atomic<bool> engineStarted = false;
    // The engine script this run generated is not kept yet (kept once the engine is on air with it).
    std::atomic<bool> scriptToKeep = false;

    // On air without the back end: the start found it away and went on from what was kept.
    std::atomic<bool> offline = false;
    std::chrono::steady_clock::time_point offlineSince; // written before the keeper thread starts
    std::string keptScript;                             // the script it went on air with

    // The supervisor's inbox.
    std::mutex troubleMu;
    std::condition_variable_any troubleCv;
    std::optional<Trouble> trouble; // guarded by troubleMu
    bool engineBack = false;        // a reload brought the engine back; guarded by troubleMu

    // The channel keeper's wake-up: the channel changed or the token was refused.
    std::mutex linkMu;
    std::condition_variable_any linkCv;
    bool linkChanged = false; // guarded by linkMu

    std::mutex threadsMu;
    std::vector<RunThread> threads;    // guarded by threadsMu
    bool threadsClosed = false;        // guarded by threadsMu: Stop has joined them; no new ones

    std::mutex channelMu;
    bool channelClosed = false;   // guarded by channelMu: no channel is installed after Stop
    std::shared_ptr<ws::Client> ws; // guarded by channelMu; the current channel
    std::string channelToken;       // guarded by channelMu; what ws was dialled with

    bool channelTokenIs(const std::string& token)
    {
        std::lock_guard lock(channelMu);
        return channelToken == token;
    }

    std::shared_ptr<ws::Client> channel()
    {
        std::lock_guard lock(channelMu);
        return ws;
    }

    void wakeLink()
    {
        {
            std::lock_guard lock(linkMu);
            linkChanged = true;
        }
        linkCv.notify_all();
    }
};

template <class F>
bool Agent::fenced(Run& run, F&& fn)
{
    std::lock_guard lock(m_fence);
    if (run.closed)
        return false;
    return fn();
}

// "1s", then twice as long per attempt up to max.
inline std::chrono::milliseconds backoffDelay(std::chrono::milliseconds base, std::chrono::milliseconds max,
                                              int attempt)
{
    auto delay = base;
    for (int i = 1; i < attempt && delay < max; ++i)
        delay *= 2;
    return std::min(delay, max);
}

} // namespace orvek::agent
