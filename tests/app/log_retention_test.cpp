// Removing the agent's old daily log files, and nothing else.
#include "app/log_retention.h"

#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/logger.h"
#include "support/temp_dir.h"

namespace orvek::app {
namespace {

namespace fs = std::filesystem;

// Noon of 16 December 2026, local time.
std::chrono::system_clock::time_point noon()
{
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 11 is December.
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 16;
    tm.tm_hour = 12;
    // A negative value leaves it to mktime to work out whether daylight saving time applies on
    // that date.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Folders are listed as well as files, and the set makes the comparison independent of the order
// in which the directory is read.
std::set<std::string> filesIn(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// A run that started longer ago than the retention keeps writing its own file: it stays, with
// its lines, while the other old files go.
TEST(LogRetention, TheRunningProcesssOwnLogStays)
{
    test::TempDir dir;
    const std::string own = dir.file("orvek-streamer-2026-11-01.log");
    std::FILE* file = std::fopen(own.c_str(), "a");
    ASSERT_NE(file, nullptr);
    std::fputs("first line\n", file);
    // The handle stays open across the removal, as it would in a running process; the flush puts
    // the first line on disk before that.
    std::fflush(file);
    test::writeFile(dir.file("orvek-streamer-2026-11-02.log"), "x\n");
    // Both files are past the limit (14 days before 16 December is 2 December), yet the count is 1
    // because the open one is spared.
    EXPECT_EQ(removeOldLogs(dir.path(), 14, noon()), 1);
    std::fputs("later line\n", file);
    std::fclose(file);
    EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"orvek-streamer-2026-11-01.log"});
    // Reading back by path matters: writes to an unlinked file still succeed, so only this shows
    // that the later line reached the file under its name.
    EXPECT_EQ(test::readFile(own), "first line\nlater line\n");
}

TEST(LogRetention, OnlyTheAgentsOwnOldLogsGo)
{
    const std::set<std::string> all = {
        "orvek-streamer-2026-12-16.log", // today
        "orvek-streamer-2026-12-02.log", // 14 days ago: kept
        "orvek-streamer-2026-12-01.log", // 15 days ago
        "orvek-streamer-2025-06-30.log",
        "liquidsoap.log",
        "orvek-streamer-2025-06-30.log.gz",
        "notes-2020-01-01.log",
        "orvek-streamer-2020-02-31.log", // no such day
    };
    struct Case {
        int days;
        std::set<std::string> removed;
    };
    // With 1 day the limit moves to 15 December, so the file of 2 December goes too; zero and
    // negative days remove nothing.
    const Case cases[] = {
        {14, {"orvek-streamer-2026-12-01.log", "orvek-streamer-2025-06-30.log"}},
        {1, {"orvek-streamer-2026-12-02.log", "orvek-streamer-2026-12-01.log", "orvek-streamer-2025-06-30.log"}},
        {0, {}},
        {-3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        test::TempDir dir;
        for (const auto& name : all)
            test::writeFile(dir.file(name), "x\n");
        // Its date is past the limit in both removing cases, so only its being a folder can spare
        // it.
        fs::create_directory(dir.file("orvek-streamer-2001-01-01.log")); // a folder by that name stays
        log::Capture capture;
        EXPECT_EQ(removeOldLogs(dir.path(), c.days, noon()), static_cast<int>(c.removed.size()));
        std::set<std::string> left = all;
        for (const auto& name : c.removed)
            left.erase(name);
        // The folder is not in the list of files, so it is added to the expected names by hand.
        left.insert("orvek-streamer-2001-01-01.log");
        EXPECT_EQ(filesIn(dir.path()), left);
        if (c.removed.empty()) {
            EXPECT_TRUE(capture.lines().empty()) << capture.text();
        } else {
            // Must be an ASSERT: the next check indexes the first line, which has to exist.
            ASSERT_EQ(capture.lines().size(), 1u) << capture.text();
            EXPECT_EQ(capture.lines()[0], fmt::format("Removed {} log files older than {} days from {}",
                                                      c.removed.size(), c.days, dir.path()));
        }
    }
}

} // namespace
} // namespace orvek::app
