#include "app/log_retention.h"

#include <csignal>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <utility>

#include <sys/stat.h>

#include "common/logger.h"
#include "common/stop_wait.h"

namespace orvek::app {
namespace {

// Days since the epoch of a local calendar day, with no time zone offset in the count.
long long dayNumber(int year, int month, int day)
{
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                             std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok())
        return -1;
    return sys_days(ymd).time_since_epoch().count();
}

// The files this process has open (its own log among them), as device and inode.
std::set<std::pair<dev_t, ino_t>> openFiles()
{
    std::set<std::pair<dev_t, ino_t>> open;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        struct stat st {};
        if (::stat(fd.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            open.emplace(st.st_dev, st.st_ino);
    }
    return open;
}

} // namespace

int removeOldLogs(const std::string& dir, int days, std::chrono::system_clock::time_point now)
{
    if (days <= 0)
        return 0;
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    const long long today = dayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);

    static const std::regex name(R"(orvek-streamer-(\d{4})-(\d{2})-(\d{2})\.log)");
    int removed = 0;
    std::error_code ec;
    // A run older than the retention is still writing the file named after its first day.
    const auto open = openFiles();
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::smatch m;
        const std::string file = entry.path().filename().string();
        if (!std::regex_match(file, m, name) || !entry.is_regular_file(ec))
            continue;
        const long long day = dayNumber(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]));
        if (day < 0 || today - day <= days)
            continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && open.contains({st.st_dev, st.st_ino}))
            continue;
        if (std::filesystem::remove(entry.path(), ec))
            ++removed;
    }
    if (removed > 0)
        ORVEK_LOG("Removed {} log file{} older than {} days from {}", removed, removed == 1 ? "" : "s", days, dir);
    return removed;
}

LogRetention::LogRetention(std::string dir, int days, std::chrono::milliseconds interval)
{
    if (days <= 0)
        return;
    removeOldLogs(dir, days, std::chrono::system_clock::now());
    // The thread takes no signals: they belong to the run's signal waiter, which blocks them
    // only in the threads made after it.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    m_thread = std::jthread([dir = std::move(dir), days, interval](std::stop_token stop) {
        while (waitFor(stop, interval))
            removeOldLogs(dir, days, std::chrono::system_clock::now());
    });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

LogRetention::~LogRetention() = default; // the thread's wait ends on its stop signal

} // namespace orvek::app
