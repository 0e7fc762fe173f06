// SHA-256 of track files: checking a file on disk, and hashing a download while it is written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/fd.h"

namespace orvek::media {

// Streams the file at path through SHA-256; true only when the lower-case hex digest equals
// expectedChecksum byte for byte. Unreadable files, folders and FIFOs give false, and so does a
// check that stop cut short (it is looked at between reads of 1 MiB, so a large file on a slow
// disk does not hold a Stop up). onRead, when set, runs after each read (tests hold it).
bool fileMatchesChecksum(const std::string& path, const std::string& expectedChecksum, std::stop_token stop = {},
                         const std::function<void()>& onRead = {});

// The temporary file of one download. A hashing thread trails the writes, reading back what
// was written from the page cache, so hashing overlaps the transfer; finish() closes the file
// and returns the SHA-256 of all its bytes. Destroyed unkept, the file is deleted.
class HashedTempFile {
public:
    // Creates (or truncates) the file at path.
    static Result<std::unique_ptr<HashedTempFile>> create(const std::string& path);
    // Goes on with the file at path after its first keep bytes (the rest is cut off); those are
    // hashed too, so finish() still gives the digest of the whole file.
    static Result<std::unique_ptr<HashedTempFile>> resume(const std::string& path, uint64_t keep);
    ~HashedTempFile();
    HashedTempFile(const HashedTempFile&) = delete;
    HashedTempFile& operator=(const HashedTempFile&) = delete;

    Status append(std::string_view data);
    // Waits for the hash of every written byte, then closes the file.
    Result<std::string> finish();
    // Closes (if still open) and deletes the file.
    void discard();
    // Renamed into place: nothing to delete.
    void keep() { m_deleted = true; }
    // Closed and left on disk as it is, to be taken up again; returns its size.
    uint64_t leave();

private:
    struct Digest;
    HashedTempFile(FileDescriptor fd, std::string path, uint64_t kept = 0);
    void stopHashing();
    void hashLoop();

    FileDescriptor m_fd;
    std::string m_path;
    bool m_deleted = false;
    std::unique_ptr<Digest> m_sha;
    std::mutex m_mutex;
    std::condition_variable m_more;
    uint64_t m_written = 0;     // bytes the hasher may read; guarded by m_mutex
    uint64_t m_unannounced = 0; // written but not yet passed on; writer thread only
    uint64_t m_size = 0;        // the file's bytes; writer thread only
    bool m_done = false;        // guarded by m_mutex
    std::optional<Error> m_hashError;
    std::thread m_thread;
};

} // namespace orvek::media
