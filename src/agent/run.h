// The agent's private parts shared by its source files: one start's components, signals and
// threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/backend_link.h"
#include "agent/engine_supervisor.h"
#include "agent/run_host.h"
#include "auth/auth_client.h"
#include "media/playlist.h"
#include "schedule/block.h"

namespace orvek::agent {

// Work that coalesces: a request while the work waits to begin joins it; a request while it
// runs makes it run once more afterwards. One thread of the run serves it. The work says when it
// has begun (a media pass that waited for another one begins only when that one is over).
struct CoalescedWork {
    std::mutex mu;
    std::condition_variable_any cv;
    bool pending = false;  // guarded by mu: asked for, and not yet begun
    uint64_t begins = 0;   // guarded by mu

    void request()
    {
        {
            std::lock_guard lock(mu);
            if (std::exchange(pending, true))
                return;
        }
        cv.notify_all();
    }
    // What the work has begun serves every request made before.
    void begun()
    {
        std::lock_guard lock(mu);
        pending = false;
        ++begins;
    }
    // Runs work for the requests until stop. Work that ends without having begun (it failed
    // first) consumed the requests all the same.
    void serve(std::stop_token stop, const std::function<void()>& work)
    {
        for (;;) {
            uint64_t before = 0;
            {
                std::unique_lock lock(mu);
                if (!cv.wait(lock, stop, [&] { return pending; }))
                    return;
                before = begins;
            }
            work();
            std::lock_guard lock(mu);
            if (begins == before)
                pending = false;
        }
    }
};

struct RunThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};

// One start: its services, its stop signal and threads, its two collaborators, and the host
// they reach the agent through. Declared so that each is destroyed before what its threads and
// callbacks use: the link, with the channel, goes first.
struct Agent::Run final : RunHost {
    Run(Agent& agent, const config::ConnectionProfile& profile);
    // The run's own threads: the supervisor, the watcher and the commanded work.
    void startThreads();

    bool fenced(const std::function<bool()>& fn) override;
    StatusBoard& board() override { return agent.m_status; }
    void noteStatus(const StatusUpdate& update) override;
    void sendLiveEvents() override { link.sendLiveEvents(); }
    void sendStatus() override;
    void spawn(std::function<void()> work) override;
    void count(const std::function<void(Counters&)>& edit) override { agent.count(edit); }
    std::shared_ptr<config::SharedConfig> settings() const override { return agent.config(); }

    Agent& agent;
    const std::string apiEndpoint;
    const std::string stationID;
    std::stop_source stop;  // raised once by Stop (or a failed start)
    std::once_flag tornDown;
    bool closed = false;    // guarded by Agent::m_fence; set by Stop

    std::shared_ptr<auth::AuthClient> auth; // the token's owner
    std::shared_ptr<media::PlaylistManager> playlists;
    std::shared_ptr<media::SyncService> sync;
    std::shared_ptr<schedule::ScheduleService> schedule;

    // The start asked for the engine (its first track, local tracks, a start without the back end).
    std::atomic<bool> engineStarted = false;
    // On air without the back end: the script it went on air with (until the back end is back).
    std::string keptScript;

    // Commanded media passes and schedule fetches (commands, a channel back), each coalesced.
    CoalescedWork mediaSync;
    CoalescedWork scheduleSync;
    // Loudness measuring after a media pass, in the background.
    CoalescedWork loudness;

    EngineSupervisor engine;

    std::mutex threadsMu;
    std::vector<RunThread> threads;    // guarded by threadsMu
    bool threadsClosed = false;        // guarded by threadsMu: Stop has joined them; no new ones

    BackEndLink link;
};

} // namespace orvek::agent
