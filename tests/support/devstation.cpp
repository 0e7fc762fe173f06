/*
 * Writes a station file with its media folder, then runs the Node server on it as a child process
 * and drives it over HTTP. The constructor spawns the server, waits for its ready line on a pipe
 * and takes the base URL from it; the request methods build on that URL. Control calls post to
 * /dev paths and record a test failure when the status is not 200, while the waiting methods poll
 * the server's event and socket lists. The server's stderr goes to a temporary file, which
 * outlives the process long enough to be shown after a failure.
 */
#include "support/devstation.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/poll.h"

// POSIX leaves this declaration to the program; through it the server inherits the test process's
// whole environment.
extern char** environ;

namespace orvek::test {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The constructor's timeout message spells out 20 s, so change both together.
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopGrace = std::chrono::seconds(2);
// The trailing space belongs to the prefix, so that what follows it is exactly the base URL.
constexpr std::string_view kReadyPrefix = "devstation listening on ";
constexpr auto kPollEvery = std::chrono::milliseconds(20);

std::string slurp(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, with no error raised.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeWhole(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.good())
        throw std::runtime_error("cannot write " + path);
}

// True once the child is gone: reaped now, or already reaped elsewhere (ECHILD).
bool reaped(pid_t pid)
{
    int status = 0;
    // WNOHANG returns 0 at once while the child still runs, which counts as not gone.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

} // namespace

std::string writeStation(const std::string& dir, const StationOptions& o)
{
    std::filesystem::create_directories(dir + "/media");
    for (const auto& [name, content] : o.mediaFiles)
        writeWhole(dir + "/media/" + name, content);

    Ordered playlists;
    if (o.playlistsJson.empty()) {
        Ordered tracks = Ordered::array();
        int position = 1;
        // Positions start at 1 and follow the iteration order of mediaFiles: the first two files
        // get 1 and 2.
        for (const auto& [name, content] : o.mediaFiles)
            tracks.push_back({{"filename", name}, {"position", position++}});
        Ordered playlist = Ordered::object();
        playlist["id"] = "default";
        playlist["name"] = "Default";
        playlist["rotation_mode"] = "sequential";
        playlist["tracks"] = tracks;
        playlists = Ordered::array();
        playlists.push_back(playlist);
    } else {
        // A caller's own playlists replace the generated one entirely. Malformed text throws here,
        // before station.json is written.
        playlists = Ordered::parse(o.playlistsJson);
    }

    Ordered station = {
        {"station_id", o.stationId},
        {"api_key", o.apiKey},
        {"api_secret", o.apiSecret},
        {"icecast",
         {{"host", o.icecastHost},
          {"port", o.icecastPort},
          {"username", o.icecastUsername},
          {"password", o.icecastPassword},
          {"mount", o.icecastMount}}},
        {"harbor", {{"port", o.harborPort}}},
        {"media_dir", "media"},
        {"playlists", playlists},
        {"schedule", Ordered::parse(o.scheduleJson)},
    };
    std::string path = dir + "/station.json";
    writeWhole(path, station.dump(2));
    return path;
}

DevStation::DevStation(const std::string& stationFile, std::vector<std::string> extraArgs)
    : m_stationFile(stationFile), m_http(std::chrono::seconds(10))
{
    // With exceptions off, bad JSON gives a discarded value that is no object; the credentials are
    // then left alone and the server is started all the same.
    Json station = Json::parse(slurp(stationFile), nullptr, false);
    if (station.is_object()) {
        m_apiKey = station.value("api_key", "");
        m_apiSecret = station.value("api_secret", "");
    }

    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkstemp overwrites the X characters in place,
    // so this must be a writable string, and afterwards it holds the real file name.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/devstation-stderr-XXXXXX";
    int errFd = ::mkstemp(tmpl.data());
    if (errFd < 0)
        throw std::runtime_error(std::string("DevStation: mkstemp: ") + std::strerror(errno));
    m_stderrPath = tmpl;

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(errFd);
        throw std::runtime_error(std::string("DevStation: pipe: ") + std::strerror(errno));
    }

    // Port 0 is passed here, and the port really in use is read back from the ready line.
    std::vector<std::string> args = {"node", std::string(ORVEK_SOURCE_DIR) + "/devstation/server.js",
                                     "--station", stationFile, "--port", "0", "--exit-with-parent"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // These pointers refer into the strings of args, so args must not grow or change from here
    // until the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 copies do not carry O_CLOEXEC, so the server keeps descriptor 1 while the pipe's
    // original ends close at exec. With the parent's write end closed too, the server's exit can
    // show up as end of file.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);

    // The test process may ignore SIGPIPE or block signals; the server must not inherit that.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the mask and the default set above would be ignored. Default handling of
    // SIGTERM matters because stop() sends it first.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // posix_spawnp returns the error number itself, so the message below is made from rc and not
    // from errno.
    int rc = ::posix_spawnp(&m_pid, "node", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(errFd);
    if (rc != 0) {
        ::close(out[0]);
        m_pid = -1;
        ::unlink(m_stderrPath.c_str());
        throw std::runtime_error(std::string("DevStation: cannot start node: ") + std::strerror(rc));
    }
    m_stdoutFd = out[0];

    // Readiness: the one line on stdout that names the address.
    std::string line;
    // One deadline covers the whole wait: the time left is worked out anew on each pass, so output
    // arriving in pieces does not extend it.
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    std::string failure;
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            failure = "no listening line within 20 s";
            break;
        }
        pollfd pfd{m_stdoutFd, POLLIN, 0};
        int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        // A poll that timed out goes back to the deadline check, which sets the failure text.
        if (n <= 0)
            continue;
        char buf[256];
        ssize_t got = ::read(m_stdoutFd, buf, sizeof buf);
        if (got > 0) {
            // A read may deliver just part of the line, so pieces are collected until a newline
            // appears.
            line.append(buf, static_cast<size_t>(got));
        } else if (got == 0) {
            failure = "server exited before listening";
            break;
        } else if (errno != EINTR) {
            failure = std::string("read: ") + std::strerror(errno);
            break;
        }
    }
    if (failure.empty()) {
        // Whatever arrived after the first newline is dropped.
        line = line.substr(0, line.find('\n'));
        if (!line.starts_with(kReadyPrefix)) {
            failure = "unexpected first line: " + line;
        } else {
            m_baseUrl = line.substr(kReadyPrefix.size());
            // The port is the text after the last colon: a URL ending in ":4100" gives 4100.
            m_port = std::atoi(m_baseUrl.substr(m_baseUrl.rfind(':') + 1).c_str());
        }
    }
    if (!failure.empty()) {
        // The destructor does not run for an object whose constructor throws, so the process and
        // the pipe are released here. Stopping first also lets the server's last words reach the
        // log before it is read.
        stop();
        std::string err = slurp(m_stderrPath);
        ::unlink(m_stderrPath.c_str());
        throw std::runtime_error("DevStation: " + failure + "\n--- devstation stderr ---\n" + err);
    }
}

DevStation::~DevStation()
{
    stop();
    if (m_stderrPath.empty())
        return;
    // The server's side of a failed test: its request log, last part only.
    if (::testing::Test::HasFailure()) {
        std::string err = slurp(m_stderrPath);
        // A log of 5000 bytes loses its first 904 and is printed as "..." plus the last 4096.
        constexpr size_t kTail = 4096;
        if (err.size() > kTail)
            err = "..." + err.substr(err.size() - kTail);
        std::cerr << "--- devstation stderr (" << m_baseUrl << ") ---\n" << err << "--- end ---\n";
    }
    ::unlink(m_stderrPath.c_str());
}

// Both members are set to -1 once released, so a second call, such as the destructor's after an
// explicit stop, does nothing.
void DevStation::stop()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        // The server gets kStopGrace to end after SIGTERM; SIGKILL follows if it is still there.
        if (!eventually([&] { return reaped(m_pid); }, kStopGrace, kPollEvery)) {
            ::kill(m_pid, SIGKILL);
            // Not yet reaped, so the PID cannot have been reused: the wait below is ours.
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        m_pid = -1;
    }
    if (m_stdoutFd >= 0) {
        ::close(m_stdoutFd);
        m_stdoutFd = -1;
    }
}

// A transport error records a test failure and returns a default response instead of throwing.
// Judging the HTTP status is left to the callers, and a body given with GET is ignored.
http::Response DevStation::send(const std::string& method, const std::string& path, const std::string& body,
                                const std::string& bearerToken) const
{
    http::Request request;
    request.method = method;
    request.url = m_baseUrl + path;
    if (method != "GET") {
        request.body = body;
        request.headers.push_back({"Content-Type", "application/json"});
    }
    if (!bearerToken.empty())
        request.headers.push_back(http::bearer(bearerToken));
    auto response = m_http.send(request);
    if (!response) {
        ADD_FAILURE() << "devstation request failed: " << response.error().message();
        return {};
    }
    return *response;
}

std::string DevStation::get(const std::string& path) const { return send("GET", path).body; }

std::string DevStation::post(const std::string& path, const std::string& jsonText) const
{
    return send("POST", path, jsonText).body;
}

// Logs in anew on each call, as nothing is cached; a failed login records a test failure and
// returns an empty string.
std::string DevStation::token() const
{
    Ordered credentials = {{"apiKey", m_apiKey}, {"apiSecret", m_apiSecret}};
    auto reply = send("POST", "/api/agents/auth", credentials.dump());
    Json parsed = Json::parse(reply.body, nullptr, false);
    // The object checks run first because indexing another JSON type by key can throw. A missing
    // key on an object reads as null and so fails its type check.
    if (reply.status != 200 || !parsed.is_object() || !parsed["data"].is_object() || !parsed["data"]["token"].is_string()) {
        ADD_FAILURE() << "devstation auth failed: " << reply.status << " " << reply.body;
        return {};
    }
    return parsed["data"]["token"].get<std::string>();
}

void DevStation::emit(const std::string& event, const std::string& payloadJson) const
{
    Json request = {{"event", event}};
    // An empty payloadJson leaves the key out of the request altogether, while malformed text
    // throws.
    if (!payloadJson.empty())
        request["payload"] = Json::parse(payloadJson);
    auto reply = send("POST", "/dev/emit", request.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
}

void DevStation::raw(const std::string& packet) const
{
    // The packet travels as a JSON string, so quotes in it are escaped; dump throws if it is not
    // valid UTF-8.
    auto reply = send("POST", "/dev/raw", Json{{"packet", packet}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
}

nlohmann::json DevStation::events() const
{
    Json parsed = Json::parse(get("/dev/events"), nullptr, false);
    if (!parsed.is_object() || !parsed["events"].is_array()) {
        ADD_FAILURE() << "devstation /dev/events: unexpected reply";
        // An empty array lets callers such as eventsNamed loop over the result without a check of
        // their own.
        return Json::array();
    }
    return parsed["events"];
}

int DevStation::connectedSockets() const
{
    Json parsed = Json::parse(get("/dev/sockets"), nullptr, false);
    if (!parsed.is_object() || !parsed["connected"].is_number_integer()) {
        ADD_FAILURE() << "devstation /dev/sockets: unexpected reply";
        // No real count is -1, so waitForSockets keeps polling, but the failure just recorded
        // stays even if a later poll succeeds.
        return -1;
    }
    return parsed["connected"].get<int>();
}

void DevStation::fault(const nlohmann::json& request) const
{
    auto reply = send("POST", "/dev/fault", request.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
}

void DevStation::link(const nlohmann::json& settings) const
{
    auto reply = send("POST", "/dev/link", settings.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
}

nlohmann::json DevStation::linkStats() const
{
    auto reply = send("GET", "/dev/link");
    // A reply that is not JSON comes back as a discarded value, without an exception; callers can
    // test is_discarded().
    return nlohmann::json::parse(reply.body, nullptr, false);
}

void DevStation::reset() const
{
    auto reply = send("POST", "/dev/reset", "{}");
    EXPECT_EQ(reply.status, 200) << reply.body;
}

// Returns payloads in the order the server lists the events. An event without a payload adds a
// null, so the size still equals the number of matches.
std::vector<nlohmann::json> DevStation::eventsNamed(const std::string& event) const
{
    std::vector<Json> out;
    for (const auto& e : events())
        if (e.value("event", "") == event)
            out.push_back(e.contains("payload") ? e["payload"] : Json());
    return out;
}

// Counts matching events already listed before the call as well, and more than count also
// satisfies it.
bool DevStation::waitForEvent(const std::string& event, size_t count, std::chrono::milliseconds timeout) const
{
    return eventually([&] { return eventsNamed(event).size() >= count; }, timeout, kPollEvery);
}

bool DevStation::waitForSockets(int connected, std::chrono::milliseconds timeout) const
{
    // The count must match exactly, unlike in waitForEvent: 3 sockets do not satisfy a wait for 2.
    return eventually([&] { return connectedSockets() == connected; }, timeout, kPollEvery);
}

// Reads the file as it is now; while the server runs, a later call may return more.
std::string DevStation::stderrText() const { return slurp(m_stderrPath); }

} // namespace orvek::test
