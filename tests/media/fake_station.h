// FakeStation: a scripted back end on 127.0.0.1 for the media tests (track list, download
// addresses, file bodies, playlists), recording what was asked of it.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/local_server.h"

namespace orvek::test {

inline constexpr const char* kStation = "st1";
inline constexpr const char* kToken = "tok-secret";

std::string sha256Hex(const std::string& data);

// How /files/<id> answers.
// Endless: the content, then the content again, for as long as the client reads.
enum class FileMode { Serve, NotFound, CutHalfway, Hang, ApiError, Endless };

class FakeStation {
public:
    FakeStation();
    ~FakeStation(); // releases hanging replies, then stops the server

    std::string url() const { return m_server.url(); }

    // A track served with the given content; checksum defaults to the content's SHA-256.
    nlohmann::json addTrack(const std::string& id, const std::string& filename, const std::string& content,
                            FileMode mode = FileMode::Serve);
    // New content for a track already added, with its new checksum in the list.
    void replaceContent(const std::string& id, const std::string& content);
    // Replaces the list reply's "data" wholesale (e.g. null, or entries with odd fields).
    void setTrackData(nlohmann::json data);
    void setListStatus(int status, std::string body);
    // data.url of one track's download reply.
    void setDownloadUrl(const std::string& id, std::string url);

    void setPlaylists(nlohmann::json list);
    void setPlaylist(const std::string& id, nlohmann::json playlist);
    void setPlaylistStatus(int status, std::string body);

    // Events in arrival order: "list", "api:<id>", "file:<id>", "hang:<id>".
    std::vector<std::string> events() const;
    void record(std::string event);
    size_t count(const std::string& event) const;
    // Polls until an event shows up (readiness, not timing).
    bool waitFor(const std::string& event, int timeoutMs = 10000) const;

private:
    void routes();
    bool authorised(const httplib::Request& req, httplib::Response& res) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_releasing = false;
    nlohmann::json m_tracks = nlohmann::json::array();
    std::map<std::string, std::string> m_content;
    std::map<std::string, FileMode> m_modes;
    std::map<std::string, std::string> m_urls;
    int m_listStatus = 200;
    std::string m_listBody;
    nlohmann::json m_playlists = nlohmann::json::array();
    std::map<std::string, nlohmann::json> m_playlist;
    int m_playlistStatus = 200;
    std::string m_playlistBody;
    std::vector<std::string> m_events;
    LocalServer m_server;
};

} // namespace orvek::test
