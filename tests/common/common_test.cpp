/*
 * Checks the shared helpers for files, JSON, time texts and logging against real files,
 * descriptors and threads. The file tests work in temporary folders; the JSON tests parse a text
 * into a document and then read it through a table that pairs field names with variables. The time
 * test switches TZ, and the logger test redirects output, so both touch state that belongs to the
 * whole process and must put it back before they end.
 */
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
    // Cleaning works on the text alone. In "../a/../.." the a is cancelled by the .. after it,
    // while the leading .. has nothing to cancel and stays, which leaves "../..". Under a root,
    // surplus .. steps are dropped, so "/a/b/../../.." ends at "/".
    const std::pair<std::string, std::string> clean[] = {
        {"", "."}, {"/", "/"}, {"a//b/./c/", "a/b/c"}, {"/a/b/../../..", "/"}, {"../a/../..", "../.."},
        {"/home/u/.orvek-streamer/media/../liquidsoap", "/home/u/.orvek-streamer/liquidsoap"},
    };
    for (const auto& [in, out] : clean)
        EXPECT_EQ(files::cleanPath(in), out) << in;
    // An empty part is skipped; joining it with a slash would turn a relative path into one from
    // the root.
    EXPECT_EQ(files::joinPath({"", ".orvek-streamer", "media"}), ".orvek-streamer/media");
    EXPECT_EQ(files::joinPath({"/h/", "x", "../y"}), "/h/y");
}

TEST(FilesTest, AtomicWriteKeepsModeAndNeverLeavesTemporaryFiles)
{
    test::TempDir dir;
    std::string path = dir.file("f.json");
    ASSERT_TRUE(files::writeFileAtomic(path, "one", 0640));
    // 0604 differs from both modes passed to the writer, so finding it after the second write
    // shows that an existing file's mode wins over the argument.
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    ASSERT_TRUE(files::writeFileAtomic(path, "two", 0600));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_EQ(test::readFile(path), "two");

    auto r = files::writeFileAtomic(dir.file("missing/f.json"), "x", 0600);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("open " + dir.file("missing/f.json") + ": no such file"));
    // The one entry is f.json. A leftover temporary file, or a "missing" folder created by the
    // failed write, would raise the count.
    auto entries = std::distance(std::filesystem::directory_iterator(dir.path()), {});
    EXPECT_EQ(entries, 1);
}

// A child started while a save is under way, by any means, must not inherit the temporary file:
// catch it open and read its descriptor's flags.
TEST(FilesTest, AtomicWriteTemporaryFileIsCloseOnExec)
{
    test::TempDir dir;
    const std::string path = dir.file("big.json");
    // Eight MiB keeps each write going long enough for the loop below to find the temporary file
    // open.
    const std::string content(8u << 20, 'x');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done)
            ASSERT_TRUE(files::writeFileAtomic(path, content, 0600));
    });
    // Stays empty until a temporary file's flags have been read, which keeps "never seen" apart
    // from "seen without the flag".
    std::optional<bool> closeOnExec;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!closeOnExec && std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            const std::string fd = entry.path().filename();
            // Reads the link afresh on each call, since the writer may close the file at any
            // moment and the number may then stand for another one.
            auto target = [&] { return std::filesystem::read_symlink(entry.path(), ec).string(); };
            if (target().find("big.json.tmp-") == std::string::npos)
                continue;
            std::ifstream info("/proc/self/fdinfo/" + fd);
            std::string line;
            std::optional<unsigned long> flags;
            // The kernel prints the open flags in octal, hence base 8. The substr drops the six
            // characters of "flags:", and stoul skips the blank that follows.
            while (std::getline(info, line))
                if (line.starts_with("flags:"))
                    flags = std::stoul(line.substr(6), nullptr, 8);
            if (flags && target().find("big.json.tmp-") != std::string::npos) // still the same file
                closeOnExec = (*flags & O_CLOEXEC) != 0;
            // The writer has moved on by now, so the rest of this listing is out of date; the
            // outer loop takes a new one if no answer was found.
            break;
        }
    }
    // The writer is stopped and joined before the assertion below, because a failed ASSERT returns
    // from the test and destroying a joinable thread ends the whole program.
    done = true;
    writer.join();
    ASSERT_TRUE(closeOnExec.has_value()) << "the temporary file was never seen open";
    EXPECT_TRUE(*closeOnExec);
}

TEST(FilesTest, MakeDirsReportsWhatIsInTheWay)
{
    test::TempDir dir;
    ASSERT_TRUE(files::makeDirs(dir.file("a/b/c")));
    // A second call finds every folder in place and must still succeed.
    ASSERT_TRUE(files::makeDirs(dir.file("a/b/c")));
    test::writeFile(dir.file("file"), "");
    auto r = files::makeDirs(dir.file("file/sub"));
    ASSERT_FALSE(r);
    // The message names the file that blocks the way, not the folder that was asked for.
    EXPECT_EQ(r.error().message(), "mkdir " + dir.file("file") + ": not a directory");
}

TEST(JsonTest, ATableOfFieldsReadsARecord)
{
    auto doc = json::parseObject(R"({"s": "x", "n": 7, "f": 2.0, "b": true, "z": null, "neg": -3,
                                     "inner": {"s": "y"}, "list": [{"s": "a"}, null, {"s": "c"}]})",
                                 "test record");
    ASSERT_TRUE(doc);
    struct Inner {
        std::string s = "default";
    };
    std::string s, z = "keep", missing = "keep";
    int i = 0;
    int64_t l = 0;
    bool b = false;
    double d = 0;
    // Starts with a value so that the reset shows: a missing field empties an optional, while a
    // plain variable keeps what it held.
    std::optional<int> gone = 5;
    Inner inner;
    std::vector<Inner> list;
    auto readInner = [](const json::Json& v, Inner& out) { return json::readFields(v, {{"s", &out.s}}); };
    // Number types are matched by value, not by spelling: 2.0 fits an int because it has no
    // fraction, and 7 fits a double. An entry may also be a function that reads a nested object.
    ASSERT_TRUE(json::readFields(*doc, {{"s", &s},
                                        {"z", &z},
                                        {"missing", &missing},
                                        {"f", &i},
                                        {"neg", &l},
                                        {"n", &d},
                                        {"b", &b},
                                        {"gone", &gone},
                                        {"inner", [&](const json::Json& v) { return readInner(v, inner); }},
                                        {"list", json::arrayOf(list, readInner)}}));
    EXPECT_EQ(s, "x");
    EXPECT_EQ(z, "keep");
    EXPECT_EQ(missing, "keep");
    EXPECT_EQ(i, 2);
    EXPECT_EQ(l, -3);
    EXPECT_EQ(d, 7);
    EXPECT_TRUE(b);
    EXPECT_FALSE(gone);
    EXPECT_EQ(inner.s, "y");
    ASSERT_EQ(list.size(), 3u);
    // A null item still takes its place in the list with default values, so the items after it
    // keep their positions.
    EXPECT_EQ(list[1].s, "default");
    EXPECT_EQ(list[2].s, "c");
}

TEST(JsonTest, WrongTypesAreNamedInOurOwnWords)
{
    struct Case {
        std::string text;
        std::string error;
    };
    // Each text breaks one rule, and the message gives the path to the spot. Items are counted
    // from 1, so in [{}, "x"] the string is item 2. Range limits are those of the variable being
    // filled: 3000000000 is whole but too large for an int.
    for (const auto& [text, error] : std::vector<Case>{
             {R"({"s": 7})", R"(field "s": expected a string, got a number)"},
             {R"({"i": "7"})", R"(field "i": expected a whole number, got a string)"},
             {R"({"i": 2.5})", R"(field "i": expected a whole number, got a number with a fraction)"},
             {R"({"i": 3000000000})", R"(field "i": expected a whole number from -2147483648 to 2147483647, got a number outside that range)"},
             {R"({"l": 1e300})", R"(field "l": expected a whole number from -9223372036854775808 to 9223372036854775807, got a number outside that range)"},
             {R"({"u": -1})", R"(field "u": expected a whole number from 0 to 18446744073709551615, got a number outside that range)"},
             {R"({"b": 1})", R"(field "b": expected true or false, got a number)"},
             {R"({"d": [1]})", R"(field "d": expected a number, got an array)"},
             {R"({"list": {}})", R"(field "list": expected an array, got an object)"},
             {R"({"list": [{}, "x"]})", R"(field "list": item 2: expected an object, got a string)"},
             {R"({"list": [{"s": false}]})", R"(field "list": item 1: field "s": expected a string, got a boolean)"},
         }) {
        SCOPED_TRACE(text);
        auto doc = json::parseObject(text, "test record");
        ASSERT_TRUE(doc);
        std::string s;
        int i = 0;
        int64_t l = 0;
        uint64_t u = 0;
        bool b = false;
        double d = 0;
        std::vector<std::string> list;
        auto readItem = [](const json::Json& v, std::string& out) { return json::readFields(v, {{"s", &out}}); };
        auto r = json::readFields(*doc, {{"s", &s}, {"i", &i}, {"l", &l}, {"u", &u}, {"b", &b}, {"d", &d},
                                         {"list", json::arrayOf(list, readItem)}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), error);
    }

    // The lenient reader takes what it can and still reports the first problem.
    auto doc = json::parseObject(R"({"a": 1, "b": "two", "c": "three"})", "test record");
    std::string a = "keep", b, c;
    // Unlike readFields, this goes on after a bad field: a keeps its old value, b and c are
    // filled, and the error for a is still returned.
    auto r = json::readEveryField(*doc, {{"a", &a}, {"b", &b}, {"c", &c}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), R"(field "a": expected a string, got a number)");
    EXPECT_EQ(a, "keep");
    EXPECT_EQ(b + c, "twothree");

    // Parsing names what was read.
    for (const auto& [text, error] : std::vector<Case>{{"{\"a\": 1", "test record: invalid JSON at byte 8"},
                                                        {"", "test record: invalid JSON at byte 1"},
                                                        {"[1]", "test record: expected an object, got an array"},
                                                        {"\"x\"", "test record: expected an object, got a string"}}) {
        // Positions count from 1. The text {"a": 1 has 7 bytes, so the missing brace is reported
        // at byte 8, one past the end; empty text fails at byte 1.
        auto parsed = json::parseObject(text, "test record");
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), error);
    }
    EXPECT_TRUE(json::parseObject("null", "test record"));
}

TEST(TimeTest, TextForms)
{
    // The C library keeps the zone it read last, so each change of TZ is followed by tzset().
    test::ScopedEnv tz("TZ", "UTC");
    ::tzset();
    auto t = std::chrono::system_clock::from_time_t(1741338902); // 2025-03-07 09:15:02 UTC, a Friday
    EXPECT_EQ(time::formatRfc3339(t), "2025-03-07T09:15:02Z");
    EXPECT_EQ(time::formatLogStamp(t), "2025/03/07 09:15:02");
    EXPECT_EQ(time::formatDate(t), "2025-03-07");
    EXPECT_EQ(time::weekday(t), 5);
    {
        // POSIX zone texts count hours west of Greenwich as positive, the reverse of RFC 3339.
        // CET-1 is therefore +01:00, and XST+03:30 turns 09:15:02 UTC into 05:45:02-03:30.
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
    // Units below the largest one are written even when they are zero.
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
    // A message that brings its own newline must not leave an empty line behind; one would fail
    // the layout below.
    ORVEK_LOG("ends with newline\n");
    // The logger has to let go of the handle before fclose, or a later log line would write to a
    // closed file.
    log::reset();
    std::fclose(file);

    std::string text = test::readFile(dir.file("log"));
    std::istringstream lines(text);
    // The whole line must match, so two threads' texts mixed in one line, or a line cut in two,
    // would fail.
    const std::regex layout(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d common_test\.cpp:\d+: (thread \d line \d+ x{100}|ends with newline))");
    int count = 0;
    for (std::string l; std::getline(lines, l); ++count)
        ASSERT_TRUE(std::regex_match(l, layout)) << l;
    // 4 threads × 200 lines + the 1 line logged after them = 801, so no line was lost.
    EXPECT_EQ(count, 801);
}

} // namespace
} // namespace orvek
