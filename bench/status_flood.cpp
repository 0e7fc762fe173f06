// A flood of the status endpoint, as any local user can make one: N idle connections from
// another process while this one runs with a low descriptor limit. Prints what the process
// could still do: descriptors held, whether it could open a file, the CPU of its threads.
//   build/bench/bench_status_flood [connections=300] [nofile=64] [seconds=2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "monitor/endpoint.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

double cpuSeconds()
{
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto s = [](timeval tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// -1 when even /proc/self/fd cannot be opened (no descriptor left).
int openDescriptors()
{
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec)
        return -1;
    int n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n - 1; // the iterator's own
}

} // namespace

int main(int argc, char** argv)
{
    const int connections = argc > 1 ? std::atoi(argv[1]) : 300;
    const rlim_t nofile = argc > 2 ? static_cast<rlim_t>(std::atoi(argv[2])) : 64;
    const auto window = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 2);
    const int port = freePort();

    // The flooder: another process, started before this one lowers its limit.
    int go[2], done[2];
    if (::pipe(go) != 0 || ::pipe(done) != 0)
        return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        char c;
        if (::read(go[0], &c, 1) != 1)
            ::_exit(1);
        int made = 0;
        for (int i = 0; i < connections; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr = loopback(port);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                ++made;
        }
        (void)::write(done[1], &made, sizeof made);
        (void)::read(go[0], &c, 1); // holds them until told
        ::_exit(0);
    }

    ::close(go[0]);
    ::close(done[1]);
    orvek::monitor::Endpoint endpoint(port, [] { return orvek::monitor::Snapshot{}; });
    if (!endpoint.listening())
        return 1;
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = nofile;
    ::setrlimit(RLIMIT_NOFILE, &low);
    const int before = openDescriptors();

    (void)::write(go[1], "g", 1);
    int made = 0;
    (void)::read(done[0], &made, sizeof made);
    std::this_thread::sleep_for(300ms); // the burst of accepts

    int tries = 0, failed = 0, most = 0;
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < window) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ++tries;
        if (fd < 0)
            ++failed;
        else
            ::close(fd);
        const int open = openDescriptors();
        most = open < 0 ? static_cast<int>(nofile) : std::max(most, open); // none left: all taken
        std::this_thread::sleep_for(10ms);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cores = (cpuSeconds() - cpu0) / wall;

    std::printf("[ measured ] flood of %d idle connections (%d connected), nofile %lu\n", connections, made,
                static_cast<unsigned long>(nofile));
    std::printf("[ measured ] descriptors: %d before, at most %d during\n", before, most);
    std::printf("[ measured ] open(/dev/null) failed %d of %d times over %.1f s\n", failed, tries, wall);
    std::printf("[ measured ] CPU of the process during the flood: %.2f cores\n", cores);

    ::setrlimit(RLIMIT_NOFILE, &old);
    (void)::write(go[1], "e", 1);
    ::waitpid(child, nullptr, 0);
    return 0;
}
