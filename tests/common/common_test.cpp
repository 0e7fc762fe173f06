#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/json_util.h"
#include "common/logger.h"
#include "common/timefmt.h"
#include "support/temp_dir.h"

namespace orvek {
namespace {

TEST(FilesTest, JoinAndCleanPaths)
{
    const std::pair<std::string, std::string> clean[] = {
        {"", "."}, {"/", "/"}, {"a//b/./c/", "a/b/c"}, {"/a/b/../../..", "/"}, {"../a/../..", "../.."},
        {"/home/u/.orvek-streamer/media/../liquidsoap", "/home/u/.orvek-streamer/liquidsoap"},
    };
    for (const auto& [in, out] : clean)
        EXPECT_EQ(files::cleanPath(in), out) << in;
    EXPECT_EQ(files::joinPath({"", ".orvek-streamer", "media"}), ".orvek-streamer/media");
    EXPECT_EQ(files::joinPath({"/h/", "x", "../y"}), "/h/y");
}

TEST(FilesTest, AtomicWriteKeepsModeAndNeverLeavesTemporaryFiles)
{
    test::TempDir dir;
    std::string path = dir.file("f.json");
    ASSERT_TRUE(files::writeFileAtomic(path, "one", 0640));
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    ASSERT_TRUE(files::writeFileAtomic(path, "two", 0600));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_EQ(test::readFile(path), "two");

    auto r = files::writeFileAtomic(dir.file("missing/f.json"), "x", 0600);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("open " + dir.file("missing/f.json") + ": no such file"));
    auto entries = std::distance(std::filesystem::directory_iterator(dir.path()), {});
    EXPECT_EQ(entries, 1);
}

// A child started while a save is under way, by any means, must not inherit the temporary file:
// catch it open and read its descriptor's flags.
TEST(FilesTest, AtomicWriteTemporaryFileIsCloseOnExec)
{
    test::TempDir dir;
    const std::string path = dir.file("big.json");
    const std::string content(8u << 20, 'x');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done)
            ASSERT_TRUE(files::writeFileAtomic(path, content, 0600));
    });
    std::optional<bool> closeOnExec;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!closeOnExec && std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            const std::string fd = entry.path().filename();
            auto target = [&] { return std::filesystem::read_symlink(entry.path(), ec).string(); };
            if (target().find("big.json.tmp-") == std::string::npos)
                continue;
            std::ifstream info("/proc/self/fdinfo/" + fd);
            std::string line;
            std::optional<unsigned long> flags;
            while (std::getline(info, line))
                if (line.starts_with("flags:"))
                    flags = std::stoul(line.substr(6), nullptr, 8);
            if (flags && target().find("big.json.tmp-") != std::string::npos) // still the same file
                closeOnExec = (*flags & O_CLOEXEC) != 0;
            break;
        }
    }
    done = true;
    writer.join();
    ASSERT_TRUE(closeOnExec.has_value()) << "the temporary file was never seen open";
    EXPECT_TRUE(*closeOnExec);
}

TEST(FilesTest, MakeDirsReportsWhatIsInTheWay)
{
    test::TempDir dir;
    ASSERT_TRUE(files::makeDirs(dir.file("a/b/c")));
    ASSERT_TRUE(files::makeDirs(dir.file("a/b/c")));
    test::writeFile(dir.file("file"), "");
    auto r = files::makeDirs(dir.file("file/sub"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mkdir " + dir.file("file") + ": not a directory");
}

TEST(JsonTest, StrictFieldReaders)
{
    auto doc = json::parse(R"({"s": "x", "n": 7, "f": 2.0, "half": 2.5, "b": true, "z": null, "big": 1e300,
                               "neg": -3})");
    ASSERT_TRUE(doc);
    std::string s = "keep";
    int i = 1;
    int64_t l = 1;
    bool b = false;
    double d = 0;
    EXPECT_TRUE(json::read(*doc, "missing", s));
    EXPECT_TRUE(json::read(*doc, "z", s));
    EXPECT_EQ(s, "keep");
    EXPECT_TRUE(json::read(*doc, "s", s));
    EXPECT_EQ(s, "x");
    EXPECT_TRUE(json::read(*doc, "f", i));
    EXPECT_EQ(i, 2);
    EXPECT_TRUE(json::read(*doc, "neg", l));
    EXPECT_EQ(l, -3);
    EXPECT_TRUE(json::read(*doc, "n", d));
    EXPECT_EQ(d, 7);
    EXPECT_TRUE(json::read(*doc, "b", b));

    EXPECT_EQ(json::read(*doc, "n", s).error().message(), "json: cannot unmarshal number into field \"n\" of type string");
    EXPECT_EQ(json::read(*doc, "s", i).error().message(), "json: cannot unmarshal string into field \"s\" of type int");
    EXPECT_FALSE(json::read(*doc, "half", i));
    EXPECT_FALSE(json::read(*doc, "big", l));
    EXPECT_FALSE(json::read(*doc, "n", b));
    EXPECT_FALSE(json::parse("{\"a\": 1"));
    EXPECT_FALSE(json::parse(""));
}

TEST(TimeTest, TextForms)
{
    test::ScopedEnv tz("TZ", "UTC");
    ::tzset();
    auto t = std::chrono::system_clock::from_time_t(1741338902); // 2025-03-07 09:15:02 UTC, a Friday
    EXPECT_EQ(time::formatRfc3339(t), "2025-03-07T09:15:02Z");
    EXPECT_EQ(time::formatLogStamp(t), "2025/03/07 09:15:02");
    EXPECT_EQ(time::formatDate(t), "2025-03-07");
    EXPECT_EQ(time::weekday(t), 5);
    {
        test::ScopedEnv cet("TZ", "CET-1");
        ::tzset();
        EXPECT_EQ(time::formatRfc3339(t), "2025-03-07T10:15:02+01:00");
        test::ScopedEnv west("TZ", "XST+03:30");
        ::tzset();
        EXPECT_EQ(time::formatRfc3339(t), "2025-03-07T05:45:02-03:30");
    }
    ::tzset();
    using namespace std::chrono;
    EXPECT_EQ(time::formatDuration(milliseconds(500)), "500ms");
    EXPECT_EQ(time::formatDuration(seconds(1)), "1s");
    EXPECT_EQ(time::formatDuration(seconds(90)), "1m30s");
    EXPECT_EQ(time::formatDuration(hours(2)), "2h0m0s");
    EXPECT_EQ(time::formatDuration(milliseconds(1500)), "1.5s");
}

TEST(LoggerTest, ConcurrentLinesStayWholeInTheFile)
{
    test::TempDir dir;
    std::FILE* file = std::fopen(dir.file("log").c_str(), "a+");
    ASSERT_TRUE(file);
    log::setFileOutput(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                ORVEK_LOG("thread {} line {} {}", t, i, std::string(100, 'x'));
        });
    for (auto& th : threads)
        th.join();
    ORVEK_LOG("ends with newline\n");
    log::reset();
    std::fclose(file);

    std::string text = test::readFile(dir.file("log"));
    std::istringstream lines(text);
    const std::regex layout(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d common_test\.cpp:\d+: (thread \d line \d+ x{100}|ends with newline))");
    int count = 0;
    for (std::string l; std::getline(lines, l); ++count)
        ASSERT_TRUE(std::regex_match(l, layout)) << l;
    EXPECT_EQ(count, 801);
}

} // namespace
} // namespace orvek
