/*
 * Computes SHA-256 digests, either of a whole file to compare with an expected one or of a
 * temporary file while it is written. For the latter, append() writes and announces the new length
 * in m_written, and a second thread reads the bytes back and hashes them in file order. m_mutex
 * guards m_written and m_done. The digest and m_hashError belong to that thread until
 * stopHashing() has joined it, so finish(), leave() and discard() call that before anything else.
 */
#include "media/checksum.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"

namespace orvek::media {
namespace {

constexpr size_t kHashBufferSize = 1u << 20;

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Gives null when the context cannot be made or started, which callers have to test.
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
    if (!ctx || EVP_DigestFinal_ex(ctx, digest, &size) != 1)
        return std::nullopt;
    return text::hexDigest(digest, size);
}

} // namespace

// False can also mean that the file could not be read or that a stop was requested, so it does not
// prove the content wrong. The digests are compared as text, so letter case counts.
bool fileMatchesChecksum(const std::string& path, const std::string& expectedChecksum, std::stop_token stop,
                         const std::function<void()>& onRead)
{
    // O_NONBLOCK: a FIFO left under a track's name must not stall the pass (no effect on files).
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    DigestContext sha = newSha256();
    std::unique_ptr<char[]> buffer(new char[kHashBufferSize]);
    bool ok = static_cast<bool>(sha);
    while (ok) {
        if (stop.stop_requested()) {
            ok = false;
            break;
        }
        ssize_t n = ::read(fd.get(), buffer.get(), kHashBufferSize);
        // Called after every read, including the last one that finds the end.
        if (onRead)
            onRead();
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
    fd.reset();
    if (!ok)
        return false;
    auto digest = finishSha256(sha.get());
    return digest && *digest == expectedChecksum;
}

struct HashedTempFile::Digest {
    DigestContext ctx = newSha256();
};

Result<std::unique_ptr<HashedTempFile>> HashedTempFile::create(const std::string& path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd)
        return std::unexpected(files::systemError("open", path, errno));
    return std::unique_ptr<HashedTempFile>(new HashedTempFile(std::move(fd), path));
}

// Keeps the first keep bytes and continues after them. keep must not exceed the file's length,
// because ftruncate would fill the gap with zero bytes and these would be hashed too.
Result<std::unique_ptr<HashedTempFile>> HashedTempFile::resume(const std::string& path, uint64_t keep)
{
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd)
        return std::unexpected(files::systemError("open", path, errno));
    if (::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0 || ::lseek(fd.get(), 0, SEEK_END) < 0)
        return std::unexpected(files::systemError("truncate", path, errno));
    return std::unique_ptr<HashedTempFile>(new HashedTempFile(std::move(fd), path, keep));
}

// Closes the file but lets it stay on disk: with m_fd empty and m_deleted set, discard() does not
// unlink it. The size returned can be given to resume() as keep.
uint64_t HashedTempFile::leave()
{
    stopHashing();
    m_fd.reset();
    m_deleted = true;
    return m_size;
}

HashedTempFile::HashedTempFile(FileDescriptor fd, std::string path, uint64_t kept)
    : m_fd(std::move(fd)), m_path(std::move(path)), m_sha(std::make_unique<Digest>())
{
    // What is kept is hashed first, read back like any write.
    m_written = kept;
    m_size = kept;
    // Started last, because the thread reads m_written at once and the values above are set
    // without the lock.
    m_thread = std::thread([this] { hashLoop(); });
}

HashedTempFile::~HashedTempFile() { discard(); }

Status HashedTempFile::append(std::string_view data)
{
    // Written before it is announced, so the hasher is not sent past the end of the file.
    if (auto r = files::writeAll(m_fd.get(), data, m_path); !r)
        return r;
    m_size += data.size();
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

Result<std::string> HashedTempFile::finish()
{
    stopHashing();
    std::optional<Error> failure = m_hashError;
    // The close comes first in the test so that it happens even after a hashing error, which is
    // then the one reported.
    if (!m_fd.close() && !failure)
        failure = files::systemError("close", m_path, errno);
    if (failure)
        return std::unexpected(*failure);
    auto digest = finishSha256(m_sha->ctx.get());
    if (!digest)
        return fail("sha256: cannot finish digest");
    return *digest;
}

void HashedTempFile::discard()
{
    stopHashing();
    if (m_fd || !m_deleted)
        ::unlink(m_path.c_str());
    m_fd.reset();
    m_deleted = true;
}

void HashedTempFile::stopHashing()
{
    // Makes repeated calls harmless, as when the destructor runs after finish().
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        // Announces the remainder below one megabyte together with the end, so the hasher's last
        // round covers it.
        m_written += m_unannounced;
        m_done = true;
    }
    m_unannounced = 0;
    m_more.notify_one();
    m_thread.join();
}

void HashedTempFile::hashLoop()
{
    std::unique_ptr<char[]> buffer(new char[kHashBufferSize]);
    uint64_t offset = 0;
    for (;;) {
        uint64_t target;
        bool done;
        {
            std::unique_lock lock(m_mutex);
            m_more.wait(lock, [&] { return m_done || m_written > offset; });
            // Both are copied under one lock, so a set done means that target is the final length.
            target = m_written;
            done = m_done;
        }
        while (offset < target) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(kHashBufferSize, target - offset));
            // pread uses its own offset and leaves the file position alone, which append() needs
            // for its writes.
            ssize_t n = ::pread(m_fd.get(), buffer.get(), want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // Finding the end before target means that the file is shorter than announced,
                // which is reported as EIO.
                m_hashError = files::systemError("read", m_path, n < 0 ? errno : EIO);
                return;
            }
            if (m_sha->ctx) // without a context finish() reports the failure
                EVP_DigestUpdate(m_sha->ctx.get(), buffer.get(), static_cast<size_t>(n));
            offset += static_cast<uint64_t>(n);
        }
        if (done)
            return;
    }
}

} // namespace orvek::media
