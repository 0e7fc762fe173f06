/*
 * Tests the Liquidsoap controller through its public methods: the files it generates, the status
 * it reports, its search for the engine binary and its handling of a real child process. The base
 * fixture supplies a temporary folder, a movable clock, a private environment map and a shared
 * configuration, and make() joins them into a controller. Tests then change the shared
 * configuration and check that the existing controller follows. The process tests put small shell
 * scripts in the engine's place, and a script has to be generated or installed before Start can
 * succeed. State that callbacks write to must outlive the controller, or the callback must be
 * cleared first.
 */
#include "liquidsoap/controller.h"

#include <atomic>
#include <ctime>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <set>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets/assets.h"
#include "common/files.h"
#include "common/logger.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace orvek::liquidsoap {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The mask drops the file type bits, so a regular file and a folder compare alike: 0100600 gives
// 0600. If stat fails, the expectation fails and the zeroed struct yields 0, which matches none of
// the modes expected here.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The path must contain a slash, because everything before the last one is created as the parent
// folder. Calling it again on the same path replaces the program, which the crash test uses to
// swap in an engine that keeps running.
void writeExecutable(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(path.substr(0, path.rfind('/')));
    test::writeFile(path, text);
    ::chmod(path.c_str(), 0755);
}

// The search text must not be empty, since an empty string matches at every position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that itself contains the search
    // text is not replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A fixed, controllable clock: 2025-03-07 14:05:09 UTC plus whatever the test adds.
struct TestClock {
    // Copies of the clock and the functions made by fn() share this one counter, so advance() also
    // moves the time of controllers that already exist. It is atomic so that a read from another
    // thread is well defined.
    std::shared_ptr<std::atomic<std::int64_t>> offsetSeconds = std::make_shared<std::atomic<std::int64_t>>(0);

    std::function<Controller::Clock::time_point()> fn() const
    {
        // Copying the pointer lets the returned function keep the counter alive without referring
        // back to this object.
        auto offset = offsetSeconds;
        return [offset] {
            using namespace std::chrono;
            // With an offset of 90 the result is 14:05:09 plus 1 minute 30, so 14:06:39 on the
            // same day.
            return Controller::Clock::time_point(sys_days{2025y / March / 7} + 14h + 5min + 9s +
                                                 seconds(offset->load()));
        };
    }
    void advance(std::chrono::seconds s) { *offsetSeconds += s.count(); }
};

// Shared base of the controller tests. Nothing is generated or started here; each test builds its
// controller with make(), often after preparing files or settings.
class ControllerTest : public ::testing::Test {
protected:
    // The member tz sets the variable before this body runs, and tzset then makes the C library
    // read it. Without a fixed zone, local times would depend on the computer running the tests.
    ControllerTest() : tz("TZ", "UTC")
    {
        ::tzset();
        config::Config c = config::DefaultConfig();
        c.MediaCacheDir = dir.path() + "/data/media";
        c.LogDir = dir.path() + "/data/logs";
        // The last two values are deliberately different: the tests expect "live-pw" as the live
        // input's password and check that "s3cret" stays out of the script.
        c.Profiles = {{"Main", "https://api.example.test", "abc", "key", "s3cret", "live-pw"}};
        c.ActiveProfile = "Main";
        shared = std::make_shared<config::SharedConfig>(c);
    }
    ~ControllerTest() override { ::tzset(); }

    // Fills in just the options the caller left unset, so a test can override one, such as a
    // delay, and keep the isolated defaults for the others.
    std::unique_ptr<Controller> make(ControllerOptions options = {})
    {
        if (!options.clock)
            options.clock = clock.fn();
        // The lookup reads the fixture's map at the time of each call, so entries added after
        // make() are seen too. It holds a pointer to the fixture, so the controller must not
        // outlive it.
        if (!options.getenv)
            options.getenv = [this](const std::string& name) -> std::optional<std::string> {
                auto it = env.find(name);
                return it == env.end() ? std::nullopt : std::optional(it->second);
            };
        // One place inside the temporary folder replaces the usual install locations; otherwise an
        // engine installed on this computer could be found and change the result.
        if (!options.fixedPaths)
            options.fixedPaths = std::vector<std::string>{dir.path() + "/fixed/liquidsoap"};
        return std::make_unique<Controller>(shared, options);
    }

    // Works before or after make(), because the controller holds the same shared configuration and
    // looks the binary up when it needs it.
    void setBinary(const std::string& value)
    {
        shared->modify([&](config::Config& c) { c.LiquidsoapBinary = value; });
    }

    // Declared first and therefore destroyed last, so the folder outlasts the other members.
    TempDir dir;
    test::ScopedEnv tz;
    TestClock clock;
    std::map<std::string, std::string> env;
    std::shared_ptr<config::SharedConfig> shared;
};

TEST_F(ControllerTest, DefaultGenerationMatchesTheGoldenScript)
{
    auto controller = make();
    log::Capture logs;
    ASSERT_TRUE(controller->GenerateConfig("Station abc"));

    EXPECT_EQ(controller->engineDir(), dir.path() + "/data/liquidsoap");
    // The temporary folder has a different name on each run, so its path is replaced by a fixed
    // one before the comparison.
    std::string script = replaceAll(test::readFile(controller->configPath()), dir.path(), "/TMP");
    const std::string golden = std::string(ORVEK_LIQUIDSOAP_GOLDEN_DIR) + "/station.liq";
    // ORVEK_UPDATE_GOLDEN=1 rewrites the expected file after a deliberate change; review its diff.
    if (std::getenv("ORVEK_UPDATE_GOLDEN"))
        test::writeFile(golden, script);
    // After a rewrite this compares the script with the text just stored, so a run that updates
    // the golden file proves nothing about the script.
    EXPECT_EQ(script, test::readFile(golden));

    // The default target is built from the active profile's station ID: "abc" gives the user
    // source_abc and the mount /station_abc on port 8000.
    EXPECT_TRUE(logs.contains("📋 Using default Icecast config:"));
    EXPECT_TRUE(logs.contains("   Username: source_abc"));
    EXPECT_TRUE(logs.contains("   Config will connect to: http://localhost:8000/station_abc"));
    EXPECT_FALSE(logs.contains("Password"));
    EXPECT_FALSE(logs.contains(std::string(kDefaultIcecastPassword)));

    auto info = controller->GetIcecastConnectionInfo();
    EXPECT_EQ(std::get<std::string>(info["url"]), "http://localhost:8000/station_abc");
    EXPECT_EQ(std::get<std::int64_t>(info["port"]), 8000);
    // The connection info leaves the password out altogether instead of returning a masked one.
    EXPECT_EQ(info.count("password"), 0u);
}

TEST_F(ControllerTest, GenerationWritesItsFilesWithTheirModesAndKeepsThePlaylist)
{
    auto controller = make();
    // No generation has happened yet, so the folder must already exist once the controller is
    // constructed.
    EXPECT_EQ(modeOf(controller->engineDir()), 0755u);
    // The icecast info is empty before the first generation.
    EXPECT_EQ(std::get<std::int64_t>(controller->GetIcecastConnectionInfo()["port"]), 0);

    log::Capture logs;
    // The quote inside the password tests two things at once: its escaping in the script, and the
    // logged length, which counts the raw characters (3 + 1 + 6 = 10).
    IcecastConfig target{"stream.example.test", 8443, "src", "top\"secret", "/live-main"};
    ASSERT_TRUE(controller->GenerateConfigWithIcecast("Station abc", target));
    EXPECT_TRUE(logs.contains("📋 Using provided Icecast config:"));
    EXPECT_TRUE(logs.contains("   Password: [REDACTED - 10 chars]"));
    // Even the first part of the password must not show up in the log.
    EXPECT_FALSE(logs.contains("top"));

    // The script contains passwords and is readable by its owner alone. The playlist and the
    // filler audio hold no secrets and get the wider mode.
    EXPECT_EQ(modeOf(controller->configPath()), 0600u);
    EXPECT_EQ(modeOf(controller->GetPlaylistPath()), 0644u);
    EXPECT_EQ(modeOf(controller->fallbackPath()), 0644u);
    EXPECT_EQ(test::readFile(controller->GetPlaylistPath()), "");
    auto audio = assets::fallbackAudio();
    EXPECT_EQ(test::readFile(controller->fallbackPath()),
              std::string(reinterpret_cast<const char*>(audio.data()), audio.size()));
    // The exact size catches a filler that was cut short or swapped when it was embedded, and the
    // ID3 tag shows that the data begins like a tagged MP3.
    EXPECT_EQ(audio.size(), 1321703u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(audio.data()), 3), "ID3");
    const std::string script = test::readFile(controller->configPath());
    // An unescaped quote would end the string early and break the script's syntax.
    EXPECT_NE(script.find(R"(  password="top\"secret",)"), std::string::npos);
    EXPECT_NE(script.find(R"(  host="stream.example.test",)"), std::string::npos);

    // A second generation rewrites script and filler but not the playlist; an older wider mode
    // on the script does not survive.
    const std::string playlist = "#EXTM3U\n/media/a.mp3\n";
    // The playlist gets real content and the filler gets junk, so the next generation shows which
    // of the two it keeps and which it overwrites.
    test::writeFile(controller->GetPlaylistPath(), playlist);
    test::writeFile(controller->fallbackPath(), "junk");
    ::chmod(controller->configPath().c_str(), 0644);
    ASSERT_TRUE(controller->GenerateConfig("Station abc"));
    EXPECT_EQ(test::readFile(controller->GetPlaylistPath()), playlist);
    EXPECT_EQ(test::readFile(controller->fallbackPath()).size(), audio.size());
    EXPECT_EQ(modeOf(controller->configPath()), 0600u);
    // GenerateConfig goes back to the default target; the host given to the earlier
    // GenerateConfigWithIcecast call does not carry over.
    EXPECT_NE(test::readFile(controller->configPath()).find("host=\"localhost\""), std::string::npos);
}

// A script kept from an earlier start goes in as it is, owner-only, with its companions; the
// status describes the target it was given. Scripts that differ only in when they were made
// make the same engine.
TEST_F(ControllerTest, AKeptScriptIsUsedAsItIs)
{
    auto controller = make();
    ASSERT_TRUE(controller->GenerateConfig("Station abc"));
    const std::string generated = test::readFile(controller->configPath());
    // An hour's difference changes the generation time in the script, so the two texts differ byte
    // for byte while sameScript still treats them as equal.
    clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(controller->GenerateConfig("Station abc"));
    const std::string later = test::readFile(controller->configPath());
    EXPECT_NE(later, generated);
    EXPECT_TRUE(sameScript(later, generated));
    // A different Icecast target is a real difference, so sameScript must not be so loose that it
    // accepts this one.
    ASSERT_TRUE(controller->GenerateConfigWithIcecast("Station abc", IcecastConfig{"h", 1, "u", "p", "/m"}));
    EXPECT_FALSE(sameScript(test::readFile(controller->configPath()), generated));

    auto fresh = make();
    // The new controller works in the same folder, so the first one's files are removed. Otherwise
    // the checks below could pass on leftovers instead of on what UseScript wrote.
    for (const std::string& path : {fresh->configPath(), fresh->GetPlaylistPath(), fresh->fallbackPath()})
        std::filesystem::remove(path);
    // The kept script still names localhost, while the target passed along names another host. The
    // URL checked below therefore shows that the status comes from this argument and is not read
    // out of the script.
    ASSERT_TRUE(fresh->UseScript(generated, IcecastConfig{"kept.example.test", 8010, "src", "", "/kept"}));
    // The live input's settings have not changed since the script was made, so nothing in it needs
    // adapting and it is stored byte for byte.
    EXPECT_EQ(test::readFile(fresh->configPath()), generated);
    EXPECT_EQ(modeOf(fresh->configPath()), 0600u);
    EXPECT_TRUE(std::filesystem::exists(fresh->GetPlaylistPath()));
    EXPECT_TRUE(std::filesystem::exists(fresh->fallbackPath()));
    auto info = fresh->GetIcecastConnectionInfo();
    EXPECT_EQ(std::get<std::string>(info["url"]), "http://kept.example.test:8010/kept");
}

TEST_F(ControllerTest, FadeDurationReachesTheScriptOnlyWhenPositive)
{
    auto controller = make();
    // Zero is accepted and logged, but the script keeps its default of 1.5 seconds. The value 3.0
    // then replaces that default on the same controller.
    for (auto [set, expected] : {std::pair{0.0, "fade_duration = 1.5\n"}, std::pair{3.0, "fade_duration = 3.0\n"}}) {
        log::Capture logs;
        controller->SetFadeDuration(set);
        EXPECT_TRUE(logs.contains(fmt::format("[Liquidsoap] Fade duration set to {:.1f} seconds", set)));
        ASSERT_TRUE(controller->GenerateConfig("S"));
        EXPECT_NE(test::readFile(controller->configPath()).find(expected), std::string::npos) << set;
    }
}

// Without a profile the station ID is empty, but the live input is never left open: it gets
// the controller's spare password, the same in the script and in what the capture is told.
TEST_F(ControllerTest, NoActiveProfileLeavesStationIDEmptyAndTheLiveInputLocked)
{
    shared->modify([](config::Config& c) { c.ActiveProfile = "Missing"; });
    auto controller = make();
    ASSERT_TRUE(controller->GenerateConfig("Station "));
    const std::string script = test::readFile(controller->configPath());
    // The two spaces are intended: the name passed in ends with one, and the template adds another
    // before the brackets, which stay empty without a station ID.
    EXPECT_NE(script.find("# Station: Station  ()\n"), std::string::npos);
    EXPECT_NE(script.find("  user=\"source_\",\n"), std::string::npos);
    const std::string spare = std::get<std::string>(controller->GetHarborConnectionInfo()["password"]);
    EXPECT_EQ(spare.size(), 32u);
    // Including the start of the buffer line ties the match to the live input, since the Icecast
    // output has a password line of its own.
    EXPECT_NE(script.find("  password=\"" + spare + "\",\n  buffer="), std::string::npos);
    // The spare password stays the same across generations. A fresh one each time would make
    // unchanged settings look like a changed script.
    ASSERT_TRUE(controller->GenerateConfig("Station "));
    EXPECT_TRUE(sameScript(test::readFile(controller->configPath()), script));
}

TEST_F(ControllerTest, WriteFailuresAreReportedStepByStep)
{
    auto controller = make();
    // A folder where the script should be: the script cannot be replaced.
    ASSERT_EQ(::mkdir(controller->configPath().c_str(), 0755), 0);
    ::mkdir((controller->configPath() + "/x").c_str(), 0755);
    // The folder in the script's place is not empty, so it cannot be removed or replaced by a
    // plain file.
    log::Capture logs;
    auto r = controller->GenerateConfig("S");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("failed to write config file: ")) << r.error().message();
    EXPECT_TRUE(logs.contains("❌ Failed to write config file: "));
    // The script is written first and a failure there ends the generation, so the playlist is not
    // created.
    EXPECT_FALSE(files::exists(controller->GetPlaylistPath()));
    // Icecast values are stored even though the write failed.
    EXPECT_EQ(std::get<std::string>(controller->GetIcecastConnectionInfo()["mount"]), "/station_abc");
}

TEST_F(ControllerTest, HarborInfoDescribesTheLiveInput)
{
    shared->modify([](config::Config& c) { c.LiquidsoapPort = 8123; });
    auto controller = make();
    auto info = controller->GetHarborConnectionInfo();
    // Unlike the Icecast info, this map does include the password, because a local source needs it
    // to connect to the live input.
    EXPECT_EQ(info, (StatusMap{{"host", std::string("localhost")},
                               {"port", std::int64_t{8123}},
                               {"mount", std::string("/live")},
                               {"password", std::string("live-pw")},
                               {"bind_address", std::string("127.0.0.1")},
                               {"format", std::string("MP3 or OGG")},
                               {"example_url", std::string("http://localhost:8123/live")}}));

    // Open to other computers: every address, still the live input's own password. The API
    // secret reaches the engine's script in neither case, nor does an empty password.
    for (bool remote : {false, true}) {
        // The setting changes under an existing controller, so both the info and the next
        // generation must read the configuration anew instead of keeping a copy from construction.
        shared->modify([&](config::Config& c) { c.AcceptRemoteLive = remote; });
        EXPECT_EQ(controller->GetHarborConnectionInfo()["bind_address"],
                  liquidsoap::StatusValue(std::string(remote ? "0.0.0.0" : "127.0.0.1")));
        ASSERT_TRUE(controller->GenerateConfig("Station"));
        const std::string script = files::readFile(controller->configPath()).value_or("");
        EXPECT_THAT(script, HasSubstr(remote ? "settings.harbor.bind_addrs.set([\"0.0.0.0\"])"
                                             : "settings.harbor.bind_addrs.set([\"127.0.0.1\"])"));
        EXPECT_THAT(script, HasSubstr("password=\"live-pw\""));
        EXPECT_THAT(script, Not(HasSubstr("s3cret")));
        // A source over a network gets room for its jitter; this computer's capture goes live sooner.
        EXPECT_THAT(script, HasSubstr(remote ? "  buffer=1.5,\n  max=5.0,\n" : "  buffer=0.5,\n  max=2.0,\n"));
    }
    // An empty live password must not be written as it is, and the API secret must not be used in
    // its place.
    shared->modify([](config::Config& c) { c.Profiles[0].HarborPassword.clear(); });
    ASSERT_TRUE(controller->GenerateConfig("Station"));
    const std::string script = files::readFile(controller->configPath()).value_or("");
    EXPECT_THAT(script, Not(HasSubstr("s3cret")));
    EXPECT_THAT(script, Not(HasSubstr("password=\"\"")));
}

// One row of the binary search table. The files are created before the search runs, and the {T}
// marker lets a static row name paths in a folder that exists only at run time.
struct SearchCase {
    std::string name;
    std::string configured;
    std::vector<std::string> files;     // relative to the temp dir; made executable
    std::string expected;               // relative to the temp dir; empty: not found
    std::vector<std::string> logged;    // fragments that must be logged ({T} = temp dir)
    std::vector<std::string> notLogged;
};

// GoogleTest finds this function through the parameter's namespace and prints the case name in
// failures instead of the raw bytes of the struct.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

// Joins the controller fixture with the table, so each row gets its own temporary folder and
// configuration.
class BinarySearch : public ControllerTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(BinarySearch, FollowsConfiguredPathThenPATHThenFixedPlaces)
{
    const auto& c = GetParam();
    // The first PATH entry is never created, so the search has to get past a missing folder before
    // it reaches the second one.
    env["PATH"] = dir.path() + "/empty:" + dir.path() + "/bin";
    env["HOME"] = dir.path() + "/home";
    for (const auto& f : c.files)
        writeExecutable(dir.path() + "/" + f, "#!/bin/sh\n");
    setBinary(c.configured);
    log::Capture logs;
    // An empty string means that nothing was found; there is no separate error at this level.
    std::string found = make()->findLiquidsoapBinary();
    EXPECT_EQ(found, c.expected.empty() ? "" : dir.path() + "/" + c.expected);
    for (const auto& fragment : c.logged)
        EXPECT_TRUE(logs.contains(replaceAll(fragment, "{T}", dir.path()))) << fragment << "\n" << logs.text();
    for (const auto& fragment : c.notLogged)
        EXPECT_FALSE(logs.contains(replaceAll(fragment, "{T}", dir.path()))) << fragment;
}

// The rows cover the order of the search. With "$HOME/bin/liquidsoap" configured and just the
// fixed place filled, the expanded path is checked first, then PATH is searched for the unexpanded
// text, and then the fixed place matches. When a configured path exists it wins, even with another
// copy in PATH. The closing function turns row names into test names, so they must be unique and
// hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinarySearch,
    ::testing::Values(
        SearchCase{"DefaultNameGoesToPATH", "liquidsoap", {"bin/liquidsoap"}, "bin/liquidsoap",
                   {"🔍 Looking for Liquidsoap in PATH: liquidsoap", "✅ Found Liquidsoap in PATH: {T}/bin/liquidsoap"},
                   {"user-configured"}},
        SearchCase{"EmptyBehavesAsDefault", "", {"bin/liquidsoap"}, "bin/liquidsoap",
                   {"🔍 Looking for Liquidsoap in PATH: liquidsoap"}, {"user-configured"}},
        SearchCase{"ExpandedHomePath", "$HOME/bin/liquidsoap", {"home/bin/liquidsoap", "bin/liquidsoap"},
                   "home/bin/liquidsoap",
                   {"🔍 Checking user-configured Liquidsoap path: {T}/home/bin/liquidsoap",
                    "✅ Found Liquidsoap at configured path: {T}/home/bin/liquidsoap"},
                   {"Looking for Liquidsoap in PATH"}},
        SearchCase{"BracedExpansion", "${HOME}/bin/liquidsoap", {"home/bin/liquidsoap"}, "home/bin/liquidsoap",
                   {"✅ Found Liquidsoap at configured path: {T}/home/bin/liquidsoap"}, {}},
        SearchCase{"MissingConfiguredFallsBackToFixedPlaces", "$HOME/bin/liquidsoap", {"fixed/liquidsoap"},
                   "fixed/liquidsoap",
                   {"⚠️  Configured path not found: {T}/home/bin/liquidsoap, trying auto-detect...",
                    "🔍 Looking for Liquidsoap in PATH: $HOME/bin/liquidsoap",
                    "⚠️  Liquidsoap not found in PATH, checking common locations...",
                    "   Checking: {T}/fixed/liquidsoap", "✅ Found Liquidsoap at: {T}/fixed/liquidsoap"},
                   {}},
        SearchCase{"BareNameThroughPATH", "liquidsoap-2.3", {"bin/liquidsoap-2.3"}, "bin/liquidsoap-2.3",
                   {"⚠️  Configured path not found: liquidsoap-2.3, trying auto-detect...",
                    "✅ Found Liquidsoap in PATH: {T}/bin/liquidsoap-2.3"},
                   {}},
        SearchCase{"NothingFound", "liquidsoap", {}, "",
                   {"❌ Liquidsoap binary not found in PATH or common locations",
                    "   Searched: PATH and [{T}/fixed/liquidsoap]",
                    "   💡 Set the path manually in Settings → Advanced → Liquidsoap"},
                   {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ControllerTest, DefaultFixedPlacesAreTheFiveKnownOnes)
{
    // The default places take the home folder from the process environment, not from the injected
    // lookup, which returns nothing below. That is why the real variable is set here.
    test::ScopedEnv home("HOME", dir.path() + "/h");
    env["PATH"] = "";
    ControllerOptions options;
    options.clock = clock.fn();
    options.getenv = [](const std::string&) { return std::optional<std::string>(); };
    // Built directly because make() would fill in fixedPaths and hide the default list.
    Controller controller(shared, options);
    setBinary("liquidsoap-none");
    log::Capture logs;
    const std::string found = controller.findLiquidsoapBinary();
    const std::string searched = fmt::format(
        "   Searched: PATH and [{0}/h/.opam/5.0.0/bin/liquidsoap {0}/h/.opam/default/bin/liquidsoap "
        "/opt/homebrew/bin/liquidsoap /usr/local/bin/liquidsoap /usr/bin/liquidsoap]",
        dir.path());
    // Three of the five places are real system paths. If this computer has an engine in one of
    // them, the search stops there and never logs the full list, so the test settles for the first
    // place checked.
    if (found.empty())
        EXPECT_TRUE(logs.contains(searched)) << logs.text();
    else
        EXPECT_TRUE(logs.contains("   Checking: " + dir.path() + "/h/.opam/5.0.0/bin/liquidsoap"));
}

TEST(FormatTest, UptimesAndByteCounts)
{
    using namespace std::chrono;
    // Larger units appear once they are needed and the smaller ones then stay, even at zero: 3601
    // seconds give 1h 0m 1s. Fractions of a second are cut off, not rounded, and hours run past 24
    // without turning into days.
    const std::pair<nanoseconds, std::string> durations[] = {
        {0s, "0s"}, {59s, "59s"}, {61s, "1m 1s"}, {90s, "1m 30s"}, {3601s, "1h 0m 1s"},
        {59min + 59s + 999ms, "59m 59s"}, {26h + 3min, "26h 3m 0s"},
    };
    for (const auto& [d, text] : durations)
        EXPECT_EQ(formatUptime(d), text);

    // The unit is chosen before rounding: 1048575 bytes are just under one MB, so they stay in KB
    // and 1023.999 is shown as 1024.00. The last size is larger than 32 bits can hold.
    const std::pair<std::int64_t, std::string> sizes[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.00 KB"}, {16384, "16.00 KB"}, {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"}, {1440 * 1024, "1.41 MB"}, {1073741824, "1.00 GB"}, {5368709120, "5.00 GB"},
    };
    for (const auto& [b, text] : sizes)
        EXPECT_EQ(formatBytes(b), text) << b;
}

// Adds a long-running substitute for the engine, so starting and stopping act on a real process
// without Liquidsoap being installed.
class ProcessTest : public ControllerTest {
protected:
    // A stand-in engine that runs until killed.
    std::unique_ptr<Controller> makeWithFakeEngine()
    {
        // With exec, sleep takes over the shell's process, so the PID the controller knows is the
        // one that is sleeping. Without it, killing the shell could leave the sleep behind.
        writeExecutable(dir.path() + "/bin/fake-engine", "#!/bin/sh\nexec sleep 300\n");
        setBinary(dir.path() + "/bin/fake-engine");
        auto controller = make();
        // Start refuses to run without a script file, so one is generated before the controller is
        // handed out.
        EXPECT_TRUE(controller->GenerateConfig("S"));
        return controller;
    }
};

TEST_F(ProcessTest, StatusBeforeWhileAndAfterRunning)
{
    auto controller = makeWithFakeEngine();
    // The keys are in alphabetical order because the comparison below uses the order in which the
    // map is iterated.
    const std::vector<std::string> baseKeys{"config_path", "harbor_port", "log_path", "pid", "running"};
    auto keys = [](const StatusMap& m) {
        std::vector<std::string> k;
        for (const auto& [key, value] : m)
            k.push_back(key);
        return k;
    };

    StatusMap before = controller->GetStatus();
    EXPECT_EQ(keys(before), baseKeys);
    EXPECT_EQ(before["running"], StatusValue(false));
    EXPECT_EQ(before["pid"], StatusValue(std::int64_t{0}));
    EXPECT_EQ(before["harbor_port"], StatusValue(std::int64_t{8001}));
    EXPECT_EQ(before["config_path"], StatusValue(controller->configPath()));
    EXPECT_EQ(before["log_path"], StatusValue(dir.path() + "/data/logs/liquidsoap.log"));

    ASSERT_TRUE(controller->Start());
    EXPECT_TRUE(controller->IsRunning());
    // A second Start is refused with an error and leaves the running process alone.
    auto again = controller->Start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "liquidsoap is already running");

    // Moving the clock stands in for 90 seconds of streaming, so the figures below are exact and
    // the test does not have to wait.
    clock.advance(90s);
    StatusMap running = controller->GetStatus();
    // The five base keys plus eight that exist just while the engine runs.
    EXPECT_EQ(running.size(), 13u);
    const std::int64_t pid = std::get<std::int64_t>(running["pid"]);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(running["running"], StatusValue(true));
    EXPECT_EQ(running["uptime_seconds"], StatusValue(std::int64_t{90}));
    EXPECT_EQ(running["uptime_formatted"], StatusValue(std::string("1m 30s")));
    EXPECT_EQ(running["bitrate_kbps"], StatusValue(std::int64_t{128}));
    EXPECT_EQ(running["bandwidth_kbps"], StatusValue(std::int64_t{128}));
    EXPECT_EQ(running["bandwidth_formatted"], StatusValue(std::string("128 kbps")));
    // The amount is calculated from bitrate and uptime: 128 kbps times 90 seconds, divided by 8
    // bits, is 1440 KB. Divided by 1024 that is 1.40625, shown as 1.41 MB.
    EXPECT_EQ(running["total_streamed_kb"], StatusValue(std::int64_t{1440}));
    EXPECT_EQ(running["total_streamed_formatted"], StatusValue(std::string("1.41 MB")));
    // The start time stays at the clock's first value, although the clock has since moved on by 90
    // seconds.
    EXPECT_EQ(running["started_at"], StatusValue(std::string("2025-03-07T14:05:09Z")));

    auto json = toJson(running);
    EXPECT_TRUE(json["running"].is_boolean());
    EXPECT_TRUE(json["pid"].is_number_integer());
    EXPECT_EQ(json["uptime_formatted"], "1m 30s");

    // Capturing begins before Stop, so a crash message printed at any point during the shutdown
    // would be caught.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(controller->Stop());
    StatusMap after = controller->GetStatus();
    EXPECT_EQ(keys(after), baseKeys);
    EXPECT_EQ(after["running"], StatusValue(false));
    // After a stop the PID of the last process is still reported; it is 0 just as long as no
    // process has been started. Callers must look at the running flag, not at the PID.
    EXPECT_EQ(after["pid"], StatusValue(pid));
    // Our own stop is not reported as a crash, and the process is gone.
    ASSERT_TRUE(controller->Stop());
    // The controller is destroyed before the output is read, so anything it prints while shutting
    // down is included.
    controller.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("exited unexpectedly"), std::string::npos);
    // Signal 0 sends nothing and just tests whether the PID exists. A process that ended but was
    // not yet waited for would still count as existing, so this also shows that it was reaped.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

TEST_F(ProcessTest, StartFailuresLeaveTheControllerIdle)
{
    auto controller = make();
    log::Capture logs;
    // Nothing has been generated yet, so Start stops at the missing script.
    auto missing = controller->Start();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "liquidsoap config file not found: " + controller->configPath());
    EXPECT_TRUE(logs.contains("❌ Liquidsoap config file not found: " + controller->configPath()));

    ASSERT_TRUE(controller->GenerateConfig("S"));
    // A file that exists but cannot be executed: found by the configured-path step, fails to start.
    test::writeFile(dir.path() + "/not-executable", "x");
    setBinary(dir.path() + "/not-executable");
    auto refused = controller->Start();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("failed to start liquidsoap: ")) << refused.error().message();
    EXPECT_TRUE(logs.contains("❌ Failed to start Liquidsoap: "));
    EXPECT_FALSE(controller->IsRunning());
    // A failed launch must not leave a PID behind that a later status or stop would take for a
    // real process.
    EXPECT_EQ(controller->GetStatus()["pid"], StatusValue(std::int64_t{0}));
}

TEST_F(ProcessTest, RestartGivesUpAfterFiveAttempts)
{
    ControllerOptions options;
    options.restartDelayBase = 1ms;
    auto controller = make(options);
    ASSERT_TRUE(controller->GenerateConfig("S"));
    // No engine can be found at all: the configured path does not exist, the environment map has
    // no PATH and the fixed place is empty. Each attempt therefore fails in the same way.
    setBinary(dir.path() + "/nowhere/liquidsoap");
    log::Capture logs;
    auto r = controller->Restart();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "failed to start liquidsoap after 5 retries: liquidsoap binary not found (install with: brew install "
              "liquidsoap or opam install liquidsoap, or set path in Settings → Advanced)");
    int retries = 0;
    for (const auto& line : logs.lines())
        if (line.starts_with("Failed to start Liquidsoap (attempt "))
            ++retries;
    // Five attempts are made, but the retry line is logged after the first four; the fifth failure
    // becomes the returned error instead.
    EXPECT_EQ(retries, 4);
    EXPECT_TRUE(logs.contains("Failed to start Liquidsoap (attempt 4/5), retrying..."));
    EXPECT_FALSE(logs.contains("attempt 5/5"));
}

// Destroying the controller cuts a Restart's waits short; the caller learns why.
TEST_F(ProcessTest, RestartCutShortByDestructionNamesItsCause)
{
    // These variables are declared before the controller and so outlive it, which matters because
    // the exit callback still uses them while the controller shuts down.
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    ControllerOptions options;
    options.restartDelayBase = 60s; // never waited out here
    options.onMonitorExit = [&](std::int64_t) {
        std::lock_guard lock(m);
        stopped = true;
        cv.notify_all();
    };
    writeExecutable(dir.path() + "/bin/fake-engine", "#!/bin/sh\nexec sleep 300\n");
    setBinary(dir.path() + "/bin/fake-engine");
    auto controller = make(options);
    ASSERT_TRUE(controller->GenerateConfig("S"));
    ASSERT_TRUE(controller->Start());

    // Stays empty until Restart returns, which keeps "no result yet" apart from a returned
    // failure.
    std::optional<Status> restarted;
    // Restart would block this thread in its 60 second wait, so it runs on another one while this
    // thread destroys the controller.
    std::thread restarter([&] { restarted = controller->Restart(); });
    {
        // The old engine ending shows that Restart is under way, past its Stop.
        std::unique_lock lock(m);
        // This is an expectation and not an assertion on purpose: returning early with the thread
        // still joinable would end the whole test program.
        EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return stopped; }));
    }
    // The destructor runs while Restart is still inside the controller, so it has to wake that
    // call and let it finish before the members go away.
    controller.reset();
    restarter.join();
    ASSERT_TRUE(restarted && !*restarted);
    // The count is 0 because the wait was cut short before any new start was tried, whereas five
    // failed attempts give 5.
    EXPECT_EQ(restarted->error().message(),
              "failed to start liquidsoap after 0 retries: restart cancelled: the engine controller is shutting down");
}

TEST_F(ProcessTest, RestartReplacesARunningEngine)
{
    ControllerOptions options;
    options.restartDelayBase = 1ms;
    writeExecutable(dir.path() + "/bin/fake-engine", "#!/bin/sh\nexec sleep 300\n");
    setBinary(dir.path() + "/bin/fake-engine");
    auto controller = make(options);
    ASSERT_TRUE(controller->GenerateConfig("S"));
    ASSERT_TRUE(controller->Start());
    auto first = std::get<std::int64_t>(controller->GetStatus()["pid"]);
    ASSERT_TRUE(controller->Restart());
    auto second = std::get<std::int64_t>(controller->GetStatus()["pid"]);
    // A new PID proves that the old process was replaced and not simply left running.
    EXPECT_NE(first, second);
    EXPECT_TRUE(controller->IsRunning());
}

// Each process's reports carry the generation that the signals show while it runs: a report
// still queued after a restart is known as the replaced process's.
TEST_F(ProcessTest, ReportsCarryTheGenerationOfTheirProcess)
{
    ControllerOptions options;
    options.restartDelayBase = 1ms;
    // The program prints one report line and then stays alive, so each start yields exactly one
    // report and the generation can be read while its process still runs.
    writeExecutable(dir.path() + "/bin/fake-engine", "#!/bin/sh\necho 'orvek-report alive 1.5'\nexec sleep 300\n");
    setBinary(dir.path() + "/bin/fake-engine");
    auto controller = make(options);
    ASSERT_TRUE(controller->GenerateConfig("S"));
    std::mutex m;
    std::condition_variable cv;
    std::vector<Report> reports;
    // Installed before Start, because the report is printed at once and could otherwise be missed.
    controller->SetOnReport([&](const Report& r) {
        std::lock_guard lock(m);
        reports.push_back(r);
        cv.notify_all();
    });
    // The number is the total since the beginning, not since the last call, so the wait after the
    // restart asks for 2.
    auto reported = [&](size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 60s, [&] { return reports.size() >= n; });
    };

    ASSERT_TRUE(controller->Start());
    ASSERT_TRUE(reported(1));
    // Read before the restart, while the first process is still the current one; afterwards the
    // signals show the new generation.
    const auto first = controller->GetSignals().generation;
    ASSERT_TRUE(controller->Restart());
    ASSERT_TRUE(reported(2));
    const auto second = controller->GetSignals().generation;
    EXPECT_NE(first, second);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(reports[0].generation, first);
        EXPECT_EQ(reports[1].generation, second);
        EXPECT_EQ(reports[1].clock, 1.5);
    }
    // The callback refers to the mutex and the list, which were declared after the controller and
    // are destroyed before it. It has to be removed while they still exist.
    controller->SetOnReport(nullptr);
    EXPECT_TRUE(controller->Stop());
}

TEST_F(ProcessTest, AnEngineThatEndsOnItsOwnIsReportedAndLeavesIdle)
{
    // When read meets the end of its input it fails, and the shell exits with status 3, a value
    // that is easy to recognise in the message.
    writeExecutable(dir.path() + "/bin/crashing-engine", "#!/bin/sh\nread _ || exit 3\n");
    setBinary(dir.path() + "/bin/crashing-engine");
    auto controller = make();
    ASSERT_TRUE(controller->GenerateConfig("S"));
    // This has to come before Start, because the process may end and be reported straight away.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(controller->Start());
    // Readiness poll: the monitor flips the state once the process has ended.
    for (int i = 0; i < 2000 && controller->IsRunning(); ++i)
        std::this_thread::sleep_for(5ms);
    // The loop waits at most 2000 times 5 ms, about 10 seconds. The output is taken as soon as
    // IsRunning turns false, so the monitor must print its message before it changes the state.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(controller->IsRunning());
    EXPECT_NE(out.find("Liquidsoap process exited unexpectedly: exit status 3\n"), std::string::npos) << out;
    // The old token is reused: a new start works.
    writeExecutable(dir.path() + "/bin/crashing-engine", "#!/bin/sh\nexec sleep 300\n");
    // The program was replaced under the same path, so the setting is unchanged and just the
    // leftover state of the crashed run could stand in the way.
    ASSERT_TRUE(controller->Start());
    EXPECT_TRUE(controller->Stop());
}

TEST_F(ProcessTest, AnOlderProcessEndingLateDoesNotTouchANewerRun)
{
    // With no grace, Stop gives up waiting at once, so the first process's monitor usually acts
    // only after the second start. Whatever the order, the newer run must stay untouched.
    std::mutex m;
    // The exit callback collects PIDs in a set, so the test can wait for the first process in
    // particular, whichever one ends first.
    std::condition_variable cv;
    std::set<std::int64_t> ended;
    ControllerOptions options;
    options.stopGrace = 0ms;
    options.onMonitorExit = [&](std::int64_t pid) {
        std::lock_guard lock(m);
        ended.insert(pid);
        cv.notify_all();
    };
    writeExecutable(dir.path() + "/bin/fake-engine", "#!/bin/sh\nexec sleep 300\n");
    setBinary(dir.path() + "/bin/fake-engine");
    auto controller = make(options);
    ASSERT_TRUE(controller->GenerateConfig("S"));

    testing::internal::CaptureStdout();
    ASSERT_TRUE(controller->Start());
    const auto first = std::get<std::int64_t>(controller->GetStatus()["pid"]);
    // Stop reports success even though the first process may still be shutting down; its monitor
    // finishes the work later.
    ASSERT_TRUE(controller->Stop());
    ASSERT_TRUE(controller->Start());
    const auto second = std::get<std::int64_t>(controller->GetStatus()["pid"]);
    {
        std::unique_lock lock(m);
        // The checks below mean something only once the first monitor has acted, since it is that
        // late action which could disturb the second run.
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return ended.count(first) > 0; }));
    }
    EXPECT_TRUE(controller->IsRunning());
    EXPECT_EQ(std::get<std::int64_t>(controller->GetStatus()["pid"]), second);
    EXPECT_TRUE(controller->Stop());
    // The first process ended because it was told to, so its late end must not be reported as a
    // crash either.
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("exited unexpectedly"), std::string::npos);
}

// Every start takes the live input of now, whichever script is installed: a start after the
// settings shut other computers out and made a new password, a reload, and a script kept from
// an earlier run that listened everywhere with an older password.
TEST_F(ProcessTest, EveryStartTakesTheLiveInputOfNow)
{
    // Set before the script is generated, so the kept text carries the open address and the old
    // password that later starts have to replace.
    shared->modify([](config::Config& c) { c.AcceptRemoteLive = true; });
    auto controller = makeWithFakeEngine();
    const std::string kept = test::readFile(controller->configPath());
    ASSERT_THAT(kept, HasSubstr(R"(settings.harbor.bind_addrs.set(["0.0.0.0"]))"));
    ASSERT_THAT(kept, HasSubstr(R"(password="live-pw")"));
    // Checks that the old address is gone and not merely joined by the new one, and that rewriting
    // the script keeps it readable by its owner alone.
    auto listensOnlyHereWith = [&](const std::string& password) {
        const std::string script = test::readFile(controller->configPath());
        EXPECT_THAT(script, HasSubstr(R"(settings.harbor.bind_addrs.set(["127.0.0.1"]))"));
        EXPECT_THAT(script, Not(HasSubstr("0.0.0.0")));
        EXPECT_THAT(script, HasSubstr("  password=\"" + password + "\",\n"));
        EXPECT_EQ(modeOf(controller->configPath()), 0600u);
    };
    auto setPassword = [&](const std::string& password) {
        shared->modify([&](config::Config& c) { c.Profiles[0].HarborPassword = password; });
    };

    ASSERT_TRUE(controller->Start());
    // Both settings change while the engine runs, and GenerateConfig is not called again. The next
    // Start alone has to bring the script up to date.
    shared->modify([](config::Config& c) { c.AcceptRemoteLive = false; });
    setPassword("new-pw");
    ASSERT_TRUE(controller->Stop()); // the engine ended; the supervisor starts it again
    log::Capture logs;
    ASSERT_TRUE(controller->Start());
    listensOnlyHereWith("new-pw");
    EXPECT_TRUE(logs.contains("[Liquidsoap] The live input's settings changed: applying them to the script"));

    setPassword("newer-pw");
    // Restart launches the engine through its own path, so it is checked separately for taking
    // over the new password.
    ASSERT_TRUE(controller->Restart());
    listensOnlyHereWith("newer-pw");
    ASSERT_TRUE(controller->Stop());

    // The live input is already adapted when the script is installed, so the check right after
    // this call comes before any Start.
    ASSERT_TRUE(controller->UseScript(kept, IcecastConfig{"kept.example.test", 8010, "src", "", "/kept"}));
    listensOnlyHereWith("newer-pw");
    ASSERT_TRUE(controller->Start());
    listensOnlyHereWith("newer-pw");
    EXPECT_THAT(test::readFile(controller->configPath()), Not(HasSubstr("live-pw")));
}

// Past its bound the engine's log moves to its one old copy, owner-only like the log itself,
// whatever mode an older copy had.
TEST_F(ProcessTest, TheEnginesOldLogIsOwnerOnly)
{
    ControllerOptions options;
    // The log is written with 65 bytes, 64 letters and a line break, so it is over the limit of 16
    // at the first check. The short interval keeps the test quick.
    options.logLimit = 16;
    options.logCheckEvery = 20ms;
    writeExecutable(dir.path() + "/bin/fake-engine", "#!/bin/sh\nexec sleep 300\n");
    setBinary(dir.path() + "/bin/fake-engine");
    auto controller = make(options);
    ASSERT_TRUE(controller->GenerateConfig("S"));
    const std::string old = controller->logPath() + ".1";
    // The older copy is given different text and a wider mode, so the test can tell when it has
    // been replaced and whether its mode was carried over.
    test::writeFile(old, "an older copy\n");
    ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
    // The log is filled before the engine starts, so Start must not empty an existing log, or
    // there would be nothing to move.
    test::writeFile(controller->logPath(), std::string(64, 'x') + "\n");
    ASSERT_TRUE(controller->Start());
    // The move happens during a periodic check while the engine runs, so the test polls for the
    // new content instead of looking once.
    ASSERT_TRUE(test::eventually([&] { return test::readFile(old).starts_with("xxxx"); }));
    EXPECT_EQ(modeOf(old), 0600u);
    EXPECT_TRUE(controller->Stop());
}

} // namespace
} // namespace orvek::liquidsoap
