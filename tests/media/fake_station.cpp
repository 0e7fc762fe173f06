/*
 * Serves a station's track list, download addresses, files and playlists over local HTTP, with
 * failures that a test can choose. Setters change the shared state under m_mutex and the handlers
 * read it under the same lock, so answers can change while the server runs. A download takes two
 * steps: the API route returns an address, by default one on this server, and the file route then
 * behaves as the track's FileMode says. Requests are logged as event strings that tests count or
 * wait for.
 */
#include "fake_station.h"

#include <chrono>
#include <thread>

#include <openssl/evp.h>

namespace orvek::test {

using nlohmann::json;

// Returns the digest as lowercase hex, two characters per byte, which is the form put in a track's
// checksum field.
std::string sha256Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        // The high half of the byte comes first: 0xaf gives index 10, "a", then index 15, "f".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Routes are registered before the server starts, so no request can arrive before its handler
// exists.
FakeStation::FakeStation()
{
    routes();
    m_server.start();
}

// Handlers that hang or send without end are released before the server is stopped. Otherwise a
// hanging one could sit in its wait for up to 30 seconds.
FakeStation::~FakeStation()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock that the waiting handler uses for its check, so the wake-up cannot
        // slip in between that check and its sleep.
        m_releasing = true;
    }
    m_released.notify_all();
    m_server.stop();
}

// Lists the track with the size and checksum of its content and returns the same JSON for the test
// to compare. The mode affects only the download routes, so the list stays correct even for a file
// that fails.
json FakeStation::addTrack(const std::string& id, const std::string& filename, const std::string& content,
                           FileMode mode)
{
    json track = {{"id", id},
                  {"station_id", kStation},
                  {"filename", filename},
                  {"title", "Title " + id},
                  {"file_size_bytes", content.size()},
                  {"checksum", sha256Hex(content)}};
    std::lock_guard lock(m_mutex);
    m_tracks.push_back(track);
    m_content[id] = content;
    m_modes[id] = mode;
    return track;
}

// Changes the listed checksum and size together with the body, as if the file had been replaced at
// the station. For an id that was never added only the body is stored: it is not listed, and
// without a mode its file answers 404.
void FakeStation::replaceContent(const std::string& id, const std::string& content)
{
    std::lock_guard lock(m_mutex);
    for (auto& track : m_tracks)
        if (track["id"] == id) {
            track["checksum"] = sha256Hex(content);
            track["file_size_bytes"] = content.size();
        }
    m_content[id] = content;
}

// Takes any JSON, so a test can serve a malformed list. After a value that is neither an array nor
// null, addTrack would throw on push_back.
void FakeStation::setTrackData(json data)
{
    std::lock_guard lock(m_mutex);
    m_tracks = std::move(data);
}

// The body is sent only when the status is not 200; with 200 the list is built from the tracks.
void FakeStation::setListStatus(int status, std::string body)
{
    std::lock_guard lock(m_mutex);
    m_listStatus = status;
    m_listBody = std::move(body);
}

void FakeStation::setDownloadUrl(const std::string& id, std::string url)
{
    std::lock_guard lock(m_mutex);
    m_urls[id] = std::move(url);
}

void FakeStation::setPlaylists(json list)
{
    std::lock_guard lock(m_mutex);
    m_playlists = std::move(list);
}

void FakeStation::setPlaylist(const std::string& id, json playlist)
{
    std::lock_guard lock(m_mutex);
    m_playlist[id] = std::move(playlist);
}

// One status and body serve both the list of playlists and the tracks of a single playlist, so the
// two routes fail together.
void FakeStation::setPlaylistStatus(int status, std::string body)
{
    std::lock_guard lock(m_mutex);
    m_playlistStatus = status;
    m_playlistBody = std::move(body);
}

// Returns a copy, so the caller can go through it while handlers keep recording.
std::vector<std::string> FakeStation::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

void FakeStation::record(std::string event)
{
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
}

size_t FakeStation::count(const std::string& event) const
{
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& e : m_events)
        n += e == event;
    return n;
}

// Polls every 5 ms, so a timeout of 12 looks at 0, 5 and 10 ms. With zero it returns false without
// looking, even if the event is already there. Each look takes m_mutex through count, so the
// caller must not hold it.
bool FakeStation::waitFor(const std::string& event, int timeoutMs) const
{
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (count(event) > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// On failure the 401 answer is already filled in, so a handler only has to return.
bool FakeStation::authorised(const httplib::Request& req, httplib::Response& res) const
{
    if (req.get_header_value("Authorization") == std::string("Bearer ") + kToken)
        return true;
    res.status = 401;
    res.set_content(R"({"message":"unauthorised"})", "application/json");
    return false;
}

void FakeStation::routes()
{
    auto& s = m_server.server();
    s.Get(std::string("/api/tracks/") + kStation, [this](const httplib::Request& req, httplib::Response& res) {
        // Recorded before the token check, so refused requests are counted too. record takes
        // m_mutex itself and therefore runs before the handler's own lock; the other routes keep
        // the same order.
        record("list");
        if (!authorised(req, res))
            return;
        std::lock_guard lock(m_mutex);
        res.status = m_listStatus;
        res.set_content(m_listStatus == 200 ? json{{"data", m_tracks}}.dump() : m_listBody, "application/json");
    });
    s.Get(std::string("/api/tracks/") + kStation + R"(/([^/]+)/download)",
          [this](const httplib::Request& req, httplib::Response& res) {
              std::string id = req.matches[1];
              record("api:" + id);
              if (!authorised(req, res))
                  return;
              std::lock_guard lock(m_mutex);
              // Looking with count first keeps the subscript from adding a default mode for an
              // unknown id.
              if (m_modes.count(id) && m_modes[id] == FileMode::ApiError) {
                  res.status = 500;
                  res.set_content("storage offline", "text/plain");
                  return;
              }
              std::string url = m_urls.count(id) ? m_urls[id] : m_server.url() + "/files/" + id;
              res.set_content(json{{"data", {{"url", url}, {"expires_in", 3600}}}}.dump(), "application/json");
          });
    s.Get(R"(/files/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::string id = req.matches[1];
        record("file:" + id);
        // Answering 400 makes a client that sends its API token along to the file address fail
        // visibly in the test.
        if (req.has_header("Authorization")) {
            res.status = 400; // the file fetch carries no token
            return;
        }
        std::unique_lock lock(m_mutex);
        FileMode mode = m_modes.count(id) ? m_modes[id] : FileMode::NotFound;
        // Mode and content are copied out under the lock. The content providers below run after
        // this handler has returned, so they capture their own copy instead of referring to the
        // map.
        std::string content = m_content[id];
        lock.unlock();
        switch (mode) {
        case FileMode::Serve:
            res.set_content(content, "audio/mpeg");
            break;
        case FileMode::NotFound:
        case FileMode::ApiError:
            res.status = 404;
            res.set_content("no such file", "text/plain");
            break;
        case FileMode::CutHalfway:
            // Promises the whole length, sends half, then drops the connection.
            res.set_content_provider(content.size(), "audio/mpeg",
                                     [content](size_t offset, size_t, httplib::DataSink& sink) {
                                         // With 10 bytes the first call has offset 0 and sends 5;
                                         // the second has offset 5, which is not below half, and
                                         // returning false breaks off the transfer.
                                         if (offset >= content.size() / 2)
                                             return false;
                                         sink.write(content.data(), content.size() / 2);
                                         return true;
                                     });
            break;
        case FileMode::Hang:
            res.set_content_provider(content.size(), "audio/mpeg",
                                     [this, id, content](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                             sink.write(content.data(), 1);
                                             // Recorded after the first byte is written, so a test
                                             // waiting for this event knows the transfer is under
                                             // way before it cancels.
                                             record("hang:" + id);
                                             return true;
                                         }
                                         std::unique_lock wait(m_mutex);
                                         // Waits without sending until the destructor releases it.
                                         // The 30 second limit keeps a handler from blocking for
                                         // good, and either way the transfer ends as failed.
                                         m_released.wait_for(wait, std::chrono::seconds(30),
                                                             [this] { return m_releasing; });
                                         return false;
                                     });
            break;
        case FileMode::Endless:
            // Chunked transfer announces no length, so the client cannot tell from the headers
            // that the body never ends.
            res.set_chunked_content_provider("audio/mpeg", [this, content](size_t, httplib::DataSink& sink) {
                {
                    // The inner block gives up the lock before the write, so a slow reader does
                    // not block the other handlers or the destructor.
                    std::lock_guard wait(m_mutex);
                    if (m_releasing)
                        return false;
                }
                // Sends the whole content again on each call. The result of the write is passed
                // on, so the loop also ends once the client is gone.
                return sink.write(content.data(), content.size());
            });
            break;
        }
    });
    s.Get(std::string("/api/stations/") + kStation + "/playlists",
          [this](const httplib::Request& req, httplib::Response& res) {
              record("playlists");
              if (!authorised(req, res))
                  return;
              std::lock_guard lock(m_mutex);
              res.status = m_playlistStatus;
              res.set_content(m_playlistStatus == 200 ? json{{"data", m_playlists}}.dump() : m_playlistBody,
                              "application/json");
          });
    s.Get(R"(/api/playlists/([^/]+)/tracks)", [this](const httplib::Request& req, httplib::Response& res) {
        std::string id = req.matches[1];
        // The station id from the query becomes part of the event: playlist 7 asked for with
        // stationId=x is logged as "playlist:7?x", and a missing parameter leaves nothing after
        // the question mark.
        record("playlist:" + id + "?" + req.get_param_value("stationId"));
        if (!authorised(req, res))
            return;
        std::lock_guard lock(m_mutex);
        res.status = m_playlistStatus;
        if (m_playlistStatus != 200) {
            res.set_content(m_playlistBody, "text/plain");
            return;
        }
        // An unknown playlist is answered with status 200 and null data instead of 404, so the
        // client has to cope with a missing list inside a successful answer.
        json data = m_playlist.count(id) ? m_playlist[id] : json(nullptr);
        res.set_content(json{{"data", data}}.dump(), "application/json");
    });
}

} // namespace orvek::test
