/*
 * Starts programs with posix_spawn, connects their standard streams, and signals and collects
 * them. spawn() resolves the program through lookPath(), builds the redirections and environment,
 * and returns a handle on a shared State with the process ID and the parent's pipe ends. wait()
 * and tryWait() first see the end without collecting the process, then reap() collects it under
 * the State's mutex and stores the result. signal() takes the same mutex, so it cannot hit an ID
 * the system has already given to another process. runCombinedOutput() puts these together with a
 * deadline.
 */
#include "common/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/files.h"
#include "common/timefmt.h"

extern char** environ;

namespace orvek {
namespace {

std::string lowerFirst(std::string text)
{
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string errnoText(int err)
{
    return lowerFirst(std::strerror(err));
}

// Sets err only when it returns false. One execute bit for owner, group or others is enough: mode
// 0755 passes, 0644 gives EACCES. It does not test whether the current user is the one allowed.
bool isExecutableFile(const std::string& path, int* err)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *err = errno;
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *err = EISDIR;
        return false;
    }
    if ((st.st_mode & 0111) == 0) {
        *err = EACCES;
        return false;
    }
    return true;
}

// Splits a waitpid status: code is the signal number when signaled is true, else the exit code. A
// process ended by signal 9 gives signaled with code 9; one that returned 3 gives code 3.
ExitStatus decode(int raw)
{
    ExitStatus status;
    if (WIFSIGNALED(raw)) {
        status.signaled = true;
        status.code = WTERMSIG(raw);
        status.coreDumped = WCOREDUMP(raw);
    } else {
        status.code = WEXITSTATUS(raw);
    }
    return status;
}

} // namespace

std::string ExitStatus::text() const
{
    if (!signaled)
        return fmt::format("exit status {}", code);
    const char* name = ::strsignal(code);
    std::string text = "signal: " + (name ? lowerFirst(name) : fmt::format("signal {}", code));
    if (coreDumped)
        text += " (core dumped)";
    return text;
}

Result<std::string> lookPath(std::string_view name)
{
    const char* path = std::getenv("PATH");
    return lookPath(name, path ? path : "");
}

// A name with a slash is checked as it stands and not searched for. Otherwise the folders are
// tried in order and the first executable wins: with "/usr/bin::/bin" that is /usr/bin, the
// working folder, then /bin. An empty path value counts as one empty entry, so the working folder
// is still tried.
Result<std::string> lookPath(std::string_view name, std::string_view pathValue)
{
    std::string file(name);
    int err = 0;
    if (file.find('/') != std::string::npos) {
        if (isExecutableFile(file, &err))
            return file;
        return fail("exec: \"{}\": {}", file, errnoText(err));
    }
    if (!file.empty()) {
        size_t start = 0;
        for (;;) {
            size_t end = pathValue.find(':', start);
            std::string_view dir = pathValue.substr(start, end == std::string_view::npos ? end : end - start);
            // An empty entry is the working folder.
            std::string candidate = dir.empty() ? "./" + file : files::joinPath({dir, file});
            if (isExecutableFile(candidate, &err))
                return candidate;
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
    }
    return fail("exec: \"{}\": executable file not found in $PATH", file);
}

// Shared by the handle and, after release(), the thread that collects the process. The pipe ends
// close when the last owner lets go.
struct ChildProcess::State {
    std::mutex mutex;
    pid_t pid = -1;
    std::optional<ExitStatus> status;  // set once reaped
    std::optional<Error> waitError;
    FileDescriptor stdinFd, stdoutFd, stderrFd;
    bool killOnDestroy = false;

    // Reaps the process under the lock; the caller has seen (without reaping) that it ended.
    void reap()
    {
        // Holding the lock from waitpid to the stored result keeps signal() from using the ID in
        // between. When two threads wait, the second finds the result here and does not call
        // waitpid again.
        std::lock_guard lock(mutex);
        if (status || waitError)
            return;
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &raw, 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0)
            waitError = Error(fmt::format("wait: {}", errnoText(errno)));
        else
            status = decode(raw);
    }

    // To be called after reap(), which has set one of the two; with neither set, waitError would
    // be empty.
    Result<ExitStatus> result()
    {
        std::lock_guard lock(mutex);
        if (status)
            return *status;
        return std::unexpected(*waitError);
    }
};

ChildProcess::ChildProcess(std::shared_ptr<State> state) : m_state(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        // The process held so far must be released first, or its kill-on-destroy rule would be
        // skipped and nobody would collect it.
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    release();
}

// Gives up the process: nothing to do if it is already collected, kill and wait if killOnDestroy
// is set, otherwise leave it running and collect it in the background.
void ChildProcess::release()
{
    if (!m_state)
        return;
    // Moved out first, so the handle is empty from here on and a second release() returns at once.
    std::shared_ptr<State> state = std::move(m_state);
    {
        std::lock_guard lock(state->mutex);
        if (state->status || state->waitError)
            return;
        if (state->killOnDestroy)
            ::kill(state->pid, SIGKILL);
    }
    // Done after the lock is dropped, because wait() takes it. When the temporary handle is
    // destroyed, status or waitError is set, so its own release() returns early instead of
    // recursing.
    if (state->killOnDestroy) {
        (void)ChildProcess(state).wait();
        return;
    }
    // Still running (or ended and not yet collected): collect it off-thread so no zombie stays.
    state->stdinFd.reset();
    // The thread's copy of the pointer keeps the State alive after the handle is gone. It also
    // keeps the parent's output pipe ends open until the process has ended.
    std::thread([state] { (void)ChildProcess(state).wait(); }).detach();
}

// Both the lookup and the start report failure as an error, and then no process is left behind. On
// success the caller owns the process through the handle.
Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, const SpawnOptions& options)
{
    if (argv.empty() || argv[0].empty())
        return fail("exec: no command");
    auto path = lookPath(argv[0]);
    if (!path)
        return std::unexpected(path.error());

    auto state = std::shared_ptr<State>(new State);
    state->killOnDestroy = options.killOnDestroy;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    FileDescriptor childFds[3];  // the child's ends, closed in the parent after spawning
    // Runs on failure and on success. The parent must close its copies of the child's ends: while
    // it held the write end of an output pipe, reading that pipe would not reach end of file.
    auto cleanup = [&] {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        for (FileDescriptor& fd : childFds)
            fd.reset();
    };

    using Stream = SpawnOptions::Stream;
    const Stream modes[3] = {options.stdinMode, options.stdoutMode, options.stderrMode};
    FileDescriptor* parentEnds[3] = {&state->stdinFd, &state->stdoutFd, &state->stderrFd};
    // target is both the array index and the descriptor number in the child: 0, 1, 2. The actions
    // run in the order they are added, so standard output is already redirected when standard
    // error is made to follow it.
    for (int target = 0; target < 3; ++target) {
        switch (modes[target]) {
        case Stream::Inherit:
            break;
        case Stream::Null:
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stream::Stdout:
            if (target != 2) {
                cleanup();
                return fail("exec: only standard error can follow standard output");
            }
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
            break;
        case Stream::Pipe: {
            int fds[2];
            // Close-on-exec keeps both ends out of other programs that another thread may start at
            // this moment. The copy that dup2 makes in the child does not carry the flag and stays
            // open.
            if (::pipe2(fds, O_CLOEXEC) != 0) {
                int err = errno;
                cleanup();
                return fail("pipe: {}", errnoText(err));
            }
            // For stdin the child reads fds[0]; for output it writes fds[1].
            int childEnd = target == 0 ? fds[0] : fds[1];
            int parentEnd = target == 0 ? fds[1] : fds[0];
            childFds[target].reset(childEnd);
            parentEnds[target]->reset(parentEnd);
            posix_spawn_file_actions_adddup2(&actions, childEnd, target);
            break;
        }
        }
    }

    // After the redirections above: every descriptor but the three standard streams is closed.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) {
        cleanup();
        return fail("fork/exec {}: {}", *path, errnoText(rc));
    }

    // Ignored signals and the signal mask pass through exec. The child starts with default actions
    // and nothing blocked, whatever the parent or the calling thread has set.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags posix_spawn ignores the two sets stored above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // The parent's environment minus the variables that extraEnv replaces. The '=' must follow the
    // name directly: an extra "PATH" removes "PATH=/bin" but keeps "PATHS=1". The size test comes
    // first so that the index stays in range.
    std::vector<std::string> envStrings;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : options.extraEnv)
            if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
                replaced = true;
        if (!replaced)
            envStrings.emplace_back(entry);
    }
    for (const auto& [name, value] : options.extraEnv)
        envStrings.push_back(name + "=" + value);
    // Points into envStrings, which must not change until posix_spawn has returned. The final null
    // marks the end of the list.
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    // A copy, because posix_spawn takes non-const pointers. The program sees argv[0] as the caller
    // wrote it, while the file started is the resolved path.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);

    pid_t pid = -1;
    // The error comes back as the return value, not in errno, so cleanup() can run before it is
    // examined.
    int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argp.data(), envp.data());
    cleanup();
    if (rc != 0)
        return fail("fork/exec {}: {}", *path, errnoText(rc));
    state->pid = pid;
    return ChildProcess(std::move(state));
}

pid_t ChildProcess::pid() const
{
    return m_state ? m_state->pid : -1;
}

// False once the process has been collected. One that has ended but is not yet collected still
// holds its ID, so kill can still succeed for it.
bool ChildProcess::signal(int sig)
{
    if (!m_state)
        return false;
    std::lock_guard lock(m_state->mutex);
    if (m_state->status || m_state->waitError)
        return false;
    return ::kill(m_state->pid, sig) == 0;
}

// Blocks until the process ends, without holding the lock, so another thread can call signal()
// meanwhile. The result is stored, and later calls return it at once.
Result<ExitStatus> ChildProcess::wait()
{
    if (!m_state)
        return fail("wait: no process");
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->status)
            return *m_state->status;
        if (m_state->waitError)
            return std::unexpected(*m_state->waitError);
    }
    // Wait for the end without reaping, so the process ID stays ours until reap() under the lock.
    siginfo_t info {};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(m_state->pid), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    // ECHILD can mean that another waiting thread collected the process first. That is left to
    // reap(), which then finds the stored result, or records the error if there is none.
    if (r < 0 && errno != ECHILD) {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->status && !m_state->waitError)
            m_state->waitError = Error(fmt::format("wait: {}", errnoText(errno)));
    }
    m_state->reap();
    return m_state->result();
}

// Like wait(), but returns an empty optional while the process is still running.
Result<std::optional<ExitStatus>> ChildProcess::tryWait()
{
    if (!m_state)
        return fail("wait: no process");
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->status)
            return std::optional<ExitStatus>(*m_state->status);
        if (m_state->waitError)
            return std::unexpected(*m_state->waitError);
    }
    siginfo_t info {};
    // With WNOHANG, waitid also returns 0 when nothing has ended yet; a process ID still at zero
    // tells that case apart.
    info.si_pid = 0;
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(m_state->pid), &info, WEXITED | WNOWAIT | WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0)
        return std::optional<ExitStatus>();
    m_state->reap();
    auto result = m_state->result();
    if (!result)
        return std::unexpected(result.error());
    return std::optional<ExitStatus>(*result);
}

// The descriptor stays owned by the handle, so the caller must not close it. It is -1 on an empty
// handle.
int ChildProcess::stdinFd() const
{
    return m_state ? m_state->stdinFd.get() : -1;
}

int ChildProcess::stdoutFd() const
{
    return m_state ? m_state->stdoutFd.get() : -1;
}

int ChildProcess::stderrFd() const
{
    return m_state ? m_state->stderrFd.get() : -1;
}

// Lets a child that reads its standard input to the end see end of file.
void ChildProcess::closeStdin()
{
    if (m_state)
        m_state->stdinFd.reset();
}

// Collects both output streams through one pipe, in the order the writes reach it. One deadline
// covers reading the output and waiting for the exit. A non-zero exit status is a normal result,
// not an error.
Result<CombinedOutput> runCombinedOutput(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    SpawnOptions options;
    options.stdoutMode = SpawnOptions::Stream::Pipe;
    options.stderrMode = SpawnOptions::Stream::Stdout;
    // Error returns below drop the handle, which then kills and collects a program that is still
    // running.
    options.killOnDestroy = true;
    auto child = ChildProcess::spawn(argv, options);
    if (!child)
        return std::unexpected(child.error());

    CombinedOutput result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const int fd = child->stdoutFd();
    // Waits after the kill so that the process is collected before the error is returned. Output
    // read so far is discarded.
    auto timedOut = [&] {
        child->signal(SIGKILL);
        (void)child->wait();
        return fail("{} did not finish within {}", argv[0], time::formatDuration(timeout));
    };
    for (;;) {
        // Recomputed on each round, so steady output does not extend the deadline. The cast drops
        // fractions: with 0.6 ms left it gives 0 and counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return timedOut();
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        // A poll that timed out goes round again, and the check at the top of the loop ends it.
        if (rc <= 0)
            continue;
        char buffer[8192];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means that the last write end has closed. A read error ends the collecting as well,
        // and the output so far is kept.
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    // Output closed: the program is ending (or handed its streams to a child of its own, which
    // the deadline still bounds).
    for (;;) {
        auto status = child->tryWait();
        if (!status)
            return std::unexpected(status.error());
        // The outer optional is empty while the program still runs; then the loop sleeps 10 ms and
        // asks again, up to the same deadline.
        if (*status) {
            result.status = **status;
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return timedOut();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace orvek
