// What an agent's run may be tuned with: its waits, back-offs and allowances, and the hooks
// tests hold its threads at.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "media/media_sync.h"
#include "schedule/schedule_sync.h"
#include "ws/channel_client.h"

namespace orvek::agent {

struct AgentOptions {
    std::chrono::milliseconds startWait = std::chrono::seconds(2);  // each of Start's two waits
    std::chrono::milliseconds cleanupWait = std::chrono::milliseconds(500);
    std::chrono::milliseconds retryDelay = std::chrono::milliseconds(500); // times the attempt number
    std::chrono::milliseconds heartbeatUnit = std::chrono::seconds(1);     // what HeartbeatInterval counts
    // Engine supervision: the first restart after an unexpected end (or a failed start) waits
    // restartBackoff, each further one twice as long up to restartBackoffMax; an engine that
    // stayed up engineStableAfter starts the count again.
    std::chrono::milliseconds restartBackoff = std::chrono::seconds(1);
    std::chrono::milliseconds restartBackoffMax = std::chrono::seconds(30);
    std::chrono::milliseconds engineStableAfter = std::chrono::minutes(5);
    // The channel keeper: the same doubling for rebuilding the channel and signing in again.
    std::chrono::milliseconds linkBackoff = std::chrono::seconds(1);
    std::chrono::milliseconds linkBackoffMax = std::chrono::seconds(10);
    // The engine's reports: how often the watcher looks, how long the engine may say nothing
    // once it has spoken (then it is ended and restarted), how long a new engine may take to say
    // anything at all, and how long its stream stays connected before its script is kept for a
    // start without the back end.
    std::chrono::milliseconds watchTick = std::chrono::seconds(1);
    std::chrono::milliseconds notRespondingAfter = std::chrono::seconds(5);
    std::chrono::milliseconds engineStartGrace = std::chrono::seconds(60);
    std::chrono::milliseconds keepScriptAfter = std::chrono::seconds(30);
    // A sign-in the back end refused (401, 403) is tried again with the same credentials this
    // often at most; new credentials are tried at once.
    std::chrono::milliseconds refusedRetry = std::chrono::minutes(10);
    // Called at each turn of the engine watcher, the loop that proves the agent is not hung
    // (tests hold it there).
    std::function<void()> onTurn;
    // How long one step of the engine supervisor (beyond its back-off) or of the channel keeper
    // (beyond its dial's handshake time-out, twice) may take before the agent counts as hung.
    std::chrono::milliseconds stepAllowance = std::chrono::seconds(30);
    // Called in each restart step of the engine supervisor, before it takes the fence (tests
    // hold it there).
    std::function<void()> onSupervise;
    // The engine watcher's clock; default the steady clock (tests stand a fake in).
    std::function<std::chrono::steady_clock::time_point()> watchClock;
    // Who holds the harbor port: the lsof program and how long it may take.
    std::string lsof = "lsof";
    std::chrono::milliseconds lookupTimeout = std::chrono::seconds(5);
    ws::Client::Options channel;
    media::SyncService::Options media;
    schedule::ScheduleOptions schedule;
};

} // namespace orvek::agent
