/*
 * Formats time points in the machine's local time zone, and durations as compact unit strings. The
 * time point functions all go through localTm and differ only in the parts they print.
 */
#include "common/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace orvek::time {
namespace {

std::tm localTm(Clock::time_point t)
{
    std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    // The _r form fills the caller's tm instead of a shared static buffer, so threads can format
    // at the same time.
    localtime_r(&tt, &tm);
    return tm;
}

} // namespace

std::string formatLogStamp(Clock::time_point t)
{
    // tm_year counts from 1900 and tm_mon from 0, hence the additions.
    std::tm tm = localTm(t);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatDate(Clock::time_point t)
{
    std::tm tm = localTm(t);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string formatTimeOfDay(Clock::time_point t)
{
    std::tm tm = localTm(t);
    return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Counts from Sunday as 0 to Saturday as 6.
int weekday(Clock::time_point t) { return localTm(t).tm_wday; }

std::string formatRfc3339(Clock::time_point t)
{
    std::tm tm = localTm(t);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Seconds east of UTC at that moment, daylight saving included.
    long offset = tm.tm_gmtoff;
    if (offset == 0)
        return out + "Z";
    // The sign is taken off first, or the division and remainder would both come out negative. An
    // offset of -12600 gives "-03:30".
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

std::string formatDuration(std::chrono::nanoseconds d)
{
    using namespace std::chrono;
    if (d == nanoseconds::zero())
        return "0s";
    std::string sign = d < nanoseconds::zero() ? "-" : "";
    if (d < nanoseconds::zero())
        d = -d;
    // Below one second a single unit is used, with any fraction kept: 1500 microseconds give
    // "1.5ms".
    if (d < seconds(1)) {
        if (d < microseconds(1))
            return fmt::format("{}{}ns", sign, d.count());
        if (d < milliseconds(1))
            return fmt::format("{}{}µs", sign, duration<double, std::micro>(d).count());
        return fmt::format("{}{}ms", sign, duration<double, std::milli>(d).count());
    }
    auto h = duration_cast<hours>(d);
    auto m = duration_cast<minutes>(d - h);
    // The seconds keep the fraction, so 61.25 seconds give "1m1.25s".
    auto s = duration<double>(d - h - m).count();
    std::string out = sign;
    if (h.count() > 0)
        out += fmt::format("{}h", h.count());
    // Once there are hours, zero minutes are printed too: 3605 seconds give "1h0m5s".
    if (h.count() > 0 || m.count() > 0)
        out += fmt::format("{}m", m.count());
    out += fmt::format("{}s", s);
    return out;
}

} // namespace orvek::time
