/*
 * Runs one program to its end with its standard streams on pipes. The child sets up descriptors,
 * environment, signal handling and working folder, in that order, and then calls execv. The parent
 * feeds the input and drains both outputs in a single poll loop, so a full pipe on one stream
 * cannot block the others. The child is reaped only after both outputs have closed and the input
 * is done.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace orvek::test {

ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env, const std::string& input,
                         const std::string& workingDir, const std::map<int, Redirect>& redirects)
{
    int in[2], out[2], err[2];
    // The program keeps only the copies that dup2 makes, which do not carry the close-on-exec
    // flag. If it inherited the writing end of its own input, it would never read an end of file.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (const auto& [fd, redirect] : redirects) {
            int replacement = -1;
            if (redirect.kind == Redirect::Kind::File) {
                replacement = ::open(redirect.path.c_str(), O_RDWR);
            } else if (redirect.kind == Redirect::Kind::BrokenPipe) {
                int ends[2];
                if (::pipe(ends) == 0) {
                    ::close(ends[0]);
                    replacement = ends[1];
                }
            }
            // 127 is also the status when chdir or execv fails, as a shell reports a command it
            // cannot find.
            if (redirect.kind != Redirect::Kind::Closed && replacement < 0)
                ::_exit(127);
            // open() takes the lowest free number. With 0 closed by an earlier redirect, a file
            // meant for 1 opens as 0, is copied to 1 and closed again, so 0 stays closed.
            if (replacement < 0) {
                ::close(fd);
            } else if (replacement != fd) {
                ::dup2(replacement, fd);
                ::close(replacement);
            }
        }
        for (const auto& [name, value] : env) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        // As from a shell: this process ignores SIGPIPE, the program must not inherit that.
        ::signal(SIGPIPE, SIG_DFL);
        if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0)
            ::_exit(127);
        // execv does not search PATH, so argv[0] has to be a path.
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    if (input.empty()) {
        ::close(in[1]);
        in[1] = -1;
    }
    ProgramResult result;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen || in[1] >= 0) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        // poll() skips a negative descriptor, so finished streams drop out while the indexes stay
        // the same.
        fds[0].fd = outOpen ? out[0] : -1;
        fds[1].fd = errOpen ? err[0] : -1;
        if (::poll(fds, 3, -1) < 0)
            continue;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            else
                (i == 0 ? outOpen : errOpen) = false;
        }
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            // A failed write means that the program no longer reads its input: the rest is
            // dropped, and its output is still collected.
            if (n <= 0 || written == input.size()) {
                ::close(in[1]);
                in[1] = -1;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace orvek::test
