// One agent per data folder: an advisory lock on a file there, held for the process's life.
// The kernel drops it when the process ends, however it ends, so a crash leaves no stale lock.
#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

#include "common/error.h"
#include "common/fd.h"

namespace orvek::app {

// Why the lock was not taken: another process holds it (holder, when known), or the folder or
// file could not be used (busy false).
struct LockRefused {
    Error error;
    bool busy = false;
    pid_t holder = 0;
};

class InstanceLock {
public:
    // Takes the lock in dir (made when missing); never blocks. A busy lock gives the error
    // "another OrvekStreamer agent is running (pid N)".
    static std::expected<InstanceLock, LockRefused> acquire(const std::string& dir);
    // The PID of the agent holding the lock in dir, 0 when none does. Creates nothing and takes
    // no lock. whileProbing: a test's look into the moment the lock file is open.
    static pid_t holder(const std::string& dir, const std::function<void()>& whileProbing = {});

private:
    // Closing it releases the lock; the file stays for the next holder.
    explicit InstanceLock(FileDescriptor fd) : m_fd(std::move(fd)) {}
    FileDescriptor m_fd;
};

} // namespace orvek::app
