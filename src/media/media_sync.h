// SyncService: keeps the station's media folder in step with the back end's track list.
//
// One pass at a time, and requests coalesce: a Sync() (or a timer tick) that arrives while a
// pass runs waits for it and is then served by the next pass, which serves every request made
// before it began; so however many requests come during a long pass, at most one more pass runs
// after it, and a pass the back end asked for is never lost (its list may be newer than the one
// the running pass fetched). Callbacks run on the
// pass's thread, inside the pass; a callback that calls Sync() on that same thread gets an
// error instead of a deadlock.
// Callers need not own the service: destroying it cuts calls in flight short and waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/active_calls.h"
#include "common/error.h"
#include "common/token_source.h"
#include "media/track.h"

namespace orvek::media {

class RateLimit;

class SyncService {
public:
    // A pass that fetched the track list, at its end.
    struct PassReport {
        int tracks = 0;   // files the list names (an entry naming a file again counts once)
        int missing = 0;  // of those, not here and checked when the pass ended
        std::chrono::steady_clock::duration took{};
    };

    struct Options {
        // The station's media folder; empty: where the default data layout keeps it.
        std::string mediaDir;
        // Where an earlier configuration kept the station's media: what is there is moved over
        // at the first pass instead of being downloaded again. Empty: nowhere.
        std::string earlierMediaDir;
        std::chrono::milliseconds listTimeout = std::chrono::seconds(30);       // track list
        std::chrono::milliseconds downloadApiTimeout = std::chrono::seconds(600); // download address
        std::chrono::milliseconds fileTimeout = std::chrono::milliseconds::zero(); // file body; zero: none
        // A file transfer with no data for this long is given up; zero: never.
        std::chrono::milliseconds fileStallTimeout = std::chrono::minutes(2);
        std::chrono::milliseconds syncInterval = std::chrono::minutes(5);
        // Files fetched at once (1: one after another), and the pass's whole download rate in
        // kilobits a second (0: no cap).
        int downloadParallel = 4;
        uint64_t downloadLimitKbps = 0;
        // A transfer cut short is taken up again after each of these waits within the pass.
        std::vector<std::chrono::milliseconds> retryAfter{std::chrono::seconds(1), std::chrono::seconds(4)};
        // How often a periodic pass hashes every file regardless of the verification record,
        // to catch corruption that leaves a file's identity alone.
        std::chrono::milliseconds fullCheckInterval = std::chrono::hours(24);
        // Called each time a cached file is read to verify it (tests count them), and after
        // each read of such a file (tests hold a hash there).
        std::function<void()> onFileHashed;
        std::function<void()> onHashRead;
        // Called as each request for a pass is taken in, before it waits (tests count them).
        std::function<void()> onRequest;
    };

    // A stopped service; works out the media folder but creates nothing.
    SyncService(std::string apiEndpoint, std::string token, std::string stationID);
    SyncService(std::string apiEndpoint, std::string token, std::string stationID, Options options);
    // The token comes from tokens at each request, and a refused one is reported to it.
    SyncService(std::string apiEndpoint, std::shared_ptr<TokenSource> tokens, std::string stationID, Options options);
    // Cuts passes in flight short and waits for every caller to leave (a call that comes in
    // meanwhile fails at once), then joins the loop.
    ~SyncService();
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    // Runs the first pass on the calling thread, then passes every syncInterval on a thread of its own.
    Status Start();
    // Raises the stop signal and returns; a pass in progress runs to its end.
    void Stop();
    // For an owner that is done with the service: Stop, cut passes in flight short and wait
    // until every call of other threads has left the media folder; later calls fail at once.
    void Close();
    // One pass. Any thread, either state.
    Status Sync();

    Result<std::vector<std::string>> GetLocalTracks() const;
    const std::string& GetMediaDir() const { return m_mediaDir; }
    bool IsRunning() const;

    // Set before Start.
    void SetOnFirstTrackReady(std::function<void()> callback) { m_onFirstTrackReady = std::move(callback); }
    void SetOnProgress(std::function<void(int, int)> callback) { m_onProgress = std::move(callback); }
    // Called as each pass begins (it serves every request made before), on its thread. Set before Start.
    void SetOnPassBegins(std::function<void()> callback) { m_onPassBegins = std::move(callback); }
    // Called as each pass that fetched the list ends, on its thread. Set before Start.
    void SetOnPassEnds(std::function<void(const PassReport&)> callback) { m_onPassEnds = std::move(callback); }
    // Called with each piece of a media file received, on the pass's thread. Set before Start.
    void SetOnReceived(std::function<void(size_t)> callback) { m_onReceived = std::move(callback); }

    // Streams the file at path through SHA-256; true only when the lower-case hex digest equals
    // expectedChecksum byte for byte. Unreadable files give false.
    static bool verifyChecksum(const std::string& path, const std::string& expectedChecksum);

private:
    // periodic: a pass of the service's own loop, which may be the full check.
    // report: filled in once the list has been fetched.
    Status syncPass(bool periodic, std::optional<PassReport>& report);
    Status syncLocked(bool periodic);
    Result<std::vector<Track>> fetchTrackList() const;
    Status downloadTrack(const Track& track, const std::string& localPath, RateLimit* limit) const;
    Status cleanupOrphanedFiles(const std::vector<Track>& tracks) const;
    void syncLoop(std::stop_token stop);

    std::string m_apiEndpoint;
    std::shared_ptr<TokenSource> m_tokens;
    std::string m_stationID;
    std::string m_mediaDir;
    Options m_options;

    mutable std::shared_mutex m_mu; // guards m_running
    bool m_running = false;
    std::stop_source m_stop;        // raised once by Stop()
    ActiveCalls m_calls;            // closed by the destructor; its token cuts transfers short

    std::mutex m_passMutex;                  // guards the pass queue below
    std::condition_variable_any m_passDone;
    bool m_passRunning = false;
    uint64_t m_requested = 0;                // requests so far
    uint64_t m_served = 0;                   // requests that a finished pass began after
    bool m_fullCheckWanted = false;          // a timer tick is among the waiting requests
    Status m_lastResult;                     // of the latest pass, for the requests it served

    std::function<void()> m_onFirstTrackReady;
    std::function<void()> m_onPassBegins;
    std::function<void(const PassReport&)> m_onPassEnds;
    std::function<void(size_t)> m_onReceived;
    std::function<void(int, int)> m_onProgress;

    std::jthread m_loop; // last: joined before the members above go away
};

} // namespace orvek::media
