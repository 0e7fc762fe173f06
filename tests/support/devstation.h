// Usage: TempDir dir; DevStation ds(writeStation(dir.path())); auto token = ds.token(); ds.emit("command:sync_media");
// DevStation runs devstation/server.js (the local back end) as a child process for one test or suite.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "common/http_client.h"

namespace orvek::test {

// What writeStation puts into a station folder.
struct StationOptions {
    std::string stationId = "station-1";
    std::string apiKey = "test-api-key";
    std::string apiSecret = "test-api-secret";
    std::string icecastHost = "127.0.0.1";
    int icecastPort = 8000;
    std::string icecastUsername = "source";
    std::string icecastPassword = "icecast-test-password";
    std::string icecastMount = "/stream";
    int harborPort = 8001;
    // Files of the media folder: name and content.
    std::vector<std::pair<std::string, std::string>> mediaFiles = {
        {"Artist A - First.mp3", "first track bytes"},
        {"Artist B - Second.mp3", "second track bytes"},
    };
    // Raw JSON arrays as the station file holds them. An empty playlists text gives one
    // playlist "default" (name "Default", sequential) listing every media file.
    std::string playlistsJson;
    std::string scheduleJson = "[]";
};

// Writes <dir>/station.json and <dir>/media/ with the given files; returns the station file's path.
std::string writeStation(const std::string& dir, const StationOptions& options = {});

class DevStation {
public:
    // Starts `node devstation/server.js --station <stationFile> --port 0 <extraArgs...>` and
    // waits (up to 20 s) for its "listening" line. Throws std::runtime_error, with the server's
    // stderr, when it does not come up.
    explicit DevStation(const std::string& stationFile, std::vector<std::string> extraArgs = {});
    ~DevStation(); // SIGTERM, SIGKILL after 2 s, reaped; prints its stderr tail if the test failed

    DevStation(const DevStation&) = delete;
    DevStation& operator=(const DevStation&) = delete;

    const std::string& baseUrl() const { return m_baseUrl; } // http://127.0.0.1:<port>
    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }

    // Plain requests to the server; the body of the reply whatever its status.
    std::string get(const std::string& path) const;
    std::string post(const std::string& path, const std::string& jsonText = "{}") const;
    // Any request with its status; a transport failure fails the test and gives status 0.
    http::Response send(const std::string& method, const std::string& path, const std::string& body = "",
                        const std::string& bearerToken = "") const;

    // A fresh token for the station's credentials (POST /api/agents/auth).
    std::string token() const;

    // Control API.
    void emit(const std::string& event, const std::string& payloadJson = "") const; // payload: JSON text or none
    void raw(const std::string& packet) const;                 // Engine.IO message "4" + packet
    nlohmann::json events() const;                             // the recorded events array
    std::vector<nlohmann::json> eventsNamed(const std::string& event) const; // their payloads, in order
    int connectedSockets() const;
    void fault(const nlohmann::json& request) const;           // POST /dev/fault with that object
    void reset() const;                                        // POST /dev/reset
    // The file route's line (POST /dev/link: delay_ms, rate_kbps, total_rate_kbps,
    // cut_after_bytes, cut_every_bytes, ignore_range) and what it saw since (GET /dev/link).
    void link(const nlohmann::json& settings) const;
    nlohmann::json linkStats() const;
    // Readiness polls (every 20 ms); false on time-out.
    bool waitForEvent(const std::string& event, size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForSockets(int connected, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // What the server wrote to stderr so far (one line per request).
    std::string stderrText() const;

private:
    void stop();

    std::string m_stationFile;
    std::string m_apiKey;
    std::string m_apiSecret;
    std::string m_baseUrl;
    std::string m_stderrPath;
    int m_port = 0;
    pid_t m_pid = -1;
    int m_stdoutFd = -1;
    http::Client m_http;
};

} // namespace orvek::test
