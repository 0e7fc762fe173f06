// Config and ConnectionProfile: config.json, its profiles, and the process's shared record.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace orvek::config {

// The back end a new installation connects to.
inline constexpr std::string_view kDefaultAPIEndpoint = "https://api.orvekstreamer.com";
inline constexpr std::string_view kDefaultProfileName = "Default";
inline constexpr std::string_view kDefaultLiquidsoapBinary = "liquidsoap";
inline constexpr int kDefaultLiquidsoapPort = 8001;
inline constexpr int kDefaultHeartbeatInterval = 30;
inline constexpr int kDefaultLogRetentionDays = 14;
inline constexpr int kDefaultDeadAirSeconds = 15;
inline constexpr double kDefaultDeadAirThresholdDB = -50.0;
// The local status endpoint (health, metrics) listens here on the loopback address.
inline constexpr int kDefaultStatusPort = 9187;
inline constexpr int kDefaultDownloadParallel = 4;
inline constexpr int kMaxDownloadParallel = 16;

struct ConnectionProfile {
    std::string Name;
    std::string APIEndpoint;
    std::string StationID;
    std::string APIKey;
    std::string APISecret;
    // The engine's live input password: the station's own, never the API secret. Generated
    // at first use for a profile that has none (EnsureHarborPasswords, at start).
    std::string HarborPassword;
    // Keys of the profile's object that this version does not know, as a JSON object's text
    // (empty for none): written back as they were, after the known ones.
    std::string UnknownKeys;

    bool operator==(const ConnectionProfile&) const = default;
};

// The station's name where the agent names it (the engine's stream, recordings' folders).
std::string StationName(std::string_view stationID);

struct Config {
    std::string ActiveProfile;
    std::vector<ConnectionProfile> Profiles;
    std::string MediaCacheDir;
    std::string LogDir;
    std::string LiquidsoapBinary;
    int LiquidsoapPort = 0;
    int HeartbeatInterval = 0;
    // Daily log files older than this many days are removed; 0 keeps them all.
    int LogRetentionDays = kDefaultLogRetentionDays;
    // Silence this long (below the threshold, in dBFS) is dead air: a silent track is skipped and a
    // silent live source hands back to automation. 0 turns detection and handling off. Both take
    // effect at the next engine start.
    int DeadAirSeconds = kDefaultDeadAirSeconds;
    double DeadAirThresholdDB = kDefaultDeadAirThresholdDB;
    // The local status endpoint's port on 127.0.0.1; 0 turns it off. Read at start-up.
    int StatusPort = kDefaultStatusPort;
    // The engine's live input listens on every address (other computers may send a live
    // source); otherwise on the loopback address only.
    bool AcceptRemoteLive = false;
    // Media files a pass fetches at once (1: one after another), and the pass's whole download
    // rate in kilobits a second (0: no cap). Read at each start.
    int DownloadParallel = kDefaultDownloadParallel;
    int DownloadLimitKbps = 0;
    // Keys of config.json that this version does not know (a newer version's, a hand-written
    // note), as a JSON object's text: written back as they were, after the known ones.
    std::string UnknownKeys;

    bool operator==(const Config&) const = default;

    // The first profile named ActiveProfile, or nullptr. Valid until the profile list changes.
    const ConnectionProfile* GetActiveProfile() const;
    Status Validate() const;
    Status SetActiveProfile(const std::string& name);
    Status AddProfile(const ConnectionProfile& profile);
    Status UpdateProfile(const std::string& oldName, const ConnectionProfile& profile);
    Status DeleteProfile(const std::string& name);
    Status DuplicateProfile(const std::string& name);
    Status EnsureDirectories() const;
};

Config DefaultConfig();

// A new live input password: 24 random bytes (192 bits) as 32 URL-safe base64 characters.
std::string NewHarborPassword();
// Gives every profile without a live input password one; true when one was given (the file
// should then be saved).
bool EnsureHarborPasswords(Config& config);

// The data folder's config.json (see DataLayout).
std::string GetDefaultConfigPath();
Result<Config> LoadConfig(const std::string& path);
Status SaveConfig(const Config& config, const std::string& path);

// The file text: keys in field order, two-space indentation, no newline at the end.
std::string EncodeConfig(const Config& config);

// The one Config record of the process, shared by reference and guarded by its own lock:
// readers and writers go through read()/modify(), so nobody can touch it unlocked.
// Never call the back end, the engine or a dialog inside the callbacks.
class SharedConfig {
public:
    explicit SharedConfig(Config config = DefaultConfig()) : m_config(std::move(config)) {}
    SharedConfig(const SharedConfig&) = delete;
    SharedConfig& operator=(const SharedConfig&) = delete;

    Config snapshot() const
    {
        std::shared_lock lock(m_mutex);
        return m_config;
    }

    template <class F>
    auto read(F&& f) const
    {
        std::shared_lock lock(m_mutex);
        return std::forward<F>(f)(static_cast<const Config&>(m_config));
    }

    template <class F>
    auto modify(F&& f)
    {
        std::unique_lock lock(m_mutex);
        return std::forward<F>(f)(m_config);
    }

    void replace(Config config)
    {
        std::unique_lock lock(m_mutex);
        m_config = std::move(config);
    }

private:
    mutable std::shared_mutex m_mutex;
    Config m_config;
};

} // namespace orvek::config
