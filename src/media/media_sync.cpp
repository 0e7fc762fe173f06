#include "media/media_sync.h"

#include <algorithm>
#include <map>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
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
#include "config/data_layout.h"
#include "media/backend.h"
#include "media/checksum.h"
#include "media/dir_listing.h"
#include "media/earlier_cache.h"
#include "media/transfer.h"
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

// The service whose pass this thread runs (the pass's own thread, or one of its transfers'):
// a callback from there that asks for a pass would wait for itself.
thread_local const SyncService* t_passOf = nullptr;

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
      m_mediaDir(options.mediaDir.empty() ? config::DataLayout().stationMedia(m_stationID) : options.mediaDir),
      m_options(options)
{
}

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
    // What an earlier media folder setting kept comes along before anything is downloaded.
    if (auto moved = moveEarlierCache(m_options.earlierMediaDir, m_mediaDir, m_calls.token()); !moved)
        ORVEK_LOG("Warning: Could not move the earlier media cache: {}", moved.error());

    if (auto r = Sync(); !r)
        ORVEK_LOG("Warning: Initial sync failed: {}", r.error());

    m_loop = std::jthread([this] { syncLoop(m_stop.get_token()); });
    ORVEK_LOG("✓ Media sync service started");
    return {};
}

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

Status SyncService::syncLocked(bool periodic)
{
    auto call = m_calls.enter();
    if (!call)
        return fail("sync cancelled");
    if (t_passOf == this)
        return fail("sync already in progress on this thread");
    std::unique_lock lock(m_passMutex);
    const uint64_t ticket = ++m_requested;
    m_fullCheckWanted = m_fullCheckWanted || periodic;
    if (m_options.onRequest)
        m_options.onRequest();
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

    t_passOf = this;
    const auto began = std::chrono::steady_clock::now();
    std::optional<PassReport> report;
    auto result = syncPass(full, report);
    if (report && m_onPassEnds) {
        report->took = std::chrono::steady_clock::now() - began;
        m_onPassEnds(*report);
    }
    t_passOf = nullptr;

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
    const bool full = periodic && (now - record.lastFullCheck() >= m_options.fullCheckInterval || record.lastFullCheck() > now);
    auto hashMatches = [&](const std::string& path, const Track& track) {
        if (m_options.onFileHashed)
            m_options.onFileHashed();
        return fileMatchesChecksum(path, track.Checksum, m_calls.token(), m_options.onHashRead);
    };
    std::vector<const Track*> due;
    // One entry per file: two transfers of one name would share its partial file and spoil
    // each other. The first entry that names a file decides what it holds.
    std::map<std::string_view, const Track*> byName;
    int listed = 0; // files the list names
    for (const Track& track : *tracks) {
        if (m_calls.token().stop_requested())
            return fail("sync cancelled");
        if (!checkPlainName(track.Filename)) {
            ++listed;
            due.push_back(&track); // fails in downloadTrack, counted with the pass's failures
            continue;
        }
        if (auto [it, added] = byName.emplace(track.Filename, &track); !added) {
            if (!periodic && it->second->Checksum != track.Checksum)
                ORVEK_LOG("Warning: {} is listed again with another checksum: the first entry is kept",
                          text::forLog(track.Filename));
            continue;
        }
        ++listed;
        std::string path = files::joinPath({m_mediaDir, track.Filename});
        auto identity = identityOf(path);
        if (!identity) {
            struct stat st {};
            if ((::stat(path.c_str(), &st) != 0 && errno == ENOENT) || !hashMatches(path, track))
                due.push_back(&track);
            record.erase(track.Filename);
            continue;
        }
        if (!full && record.isCurrent(track.Filename, *identity, track.Checksum))
            continue;
        const bool matches = hashMatches(path, track);
        // Recorded only when the file did not change while it was read.
        if (matches && identityOf(path) == identity)
            record.set(track.Filename, *identity, track.Checksum);
        else
            record.erase(track.Filename);
        if (!matches)
            due.push_back(&track);
    }

    report = PassReport{.tracks = listed, .missing = static_cast<int>(due.size())};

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
    // Up to downloadParallel transfers at once, begun in the list's order, sharing one rate.
    RateLimit limit(m_options.downloadLimitKbps * 1000 / 8);
    std::mutex mu; // guards next, record, report, firstReady and the log's order of a track's lines
    int next = 0;
    bool firstReady = false;
    auto worker = [&] {
        for (;;) {
            int i;
            {
                std::lock_guard lock(mu);
                if (next >= n || m_calls.token().stop_requested())
                    return;
                i = ++next;
                ORVEK_LOG("  [{}/{}] {}", i, n, text::forLog(due[static_cast<size_t>(i - 1)]->Filename));
                if (m_onProgress)
                    m_onProgress(i, n);
            }
            const Track& track = *due[static_cast<size_t>(i - 1)];
            // Unsafe names never reach joinPath, which would resolve "../x" outside the folder.
            std::string path = checkPlainName(track.Filename) ? files::joinPath({m_mediaDir, track.Filename})
                                                              : std::string();
            auto r = downloadTrack(track, path, &limit);
            bool first = false;
            {
                std::lock_guard lock(mu);
                if (!r) {
                    ORVEK_LOG("    ✗ Failed: {} ({})", r.error(), text::forLog(track.Filename));
                    if (!path.empty())
                        record.erase(track.Filename);
                    continue;
                }
                ORVEK_LOG("    ✓ Downloaded {}", text::forLog(track.Filename));
                --report->missing;
                if (auto identity = identityOf(path))
                    record.set(track.Filename, *identity, track.Checksum);
                first = !std::exchange(firstReady, true);
            }
            // Outside the lock: the engine may be started from here, while the others go on.
            if (first && m_onFirstTrackReady) {
                ORVEK_LOG("✓ First track ready, streaming can start");
                m_onFirstTrackReady();
            }
        }
    };
    const int workers = std::clamp(m_options.downloadParallel, 1, n);
    {
        std::vector<std::jthread> others;
        for (int w = 1; w < workers; ++w)
            others.emplace_back([&] {
                t_passOf = this;
                worker();
            });
        worker();
    }
    if (next < n) // stopped before every track was begun
        return fail("sync cancelled");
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

Status SyncService::downloadTrack(const Track& track, const std::string& localPath, RateLimit* limit) const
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

    TransferOptions transfer;
    transfer.fileTimeout = m_options.fileTimeout;
    transfer.stallTimeout = m_options.fileStallTimeout;
    transfer.retryAfter = m_options.retryAfter;
    transfer.limit = limit;
    transfer.maxBytes = transferCap(track.FileSize.value);
    transfer.onReceived = m_onReceived;
    return fetchFile(url, localPath, track.Checksum, m_calls.token(), transfer);
}

bool SyncService::verifyChecksum(const std::string& path, const std::string& expectedChecksum)
{
    return fileMatchesChecksum(path, expectedChecksum);
}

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
        if (entry.isDir || named.contains(entry.name))
            continue;
        // A partial download ("<name>.tmp", "<name>.resume.tmp") stays while its track is listed.
        if (extension(entry.name) == ".tmp") {
            std::string_view base(entry.name);
            base.remove_suffix(4);
            if (base.ends_with(".resume"))
                base.remove_suffix(7);
            if (named.contains(base))
                continue;
        }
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
