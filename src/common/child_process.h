// ChildProcess: one outside program started from an argv (never a shell string), and its end.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "common/error.h"

namespace orvek {

// How a child ended. text(): "exit status 1", "signal: killed", "signal: aborted (core dumped)".
struct ExitStatus {
    bool signaled = false;   // ended by a signal rather than exit()
    int code = 0;            // exit status, or the signal number when signaled
    bool coreDumped = false;

    bool success() const { return !signaled && code == 0; }
    std::string text() const;
    bool operator==(const ExitStatus&) const = default;
};

struct SpawnOptions {
    // Stdout: standard error goes wherever standard output goes (only for stderrMode).
    enum class Stream { Inherit, Pipe, Null, Stdout };
    Stream stdinMode = Stream::Null;      // Null or Pipe (Inherit is accepted too)
    Stream stdoutMode = Stream::Inherit;
    Stream stderrMode = Stream::Inherit;
    // Added to (or replacing entries of) the parent's environment.
    std::vector<std::pair<std::string, std::string>> extraEnv;
    // See ~ChildProcess.
    bool killOnDestroy = false;
};

// Finds an executable the way a shell would: a name holding '/' names that file directly,
// otherwise each folder of pathValue (the PATH environment variable when none is given) is tried
// in order; an empty entry means the working folder. Errors name the program:
// exec: "tool": executable file not found in $PATH.
Result<std::string> lookPath(std::string_view name);
Result<std::string> lookPath(std::string_view name, std::string_view pathValue);

// A started child process. Move-only. The child gets default signal dispositions and an empty
// signal mask, whatever the parent has set for its own threads, and inherits no descriptor but
// its standard streams: sockets and files the parent holds (opened without close-on-exec, as
// Asio opens its sockets) stay the parent's.
//
// wait() and signal() may run on different threads at once (a monitor thread waiting, another
// thread stopping): the process is reaped under the same lock that signal() takes, so a signal
// never reaches a recycled process ID.
//
// Destruction never leaves a zombie: with killOnDestroy the child is killed and reaped at once;
// otherwise a child that is still running is left to run and is reaped by a detached waiter
// when it ends.
class ChildProcess;

// What a program printed on standard output and standard error together, and how it ended.
struct CombinedOutput {
    ExitStatus status;
    std::string output;
};

// Runs argv to its end with both output streams in one pipe. A program still running after
// timeout is killed and reported as an error naming it.
Result<CombinedOutput> runCombinedOutput(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

class ChildProcess {
public:
    static Result<ChildProcess> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const;

    // Sends sig unless the process has already been reaped. False when nothing was sent.
    bool signal(int sig);

    // Blocks until the process ends; returns its status (the same one on every later call).
    Result<ExitStatus> wait();
    // The status when the process has ended, nothing while it runs. Never blocks.
    Result<std::optional<ExitStatus>> tryWait();

    // The parent's ends of piped streams; -1 when that stream is not a pipe or was closed.
    int stdinFd() const;
    int stdoutFd() const;
    int stderrFd() const;
    void closeStdin();

private:
    struct State;
    explicit ChildProcess(std::shared_ptr<State> state);
    void release();

    std::shared_ptr<State> m_state;
};

} // namespace orvek
