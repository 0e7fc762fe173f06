/*
 * Mirrors a station's track list from the back end into its local media folder and keeps it
 * current on a timer. Start runs one pass, then leaves a thread to ask for more; Sync and that
 * thread both go through syncLocked, which lets one pass run at a time and shares its result among
 * waiters. A pass fetches the list, compares files with the verification record or their
 * checksums, downloads what is due, then deletes files the list does not name. m_stop ends just
 * the timer, while closing m_calls cancels work in flight and turns later calls away.
 */
#include "media/sync.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>

#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/http_client.h"
#include "common/json_util.h"
#include "common/logger.h"
#include "common/periodic.h"
#include "common/stop_wait.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "media/backend.h"
#include "media/checksum.h"
#include "media/dir_listing.h"
#include "media/verified.h"

namespace orvek::media {
namespace {

using files::checkPlainName;
using text::quote;

// The station ID names a folder of its own; "..", "" or "a/b" would point the clean-up at
// some other folder's files.
Status checkStationID(const std::string& stationID)
{
    if (checkPlainName(stationID))
        return {};
    return fail("invalid station ID {}: must be a plain folder name", quote(stationID));
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

} // namespace

SyncService::SyncService(std::string apiEndpoint, std::string token, std::string stationID)
    : SyncService(std::move(apiEndpoint), std::move(token), std::move(stationID), Options{})
{
}

SyncService::SyncService(std::string apiEndpoint, std::string token, std::string stationID, Options options)
    : SyncService(std::move(apiEndpoint), fixedToken(std::move(token)), std::move(stationID), std::move(options))
{
}

SyncService::SyncService(std::string apiEndpoint, std::shared_ptr<TokenSource> tokens, std::string stationID,
                         Options options)
    : m_apiEndpoint(std::move(apiEndpoint)),
      m_tokens(std::move(tokens)),
      m_stationID(std::move(stationID)),
      m_mediaDir(stationDataDir("media", m_stationID)),
      m_options(options)
{
}

// The order matters: m_stop keeps the timer from beginning another pass, closing m_calls cancels
// the pass in flight and waits for callers, and then the loop thread can be joined without sitting
// through a long download.
SyncService::~SyncService()
{
    m_stop.request_stop();
    m_calls.close();
    if (m_loop.joinable())
        m_loop.join();
}

bool SyncService::IsRunning() const
{
    auto call = m_calls.enter();
    if (!call)
        return false;
    std::shared_lock lock(m_mu);
    return m_running;
}

Status SyncService::Start()
{
    auto call = m_calls.enter();
    if (!call)
        return fail("sync service shutting down");
    {
        std::unique_lock lock(m_mu);
        if (m_running)
            return fail("sync service already running");
        m_running = true;
    }
    if (auto r = checkStationID(m_stationID); !r)
        return wrap("failed to create media directory", r.error());
    if (auto r = files::makeDirs(m_mediaDir, 0755); !r)
        return wrap("failed to create media directory", r.error());
    ORVEK_LOG("Media directory: {}", m_mediaDir);

    // The first pass runs on the caller's thread, with m_mu released so that Stop and IsRunning
    // work meanwhile. Its failure is logged and the loop still begins, since a later pass may
    // succeed. A Stop during this pass is not lost: the loop then starts with a token already
    // stopped.
    if (auto r = Sync(); !r)
        ORVEK_LOG("Warning: Initial sync failed: {}", r.error());

    m_loop = std::jthread([this] { syncLoop(m_stop.get_token()); });
    ORVEK_LOG("✓ Media sync service started");
    return {};
}

// Ends the timer alone: a pass already under way runs on, because m_calls stays open.
void SyncService::Stop()
{
    auto call = m_calls.enter();
    if (!call)
        return;
    std::unique_lock lock(m_mu);
    if (!m_running)
        return;
    m_running = false;
    m_stop.request_stop();
    ORVEK_LOG("✓ Media sync service stopped");
}

// Stop has to come first, as it enters m_calls itself and would be turned away once that is
// closed. The loop thread is not joined here; the destructor does it.
void SyncService::Close()
{
    Stop();
    m_stop.request_stop(); // also when it was never started: no loop may begin
    m_calls.close();
}

void SyncService::syncLoop(std::stop_token stop)
{
    runEvery(stop, m_options.syncInterval, [this] {
        if (auto r = syncLocked(true); !r)
            ORVEK_LOG("Media sync failed: {}", r.error());
    });
}

Status SyncService::Sync() { return syncLocked(false); }

// Requests take numbered tickets, and a pass serves the tickets issued before it began. Say ticket
// 1 is running when 2 and 3 arrive: both wait, one of them then runs a pass with serves = 3, and
// the other wakes to m_served = 3 and returns m_lastResult without a pass of its own.
Status SyncService::syncLocked(bool periodic)
{
    auto call = m_calls.enter();
    if (!call)
        return fail("sync cancelled");
    // A callback that asks for a sync from inside syncPass would wait for that same pass and never
    // return, so it is refused.
    if (m_passThread.load() == std::this_thread::get_id())
        return fail("sync already in progress on this thread");
    std::unique_lock lock(m_passMutex);
    const uint64_t ticket = ++m_requested;
    // Kept until a pass takes it, so a timer's request folded into a pass run by another caller
    // still makes that pass a periodic one.
    m_fullCheckWanted = m_fullCheckWanted || periodic;
    // Served by a pass that begins after this request: the running one is too early.
    m_passDone.wait(lock, m_calls.token(), [&] { return !m_passRunning || m_served >= ticket; });
    if (m_calls.token().stop_requested()) // destruction began while this call waited
        return fail("sync cancelled");
    if (m_served >= ticket)
        return m_lastResult;
    m_passRunning = true;
    const uint64_t serves = m_requested;
    const bool full = std::exchange(m_fullCheckWanted, false);
    lock.unlock();
    if (m_onPassBegins)
        m_onPassBegins();

    m_passThread = std::this_thread::get_id();
    const auto began = std::chrono::steady_clock::now();
    std::optional<PassReport> report;
    auto result = syncPass(full, report);
    // The report exists once the files have been compared or the list came back empty; a pass that
    // failed earlier ends without this call.
    if (report && m_onPassEnds) {
        report->took = std::chrono::steady_clock::now() - began;
        m_onPassEnds(*report);
    }
    m_passThread = std::thread::id();

    lock.lock();
    m_passRunning = false;
    m_served = serves;
    m_lastResult = result;
    lock.unlock();
    m_passDone.notify_all();
    return result;
}

Status SyncService::syncPass(bool periodic, std::optional<PassReport>& report)
{
    // A timer's pass that finds nothing to do says one line; a pass that was asked for, or that
    // has work, tells it from the start.
    auto say = [&, told = false](const std::string& line) mutable {
        if (periodic && !told)
            ORVEK_LOG("Syncing media library...");
        told = true;
        ORVEK_LOG("{}", line);
    };
    if (!periodic)
        ORVEK_LOG("Syncing media library...");
    if (auto r = checkStationID(m_stationID); !r)
        return r;

    auto tracks = fetchTrackList();
    if (!tracks)
        return wrap("failed to fetch track list", tracks.error());
    // An empty list ends the pass before cleanup, so the local files and the saved record stay as
    // they are.
    if (tracks->empty()) {
        ORVEK_LOG("No tracks found on server");
        report = PassReport{};
        return {};
    }
    if (!periodic)
        ORVEK_LOG("Found {} tracks on server", tracks->size());

    // A file whose identity and expected checksum match the record is current without being
    // read; anything else is hashed. The periodic full check hashes every file.
    auto record = VerificationRecord::load(verificationRecordPath(m_stationID), m_stationID);
    // A last check in the future (written while the clock was ahead) is due now, not then.
    const auto now = VerificationRecord::Clock::now();
    // Only a timer's pass can be full. With an interval of 24 hours, a last check 25 hours old is
    // due and one 3 hours old is not.
    const bool full = periodic && (now - record.lastFullCheck() >= m_options.fullCheckInterval || record.lastFullCheck() > now);
    auto hashMatches = [&](const std::string& path, const Track& track) {
        if (m_options.onFileHashed)
            m_options.onFileHashed();
        return fileMatchesChecksum(path, track.Checksum, m_calls.token(), m_options.onHashRead);
    };
    std::vector<const Track*> due;
    for (const Track& track : *tracks) {
        if (m_calls.token().stop_requested())
            return fail("sync cancelled");
        if (!checkPlainName(track.Filename)) {
            due.push_back(&track); // fails in downloadTrack, counted with the pass's failures
            continue;
        }
        std::string path = files::joinPath({m_mediaDir, track.Filename});
        auto identity = identityOf(path);
        // Without an identity there is nothing to look up in the record, so the file is judged by
        // its hash, except that a missing one is due straight away.
        if (!identity) {
            struct stat st {};
            if ((::stat(path.c_str(), &st) != 0 && errno == ENOENT) || !hashMatches(path, track))
                due.push_back(&track);
            record.erase(track.Filename);
            continue;
        }
        if (!full && record.isCurrent(track.Filename, *identity, track.Checksum))
            continue;
        // A file that matched but changed during the read is neither recorded nor due: it loses
        // its entry, and the next pass hashes it afresh.
        const bool matches = hashMatches(path, track);
        // Recorded only when the file did not change while it was read.
        if (matches && identityOf(path) == identity)
            record.set(track.Filename, *identity, track.Checksum);
        else
            record.erase(track.Filename);
        if (!matches)
            due.push_back(&track);
    }

    report = PassReport{.tracks = static_cast<int>(tracks->size()), .missing = static_cast<int>(due.size())};

    // Runs when a pass gets to its end. A cancelled one returns without saving, so the record on
    // disk keeps its earlier entries and a full check that was due remains so.
    auto cleanup = [&] {
        if (auto r = cleanupOrphanedFiles(*tracks); !r)
            ORVEK_LOG("Warning: Failed to cleanup orphaned files: {}", r.error());
        std::set<std::string> names;
        for (const Track& track : *tracks)
            names.insert(track.Filename);
        record.keepOnly(names);
        if (full)
            record.setLastFullCheck(VerificationRecord::Clock::now());
        if (auto r = record.save(); !r)
            ORVEK_LOG("Warning: Failed to save media verification record: {}", r.error());
    };

    if (due.empty()) {
        if (periodic)
            ORVEK_LOG("✓ All {} tracks up to date", tracks->size());
        else
            ORVEK_LOG("✓ All tracks up to date");
        cleanup();
        return {};
    }

    const int n = static_cast<int>(due.size());
    say(fmt::format("Found {} tracks on server", tracks->size()));
    ORVEK_LOG("Downloading {} tracks...", n);
    bool firstReady = false;
    for (int i = 1; i <= n; ++i) {
        if (m_calls.token().stop_requested())
            return fail("sync cancelled");
        const Track& track = *due[static_cast<size_t>(i - 1)];
        ORVEK_LOG("  [{}/{}] {}", i, n, text::outside(track.Filename));
        if (m_onProgress)
            m_onProgress(i, n);
        // Unsafe names never reach joinPath, which would resolve "../x" outside the folder.
        std::string path = checkPlainName(track.Filename) ? files::joinPath({m_mediaDir, track.Filename})
                                                          : std::string();
        // One track's failure neither ends the pass nor turns its result into an error: with 10
        // due and 2 failing, report->missing goes from 10 to 2. Erasing the entry makes the next
        // pass hash whatever file is still there.
        if (auto r = downloadTrack(track, path); !r) {
            ORVEK_LOG("    ✗ Failed: {}", r.error());
            if (!path.empty())
                record.erase(track.Filename);
            continue;
        }
        ORVEK_LOG("    ✓ Downloaded");
        --report->missing;
        if (auto identity = identityOf(path))
            record.set(track.Filename, *identity, track.Checksum);
        // Fires at most once per pass, and not at all when no track was due.
        if (!firstReady) {
            firstReady = true;
            if (m_onFirstTrackReady) {
                ORVEK_LOG("✓ First track ready, streaming can start");
                m_onFirstTrackReady();
            }
        }
    }
    ORVEK_LOG("✓ Downloaded {} tracks", n);
    cleanup();
    return {};
}

Result<std::vector<Track>> SyncService::fetchTrackList() const
{
    auto body = http::getAuthorized({.url = fmt::format("{}/api/tracks/{}", m_apiEndpoint, m_stationID),
                                     .tokens = m_tokens.get(),
                                     .timeout = m_options.listTimeout,
                                     .cancel = m_calls.token()},
                                    kBackendFailures);
    if (!body)
        return std::unexpected(body.error());
    return decodeTrackList(*body);
}

// Two requests: the back end is asked for an address, then the file is fetched from there by a
// client that is not given m_tokens. Whatever fails, a file already at localPath stays as it was,
// because only the final rename touches it. localPath may be empty for an unsafe name, which is
// refused first.
Status SyncService::downloadTrack(const Track& track, const std::string& localPath) const
{
    if (auto r = checkPlainName(track.Filename); !r)
        return r;

    // Ask the back end where the file is.
    std::string url;
    {
        auto reply = http::getAuthorized(
            {.url = fmt::format("{}/api/tracks/{}/{}/download", m_apiEndpoint, m_stationID, track.ID),
             .tokens = m_tokens.get(),
             .timeout = m_options.downloadApiTimeout,
             .cancel = m_calls.token()},
            kBackendFailures);
        if (!reply)
            return std::unexpected(reply.error());
        auto doc = json::parseObject(*reply, "download reply");
        if (!doc)
            return std::unexpected(doc.error());
        auto data = [&](const json::Json& d) { return json::readFields(d, {{"url", &url}}); };
        if (auto r = json::readFields(*doc, {{"data", data}}); !r)
            return r;
    }
    // The address comes from the network: only http and https, never file:// and the like.
    if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://")) {
        return fail("download address {} is not an http or https address", quote(text::redactUrl(url)));
    }

    // Stream the body into <name>.tmp, hashed as it is written; only a verified file replaces
    // the old one.
    const std::string tmpPath = localPath + ".tmp";
    std::unique_ptr<HashedTempFile> tmp;
    std::optional<Error> fileError;
    auto openTmp = [&]() -> bool {
        auto created = HashedTempFile::create(tmpPath);
        if (!created) {
            fileError = created.error();
            return false;
        }
        tmp = std::move(*created);
        return true;
    };

    // No total time-out here (a large file on a slow line may take long), but a transfer that
    // stops moving is given up after fileStallTimeout: a dead connection would otherwise hold
    // the pass, and every pass waiting behind it, for good.
    using Clock = std::chrono::steady_clock;
    // Gathers both reasons to abort, destruction and a stall, into the one token the client gets.
    // What the watchdog refers to is declared ahead of it, so it outlives that thread on every way
    // out.
    std::stop_source cancel;
    std::stop_callback onDestroy(m_calls.token(), [&] { cancel.request_stop(); });
    std::atomic<Clock::rep> lastProgress{Clock::now().time_since_epoch().count()};
    std::atomic<bool> stalled{false};
    std::jthread watchdog;
    if (m_options.fileStallTimeout > std::chrono::milliseconds::zero()) {
        const auto limit = m_options.fileStallTimeout;
        // Checks are a quarter of the limit apart, at most one second: a 2 s limit gives 501 ms, a
        // 30 s limit 1 s. The added millisecond keeps the wait above zero for limits under 4 ms.
        const auto every = std::min<std::chrono::milliseconds>(limit / 4 + std::chrono::milliseconds(1),
                                                               std::chrono::seconds(1));
        watchdog = std::jthread([&, limit, every](std::stop_token stop) {
            while (waitFor(stop, every)) {
                auto idle = Clock::now() - Clock::time_point(Clock::duration(lastProgress.load()));
                if (idle >= limit) {
                    stalled = true;
                    cancel.request_stop();
                    return;
                }
            }
        });
    }

    http::BodySink sink = [&](long status, std::string_view chunk) {
        lastProgress = Clock::now().time_since_epoch().count();
        // The body of another status, such as an error page, never reaches the temp file; the
        // status itself is judged after the transfer.
        if (status != 200)
            return false;
        if (!tmp && !openTmp())
            return false;
        if (auto r = tmp->append(chunk); !r) {
            fileError = r.error();
            return false;
        }
        if (m_onReceived)
            m_onReceived(chunk.size());
        return true;
    };

    http::Client fileClient(m_options.fileTimeout);
    fileClient.setStopToken(cancel.get_token());
    http::Request request;
    request.url = url;
    auto reply = fileClient.send(request, sink);
    if (watchdog.joinable()) {
        watchdog.request_stop();
        watchdog.join();
    }
    // Read after the watchdog has been joined, so the flag is final. A transfer that completed
    // just as the limit ran out keeps its good reply; only a failed one has its error replaced by
    // the stall.
    if (stalled && !reply)
        reply = std::unexpected(http::requestError(
            "GET", url, fmt::format("no data received for {}", time::formatDuration(m_options.fileStallTimeout))));

    // Every way out below closes the file; all but success delete it.
    if (fileError && !tmp)
        return std::unexpected(*fileError); // the open failed: nothing was created
    if (fileError || !reply || reply->status != 200) {
        if (tmp)
            tmp->discard();
        if (fileError)
            return std::unexpected(*fileError);
        if (!reply)
            return std::unexpected(reply.error());
        return fail("download returned status {}", reply->status);
    }
    if (!tmp && !openTmp()) // an empty body still makes a file
        return std::unexpected(*fileError);

    auto digest = tmp->finish();
    if (!digest) {
        tmp->discard();
        return std::unexpected(digest.error());
    }
    if (*digest != track.Checksum) {
        tmp->discard();
        return fail("checksum verification failed");
    }
    // The temp file sits in the same folder, so the rename replaces the old file in one step and a
    // reader sees either version whole. errno is saved before discard, which could overwrite it.
    if (::rename(tmpPath.c_str(), localPath.c_str()) != 0) {
        int err = errno;
        tmp->discard();
        return std::unexpected(files::systemError("rename", tmpPath + " " + localPath, err));
    }
    tmp->keep();
    return {};
}

bool SyncService::verifyChecksum(const std::string& path, const std::string& expectedChecksum)
{
    return fileMatchesChecksum(path, expectedChecksum);
}

// The set holds views into tracks, which must outlive it. Files ending in .tmp are passed over, as
// one may be a download's unfinished body. A file that cannot be removed is logged and does not
// fail the clean-up.
Status SyncService::cleanupOrphanedFiles(const std::vector<Track>& tracks) const
{
    std::unordered_set<std::string_view> named;
    for (const Track& t : tracks)
        named.insert(t.Filename);

    auto entries = listDirectory(m_mediaDir);
    if (!entries)
        return std::unexpected(entries.error());
    int removed = 0;
    for (const DirEntry& entry : *entries) {
        if (entry.isDir || extension(entry.name) == ".tmp" || named.contains(entry.name))
            continue;
        std::string path = files::joinPath({m_mediaDir, entry.name});
        if (::unlink(path.c_str()) != 0) {
            ORVEK_LOG("Failed to remove orphaned file {}: {}", entry.name,
                      files::systemError("remove", path, errno));
            continue;
        }
        ORVEK_LOG("Removed orphaned file: {}", entry.name);
        ++removed;
    }
    if (removed > 0)
        ORVEK_LOG("Cleaned up {} orphaned files", removed);
    return {};
}

Result<std::vector<std::string>> SyncService::GetLocalTracks() const
{
    auto call = m_calls.enter();
    if (!call)
        return fail("sync service shutting down");
    auto entries = listDirectory(m_mediaDir);
    if (!entries)
        return std::unexpected(entries.error());
    std::vector<std::string> paths;
    for (const DirEntry& entry : *entries)
        if (!entry.isDir && extension(entry.name) != ".tmp")
            paths.push_back(files::joinPath({m_mediaDir, entry.name}));
    return paths;
}

} // namespace orvek::media
