/*
 * Runs small real programs through ChildProcess and checks what a parent may rely on: status
 * texts, piped streams, a default signal state, no inherited descriptors, and no zombies. Tests
 * that use pipes follow one order: spawn, write and close stdin if it is piped, read the output to
 * its end, then wait for the status. The later tests cover runCombinedOutput, which does all of
 * that under a time limit, and the program search of lookPath, whose not-found text spawn shares.
 */
#include "common/child_process.h"

#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvek {
namespace {

// Reads until end of file, which a pipe reports only once every copy of its write end is closed. A
// child that itself waits for input must therefore have its stdin closed first, or this blocks. A
// read error also ends the loop and looks like a shorter text.
std::string readAll(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(ChildProcess, ExitStatusTexts)
{
    // In the kill cases $$ is the shell's own pid, so the shell ends itself by that signal and the
    // status must name the signal instead of an exit code.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"true"}, "exit status 0"},
        {{"sh", "-c", "exit 3"}, "exit status 3"},
        {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
        {{"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
        {{"sh", "-c", "kill -INT $$"}, "signal: interrupt"},
    };
    for (const auto& [argv, text] : cases) {
        auto child = ChildProcess::spawn(argv);
        ASSERT_TRUE(child) << child.error().message();
        auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text(), text);
        EXPECT_EQ(status->success(), text == "exit status 0");
        // The status is kept; a later wait gives the same and signals go nowhere.
        EXPECT_EQ(child->wait(), status);
        // Once the child is reaped its pid may belong to another process, so signal() must refuse
        // instead of passing the number to kill.
        EXPECT_FALSE(child->signal(SIGKILL));
    }
}

TEST(ChildProcess, ArgumentsAreNeverParsedByAShellAndPipesCarryOutput)
{
    SpawnOptions options;
    options.stdinMode = SpawnOptions::Stream::Pipe;
    options.stdoutMode = SpawnOptions::Stream::Pipe;
    options.stderrMode = SpawnOptions::Stream::Pipe;
    options.extraEnv = {{"ORVEK_CHILD_VALUE", "from parent"}};
    // The argument after the script becomes $0 and the last one $1. If any layer handed the text
    // to a shell to parse, the $(...) and the backquotes would be expanded, and the output would
    // no longer match them letter for letter.
    auto child = ChildProcess::spawn(
        {"sh", "-c", "cat; printf '%s|%s' \"$1\" \"$ORVEK_CHILD_VALUE\"; echo err >&2", "sh", "$(reboot); `x` \"q\""},
        options);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_EQ(::write(child->stdinFd(), "in:", 3), 3);
    // cat copies its input until end of file, so without this close the script never gets to
    // printf and the read below never returns.
    child->closeStdin();
    // Reading one stream to its end before the other works because the four bytes on stderr fit in
    // the pipe's buffer; a child that filled it would block while stdout is being read.
    EXPECT_EQ(readAll(child->stdoutFd()), "in:$(reboot); `x` \"q\"|from parent");
    EXPECT_EQ(readAll(child->stderrFd()), "err\n");
    EXPECT_TRUE(child->wait()->success());
}

TEST(ChildProcess, ChildStartsWithDefaultSignalsAndAnEmptyMask)
{
    // The parent ignores SIGINT and blocks SIGTERM (as some hosts do); the child must not inherit either.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    SpawnOptions options;
    options.stdoutMode = SpawnOptions::Stream::Pipe;
    // Blocked and ignored signals survive exec, so grep reading its own status file shows exactly
    // the state in which the child was started.
    auto child = ChildProcess::spawn({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, options);

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGINT, &old, nullptr);
    ASSERT_TRUE(child);
    const std::string out = readAll(child->stdoutFd());
    child->wait();
    unsigned long long blocked = 0, ignored = 0;
    // Both masks are hexadecimal with one bit per signal, signal n at bit n-1. The scan relies on
    // the kernel listing SigBlk before SigIgn.
    ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << out;
    EXPECT_EQ(blocked, 0u);
    // Standard signals only: glibc keeps its two internal real-time signals to itself.
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << out;
}

TEST(ChildProcess, InheritsOnlyItsStandardStreams)
{
    // What the parent may hold when a child starts: a socket opened without close-on-exec, as
    // Asio opens them, and a temporary file.
    test::TempDir dir;
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    std::string tmpName = dir.path() + "/held-XXXXXX";
    int tmp = ::mkstemp(tmpName.data());
    ASSERT_GE(tmp, 0);

    SpawnOptions options;
    options.stdinMode = SpawnOptions::Stream::Pipe;
    options.stdoutMode = SpawnOptions::Stream::Pipe;
    auto child = ChildProcess::spawn({"ls", "/proc/self/fd"}, options);
    ::close(sock);
    ::close(tmp);
    ASSERT_TRUE(child) << child.error().message();
    child->closeStdin();
    const std::string listed = readAll(child->stdoutFd());
    EXPECT_TRUE(child->wait()->success());
    // 3 is the listing's own handle on /proc/self/fd.
    EXPECT_EQ(listed, "0\n1\n2\n3\n");
}

TEST(ChildProcess, SignalAndTryWaitFromAnotherThread)
{
    auto child = ChildProcess::spawn({"sleep", "300"});
    ASSERT_TRUE(child);
    EXPECT_GT(child->pid(), 0);
    auto pending = child->tryWait();
    ASSERT_TRUE(pending);
    EXPECT_FALSE(pending->has_value());

    // The kill may land before or after this thread enters wait(); both orders must give the same
    // status.
    std::thread waiter([&] { EXPECT_EQ(child->wait()->text(), "signal: killed"); });
    EXPECT_TRUE(child->signal(SIGKILL));
    waiter.join();
    auto done = child->tryWait();
    ASSERT_TRUE(done && done->has_value());
    EXPECT_EQ((*done)->text(), "signal: killed");
}

TEST(ChildProcess, DestructionLeavesNoZombie)
{
    pid_t killedPid, leftPid;
    {
        SpawnOptions options;
        options.killOnDestroy = true;
        auto child = ChildProcess::spawn({"sleep", "300"}, options);
        ASSERT_TRUE(child);
        killedPid = child->pid();
    }
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still counts as
    // existing, so a failure here shows that the destructor also reaped the child.
    EXPECT_NE(::kill(killedPid, 0), 0);  // killed and reaped, not a zombie
    {
        auto child = ChildProcess::spawn({"sleep", "0.2"});
        ASSERT_TRUE(child);
        leftPid = child->pid();
    }
    // Left running, then collected by the detached waiter.
    for (int i = 0; i < 1000 && ::kill(leftPid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(leftPid, 0), 0);
}

TEST(ChildProcess, CombinedOutputAndItsTimeLimit)
{
    // This order of lines can be relied on only when both streams share one pipe; two pipes would
    // lose the order between out and err.
    auto both = runCombinedOutput({"/bin/sh", "-c", "echo out; echo err >&2; echo out2; exit 4"}, std::chrono::seconds(30));
    ASSERT_TRUE(both) << both.error().message();
    EXPECT_EQ(both->output, "out\nerr\nout2\n");
    EXPECT_EQ(both->status, (ExitStatus{false, 4, false}));

    // A program that hangs (and one whose child keeps the output open) is ended at the limit.
    for (const char* script : {"exec sleep 30", "sleep 30 & exit 0"}) {
        const auto before = std::chrono::steady_clock::now();
        auto hung = runCombinedOutput({"/bin/sh", "-c", script}, std::chrono::milliseconds(300));
        // Ten seconds lies far above the 300 ms limit and well below the 30 s sleep, so a slow
        // machine passes but waiting for the sleep to end does not.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10)) << script;
        ASSERT_FALSE(hung) << script;
        EXPECT_EQ(hung.error().message(), "/bin/sh did not finish within 300ms") << script;
    }
}

TEST(ChildProcess, LookPathAndStartFailures)
{
    test::TempDir dir;
    ::mkdir((dir.path() + "/a").c_str(), 0755);
    ::mkdir((dir.path() + "/b").c_str(), 0755);
    test::writeFile(dir.path() + "/a/tool", "#!/bin/sh\n");  // not executable: skipped
    test::writeFile(dir.path() + "/b/tool", "#!/bin/sh\n");
    ::chmod((dir.path() + "/b/tool").c_str(), 0755);
    const std::string path = dir.path() + "/missing:" + dir.path() + "/a:" + dir.path() + "/b";

    EXPECT_EQ(lookPath("tool", path), dir.path() + "/b/tool");
    // A name with a slash is used as a path, so the empty search path does not matter.
    EXPECT_EQ(lookPath(dir.path() + "/b/tool", ""), dir.path() + "/b/tool");
    EXPECT_EQ(lookPath("nope", path).error().message(), "exec: \"nope\": executable file not found in $PATH");
    // Given by path, the file without execute permission is reported; during a search the same
    // file is passed over and b/tool is found.
    EXPECT_EQ(lookPath(dir.path() + "/a/tool", path).error().message(),
              "exec: \"" + dir.path() + "/a/tool\": permission denied");

    EXPECT_EQ(ChildProcess::spawn({"orvek-no-such-program"}).error().message(),
              "exec: \"orvek-no-such-program\": executable file not found in $PATH");
    EXPECT_EQ(ChildProcess::spawn({dir.path() + "/nope"}).error().message(),
              "exec: \"" + dir.path() + "/nope\": no such file or directory");
    EXPECT_FALSE(ChildProcess::spawn({}));
}

} // namespace
} // namespace orvek
