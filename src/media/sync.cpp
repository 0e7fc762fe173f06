#include "media/sync.h"

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/files.h"
#include "common/http_client.h"
#include "common/json_util.h"
#include "common/logger.h"
#include "common/periodic.h"
#include "common/stop_wait.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "media/backend.h"
#include "media/dir_listing.h"
#include "media/verified.h"

namespace orvek::media {
namespace {

using files::checkPlainName;
using text::hexDigest;
using text::quote;

constexpr size_t kHashBufferSize = 1u << 20;

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

DigestContext newSha256()
{
    DigestContext ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        ctx.reset();
    return ctx;
}

std::optional<std::string> finishSha256(EVP_MD_CTX* ctx)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &size) != 1)
        return std::nullopt;
    return hexDigest(digest, size);
}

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

// The temporary file of one download. A hashing thread trails the writes, reading back
// what was written; finish() closes the file and returns the SHA-256 of all its bytes.
class TempFile {
public:
    TempFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path))
    {
        m_thread = std::thread([this] { hashLoop(); });
    }
    ~TempFile() { discard(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    Status append(std::string_view data)
    {
        if (auto r = files::writeAll(m_fd, data, m_path); !r)
            return r;
        m_unannounced += data.size();
        if (m_unannounced >= kHashBufferSize) { // wake the hasher per megabyte, not per chunk
            {
                std::lock_guard lock(m_mutex);
                m_written += m_unannounced;
            }
            m_unannounced = 0;
            m_more.notify_one();
        }
        return {};
    }

    // Waits for the hash of every written byte, then closes the file.
    Result<std::string> finish()
    {
        stopHashing();
        std::optional<Error> failure = m_hashError;
        if (::close(m_fd) != 0 && !failure)
            failure = files::systemError("close", m_path, errno);
        m_fd = -1;
        if (failure)
            return std::unexpected(*failure);
        auto digest = finishSha256(m_sha.get());
        if (!digest)
            return fail("sha256: cannot finish digest");
        return *digest;
    }

    // Closes (if still open) and deletes the file.
    void discard()
    {
        stopHashing();
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_fd >= 0 || !m_deleted)
            ::unlink(m_path.c_str());
        m_fd = -1;
        m_deleted = true;
    }

    void keep() { m_deleted = true; } // renamed into place: nothing to delete

private:
    void stopHashing()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard lock(m_mutex);
            m_written += m_unannounced;
            m_done = true;
        }
        m_unannounced = 0;
        m_more.notify_one();
        m_thread.join();
    }

    void hashLoop()
    {
        std::unique_ptr<char[]> buffer(new char[kHashBufferSize]);
        uint64_t offset = 0;
        for (;;) {
            uint64_t target;
            bool done;
            {
                std::unique_lock lock(m_mutex);
                m_more.wait(lock, [&] { return m_done || m_written > offset; });
                target = m_written;
                done = m_done;
            }
            while (offset < target) {
                size_t want = static_cast<size_t>(std::min<uint64_t>(kHashBufferSize, target - offset));
                ssize_t n = ::pread(m_fd, buffer.get(), want, static_cast<off_t>(offset));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    m_hashError = files::systemError("read", m_path, n < 0 ? errno : EIO);
                    return;
                }
                EVP_DigestUpdate(m_sha.get(), buffer.get(), static_cast<size_t>(n));
                offset += static_cast<uint64_t>(n);
            }
            if (done)
                return;
        }
    }

    int m_fd;
    std::string m_path;
    bool m_deleted = false;
    DigestContext m_sha = newSha256();
    std::mutex m_mutex;
    std::condition_variable m_more;
    uint64_t m_written = 0;      // bytes the hasher may read; guarded by m_mutex
    uint64_t m_unannounced = 0;  // written but not yet passed on; writer thread only
    bool m_done = false;
    std::optional<Error> m_hashError;
    std::thread m_thread;
};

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
    if (m_passThread.load() == std::this_thread::get_id())
        return fail("sync already in progress on this thread");
    std::lock_guard pass(m_passMutex);
    if (m_calls.token().stop_requested()) // destruction began while this call waited
        return fail("sync cancelled");
    m_passThread = std::this_thread::get_id();
    auto result = syncPass(periodic);
    m_passThread = std::thread::id();
    return result;
}

Status SyncService::syncPass(bool periodic)
{
    ORVEK_LOG("Syncing media library...");
    if (auto r = checkStationID(m_stationID); !r)
        return r;

    auto tracks = fetchTrackList();
    if (!tracks)
        return wrap("failed to fetch track list", tracks.error());
    if (tracks->empty()) {
        ORVEK_LOG("No tracks found on server");
        return {};
    }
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
        return verifyChecksum(path, track.Checksum);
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
        ORVEK_LOG("✓ All tracks up to date");
        cleanup();
        return {};
    }

    const int n = static_cast<int>(due.size());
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
        if (auto r = downloadTrack(track, path); !r) {
            ORVEK_LOG("    ✗ Failed: {}", r.error());
            if (!path.empty())
                record.erase(track.Filename);
            continue;
        }
        ORVEK_LOG("    ✓ Downloaded");
        if (auto identity = identityOf(path))
            record.set(track.Filename, *identity, track.Checksum);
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

Status SyncService::downloadTrack(const Track& track, const std::string& localPath) const
{
    if (auto r = checkPlainName(track.Filename); !r)
        return r;

    // 1-3: ask the back end where the file is.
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
        auto doc = json::parse(*reply);
        if (!doc)
            return std::unexpected(doc.error());
        if (auto r = json::expectObject(*doc, "reply object"); !r)
            return r;
        if (doc->is_object()) {
            if (auto it = doc->find("data"); it != doc->end()) {
                if (auto r = json::expectObject(*it, "field \"data\" of type object"); !r)
                    return r;
                if (auto r = json::read(*it, "url", url); !r)
                    return r;
            }
        }
    }
    // The address comes from the network: only http and https, never file:// and the like.
    if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://")) {
        auto colon = url.find(':');
        return fail("Get {}: unsupported protocol scheme {}", quote(text::redactUrl(url)),
                    quote(colon == std::string::npos ? std::string() : url.substr(0, colon)));
    }

    // 4-7: stream the body into <name>.tmp; a second thread hashes what has been written,
    // reading it back from the page cache, so hashing overlaps the transfer. Only a verified
    // file replaces the old one.
    const std::string tmpPath = localPath + ".tmp";
    std::optional<TempFile> tmp;
    std::optional<Error> fileError;
    auto openTmp = [&]() -> bool {
        int fd = ::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            fileError = files::systemError("open", tmpPath, errno);
            return false;
        }
        tmp.emplace(fd, tmpPath);
        return true;
    };

    // No total time-out here (a large file on a slow line may take long), but a transfer that
    // stops moving is given up after fileStallTimeout: a dead connection would otherwise hold
    // the pass, and every pass waiting behind it, for good.
    using Clock = std::chrono::steady_clock;
    std::stop_source cancel;
    std::stop_callback onDestroy(m_calls.token(), [&] { cancel.request_stop(); });
    std::atomic<Clock::rep> lastProgress{Clock::now().time_since_epoch().count()};
    std::atomic<bool> stalled{false};
    std::jthread watchdog;
    if (m_options.fileStallTimeout > std::chrono::milliseconds::zero()) {
        const auto limit = m_options.fileStallTimeout;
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
        if (status != 200)
            return false;
        if (!tmp && !openTmp())
            return false;
        if (auto r = tmp->append(chunk); !r) {
            fileError = r.error();
            return false;
        }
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
    if (stalled && !reply)
        reply = fail("Get {}: no data received for {}", quote(text::redactUrl(url)),
                     time::formatDuration(m_options.fileStallTimeout));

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
    // O_NONBLOCK: a FIFO left under a track's name must not stall the pass (no effect on files).
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    DigestContext sha = newSha256();
    std::unique_ptr<char[]> buffer(new char[kHashBufferSize]);
    bool ok = static_cast<bool>(sha);
    while (ok) {
        ssize_t n = ::read(fd, buffer.get(), kHashBufferSize);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            ok = EVP_DigestUpdate(sha.get(), buffer.get(), static_cast<size_t>(n)) == 1;
        }
    }
    ::close(fd);
    if (!ok)
        return false;
    auto digest = finishSha256(sha.get());
    return digest && *digest == expectedChecksum;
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
