#include "app/instance_lock.h"

#include <cerrno>
#include <charconv>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/files.h"

namespace orvek::app {
namespace {

constexpr std::string_view kLockFile = "agent.lock";

pid_t readPid(int fd)
{
    char buffer[32] = {};
    ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0)
        return 0;
    pid_t pid = 0;
    std::from_chars(buffer, buffer + n, pid);
    return pid > 0 ? pid : 0;
}

// The whole file, write-locked by its open file description: the kernel checks it without
// anybody taking it (F_OFD_GETLK), and it stays with this descriptor whatever else of the
// process opens and closes the file.
struct flock wholeFile(short type)
{
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

} // namespace

std::expected<InstanceLock, LockRefused> InstanceLock::acquire(const std::string& dir)
{
    auto refused = [](Error error) { return std::unexpected(LockRefused{std::move(error)}); };
    if (auto made = files::makeDirs(dir, 0755); !made)
        return refused(made.error());
    const std::string path = files::joinPath({dir, kLockFile});
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        return refused(files::systemError("open", path, errno));
    // The flock as well: an agent of an earlier build takes only that one.
    struct flock lock = wholeFile(F_WRLCK);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
        int err = errno;
        if (err != EWOULDBLOCK && err != EAGAIN && err != EACCES)
            return refused(files::systemError("lock", path, err));
        // The holder writes its PID right after locking: give it a moment to appear.
        pid_t holder = 0;
        for (int i = 0; i < 20 && (holder = readPid(fd.get())) == 0; ++i)
            ::usleep(10'000);
        return std::unexpected(LockRefused{
            Error(fmt::format("another OrvekStreamer agent is running (pid {})", holder)), true, holder});
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return refused(files::systemError("write", path, errno));
    return InstanceLock(std::move(fd));
}

pid_t InstanceLock::holder(const std::string& dir, const std::function<void()>& whileProbing)
{
    const std::string path = files::joinPath({dir, kLockFile});
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return 0;
    // Only asked, never taken: an agent starting at this moment gets its lock.
    struct flock lock = wholeFile(F_RDLCK);
    pid_t pid = 0;
    if (::fcntl(fd.get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK)
        for (int i = 0; i < 20 && (pid = readPid(fd.get())) == 0; ++i)
            ::usleep(10'000);
    if (whileProbing)
        whileProbing();
    return pid;
}

} // namespace orvek::app
