// AuthClient end to end against devstation, and the devstation REST contract the other suites rely on.
#include <csignal>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth_client.h"
#include "common/logger.h"
#include "support/devstation.h"
#include "support/temp_dir.h"

namespace orvek::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

// SHA-256 of "abc".
constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The server and its directory live for the whole suite, so each test starts with a reset. Tests
// that count events depend on it: heartbeats are sent by more than one test, yet one of them
// expects a count of exactly 2.
class DevStationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The directory has to exist first, because the station file handed to the server is
        // written under its path.
        dir = new test::TempDir();
        test::StationOptions options;
        // The contents matter to later checks: "abc" gives the 3 byte size and the known checksum,
        // the ten digits give size 10, and the " - " in the first name separates artist from
        // title.
        options.mediaFiles = {{"Artist A - Alpha.mp3", "abc"}, {"beta.ogg", "0123456789"}};
        // The playlist entry "gone.mp3" has no media file and sets only a title, so it shows which
        // values the server fills in by itself.
        options.playlistsJson = R"([{"id":"pl-main","name":"Main","rotation_mode":"weighted",
            "tracks":[{"filename":"beta.ogg","weight":3,"duration_seconds":0},{"filename":"gone.mp3","title":"Gone"}]},
            {"id":"pl-2","name":"Second","tracks":[]}])";
        // Both blocks cover every day from 00:00 to 24:00, so the result does not depend on when
        // the suite runs. The disabled one has the higher priority, 9 against 1.
        options.scheduleJson = R"([{"id":"blk-all","station_id":"station-1","name":"All day","day_of_week":null,
            "start_time":"00:00:00","end_time":"24:00:00","source_type":"playlist","source_id":"pl-main",
            "priority":1,"enabled":true},
            {"id":"blk-off","name":"Off","day_of_week":null,"start_time":"00:00:00","end_time":"24:00:00",
            "source_type":"live","source_id":null,"priority":9,"enabled":false}])";
        station = new test::DevStation(test::writeStation(dir->path(), options));
    }

    static void TearDownTestSuite()
    {
        // The station goes before the directory, so its files are not removed under a running
        // server.
        delete station;
        delete dir;
        station = nullptr;
        dir = nullptr;
    }

    void SetUp() override { station->reset(); }

    static AuthClient client(const std::string& secret = "test-api-secret")
    {
        return AuthClient(station->baseUrl(), "test-api-key", secret);
    }

    // Parsing is told not to throw. A body that is not a JSON object, or has no "data" member,
    // gives a null value, so the caller's expectation fails instead of an exception ending the
    // test.
    static Json data(const http::Response& reply)
    {
        Json parsed = Json::parse(reply.body, nullptr, false);
        return parsed.is_object() ? parsed["data"] : Json();
    }

    static size_t count(const std::string& event) { return station->eventsNamed(event).size(); }

    static inline test::TempDir* dir = nullptr;
    static inline test::DevStation* station = nullptr;
};

TEST_F(DevStationTest, AgentCallsSucceedWithTheStationCredentials)
{
    // Set up before the client is made, so the checks at the end cover the log output of the whole
    // exchange.
    log::Capture capture;
    auto c = client();
    ASSERT_TRUE(c.Authenticate());
    auto token = c.GetToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 48u);

    ASSERT_TRUE(c.SendHeartbeat());
    ASSERT_TRUE(c.SendHeartbeat());
    EXPECT_EQ(count("rest:heartbeat"), 2u);

    auto cfg = c.GetStreamingConfig();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(*cfg, (StreamingConfig{"station-1", {"127.0.0.1", 8000, "source", "icecast-test-password", "/stream"}, {8001}}));
    // Checked only after the config call, when the password, the token and the secret have all
    // been used by the client and could have reached the log.
    EXPECT_FALSE(capture.contains("icecast-test-password"));
    EXPECT_FALSE(capture.contains(*token));
    EXPECT_FALSE(capture.contains("test-api-secret"));
}

TEST_F(DevStationTest, WrongCredentialsAndInjectedFaultsFailAuthentication)
{
    auto wrong = client("wrong-secret");
    auto status = wrong.Authenticate();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), R"(authentication failed with status 401: {"message":"invalid credentials"})");

    // The fault is spent by the next Authenticate, which returns the injected status and body in
    // its message. The call after that, on the same client, gets through, so a failed attempt does
    // not leave the client unusable.
    station->fault({{"route", "POST /api/agents/auth"}, {"status", 503}, {"body", "down for maintenance"}, {"once", true}});
    auto c = client();
    status = c.Authenticate();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "authentication failed with status 503: down for maintenance");
    EXPECT_TRUE(c.Authenticate()); // "once" faults clear themselves

    // 204 is a success code in HTTP, but the heartbeat must still count it as a failure. With no
    // body the message ends right after the colon and space. Without "once" the fault stays until
    // it is cleared below.
    station->fault({{"route", "POST /api/agents/heartbeat"}, {"status", 204}});
    auto hb = c.SendHeartbeat();
    ASSERT_FALSE(hb);
    EXPECT_EQ(hb.error().message(), "heartbeat failed with status 204: ");
    station->fault({{"clear", true}});
    EXPECT_TRUE(c.SendHeartbeat());
}

TEST_F(DevStationTest, EveryAgentRouteNeedsATokenThisServerIssued)
{
    const std::string token = station->token();
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"POST", "/api/agents/heartbeat"},
        {"GET", "/api/agent/config"},
        {"GET", "/api/tracks/station-1"},
        {"GET", "/api/stations/station-1/playlists"},
        {"GET", "/api/playlists/pl-main/tracks?stationId=station-1"},
        {"GET", "/api/stations/station-1/schedule"},
        {"GET", "/api/stations/station-1/schedule/current"},
        {"GET", "/api/stations/station-1/schedule/next"},
    };
    for (const auto& [method, path] : routes) {
        SCOPED_TRACE(method + " " + path);
        // An empty token and one that was never issued must get the same status and body on each
        // of the eight routes.
        for (std::string bad : {"", "not-issued"}) {
            auto reply = station->send(method, path, "", bad);
            EXPECT_EQ(reply.status, 401);
            EXPECT_EQ(reply.body, R"({"message":"unauthorized"})");
        }
        // The same request with an issued token succeeds, which shows that the 401 came from the
        // token and not from a wrong path or method.
        EXPECT_EQ(station->send(method, path, "", token).status, 200);
    }
    // Here the token is good but the station or the playlist is unknown, and the answer is 404,
    // not 401. The last two paths separate the cases: a known playlist under a foreign station,
    // then an unknown playlist under the right one.
    for (std::string path : {"/api/tracks/other", "/api/stations/other/playlists", "/api/stations/other/schedule",
                             "/api/playlists/pl-main/tracks?stationId=other", "/api/playlists/nope/tracks?stationId=station-1"})
        EXPECT_EQ(station->send("GET", path, "", token).status, 404) << path;
}

TEST_F(DevStationTest, TracksCarryChecksumsAndDownloadWithoutAToken)
{
    const std::string token = station->token();
    Json tracks = data(station->send("GET", "/api/tracks/station-1", "", token));
    ASSERT_TRUE(tracks.is_array());
    ASSERT_EQ(tracks.size(), 2u);
    // A reference into tracks, which therefore has to stay unchanged; the second listing goes into
    // its own variable.
    const Json& alpha = tracks[0];
    EXPECT_EQ(alpha["filename"], "Artist A - Alpha.mp3");
    EXPECT_EQ(alpha["artist"], "Artist A");
    EXPECT_EQ(alpha["title"], "Alpha");
    EXPECT_EQ(alpha["station_id"], "station-1");
    EXPECT_EQ(alpha["file_size_bytes"], 3);
    EXPECT_EQ(alpha["checksum"], kAbcSha256);
    EXPECT_EQ(tracks[1]["file_size_bytes"], 10);

    // Ids are stable across listings.
    Json again = data(station->send("GET", "/api/tracks/station-1", "", token));
    EXPECT_EQ(again[0]["id"], alpha["id"]);

    // Downloading takes two steps: this route answers with a URL in "data", and the file itself is
    // then fetched from that URL.
    auto link = station->send("GET", "/api/tracks/station-1/" + alpha["id"].get<std::string>() + "/download", "", token);
    ASSERT_EQ(link.status, 200);
    std::string url = data(link)["url"];
    ASSERT_THAT(url, StartsWith(station->baseUrl() + "/files/"));
    http::Client plain;
    // The header list is empty, so the file must be served without any Authorization header.
    auto file = plain.send(http::Request{"GET", url, {}, std::nullopt});
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, "abc");

    EXPECT_EQ(station->send("GET", "/api/tracks/station-1/trk-unknown/download", "", token).status, 404);
    // %2F is an encoded slash, so the name decodes to "../station.json". A name that climbs out of
    // the served directory must end in 404.
    EXPECT_EQ(station->send("GET", "/files/..%2Fstation.json").status, 404);
}

TEST_F(DevStationTest, PlaylistsAndScheduleAreServedAsTheStationFileSays)
{
    const std::string token = station->token();
    Json playlists = data(station->send("GET", "/api/stations/station-1/playlists", "", token));
    ASSERT_EQ(playlists.size(), 2u);
    EXPECT_EQ(playlists[0]["id"], "pl-main");

    Json main = data(station->send("GET", "/api/playlists/pl-main/tracks?stationId=station-1", "", token));
    EXPECT_EQ(main["name"], "Main");
    EXPECT_EQ(main["rotation_mode"], "weighted");
    EXPECT_EQ(main["station_id"], "station-1");
    ASSERT_EQ(main["tracks"].size(), 2u);
    EXPECT_EQ(main["tracks"][0]["filename"], "beta.ogg");
    EXPECT_EQ(main["tracks"][0]["weight"], 3);
    // Positions start at 1 and come from the server, as the station file gives none.
    EXPECT_EQ(main["tracks"][0]["position"], 1);
    EXPECT_EQ(main["tracks"][1]["title"], "Gone");
    // The entry has neither artist nor duration, and they are served as an empty string and 0
    // rather than being left out.
    EXPECT_EQ(main["tracks"][1]["artist"], "");
    EXPECT_EQ(main["tracks"][1]["duration_seconds"], 0);

    Json blocks = data(station->send("GET", "/api/stations/station-1/schedule", "", token));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(blocks[0]["day_of_week"].is_null());
    // The disabled block never wins, whatever its priority.
    EXPECT_EQ(data(station->send("GET", "/api/stations/station-1/schedule/current", "", token))["id"], "blk-all");
    // With a single enabled block that fills every day, the block after the current one is that
    // same block again.
    EXPECT_EQ(data(station->send("GET", "/api/stations/station-1/schedule/next", "", token))["id"], "blk-all");
}

TEST_F(DevStationTest, ControlApiRejectsMalformedRequests)
{
    EXPECT_EQ(station->send("POST", "/dev/emit", "{}").status, 400);
    EXPECT_EQ(station->send("POST", "/dev/raw", "{}").status, 400);
    EXPECT_EQ(station->send("POST", "/dev/fault", R"({"route":"nonsense"})").status, 400);
    EXPECT_EQ(station->send("POST", "/dev/fault", "{not json").status, 400);
    // An event name alone is enough for a valid request. It reaches nobody, since no socket is
    // connected, and that is reported as 200 with a count of 0, not as an error.
    auto emitted = station->send("POST", "/dev/emit", R"({"event":"command:sync_media"})");
    EXPECT_EQ(emitted.status, 200);
    EXPECT_EQ(emitted.body, R"({"sent":0})");
    EXPECT_EQ(station->connectedSockets(), 0);
}

TEST_F(DevStationTest, RejectedConnectionsFailTheHandshakeWith403)
{
    // The polling transport opens with an ordinary GET, so the handshake result can be read as a
    // plain HTTP status.
    const std::string handshake = "/socket.io/?EIO=4&transport=polling&token=" + station->token();
    // Succeeding first ties the later 403 to the switch and not to the URL or token.
    EXPECT_EQ(station->send("GET", handshake).status, 200);

    station->fault({{"reject_connections", true}});
    EXPECT_EQ(station->send("GET", handshake).status, 403);
    http::Client plain(std::chrono::seconds(10));
    // A refused upgrade is answered with a normal HTTP response, so the plain client can read its
    // status without speaking WebSocket.
    http::Request upgrade{"GET", station->baseUrl() + "/socket.io/?EIO=4&transport=websocket", {}, std::nullopt};
    upgrade.headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    auto refused = plain.send(upgrade);
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->status, 403);

    station->fault({{"reject_connections", false}});
    EXPECT_EQ(station->send("GET", handshake).status, 200);
}

// Uses no fixture, because the server has to end in the middle of the test and the shared one must
// keep running.
TEST(DevStationProcess, StopsByPidAndReportsAStartFailureWithItsStderr)
{
    test::TempDir dir;
    pid_t pid = 0;
    {
        test::DevStation station(test::writeStation(dir.path()));
        pid = station.pid();
        ASSERT_GT(pid, 0);
        // Signal 0 delivers nothing and only asks whether the process exists. A child that has
        // ended but was not waited for would still be found, so the check after the block needs
        // the destructor to do both.
        EXPECT_EQ(::kill(pid, 0), 0);
    }
    EXPECT_NE(::kill(pid, 0), 0); // reaped: no such process any more

    test::writeFile(dir.file("broken.json"), R"({"station_id": 5})");
    try {
        test::DevStation broken(dir.file("broken.json"));
        // Reached only if the constructor does not throw. It records a failure and returns from
        // the test.
        FAIL() << "a broken station file must not start";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("server exited before listening"));
        EXPECT_THAT(e.what(), HasSubstr("\"station_id\" must be a non-empty string"));
    }
}

} // namespace
} // namespace orvek::auth
