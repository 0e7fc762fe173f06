// The engine's files: where they go, the script made from the settings and the stream's target,
// and what the script names beside it (the playlist file, the filler audio).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "liquidsoap/script.h"

namespace orvek::liquidsoap {

// Icecast's own default source password, used when the back end gives no Icecast target.
inline constexpr std::string_view kDefaultIcecastPassword = "hackme";
inline constexpr int kDefaultIcecastPort = 8000;
inline constexpr int kStreamBitrate = 128;
// The fade the engine keeps when the audio settings give none above 0 (the settings window's own
// default, 2.0, is a different thing: what a new settings file starts with).
inline constexpr double kEngineOwnFade = 1.5;

// Script, playlist and filler in the data layout's engine folder (beside the media cache);
// the engine's log in the log folder.
struct EnginePaths {
    std::string engineDir;
    std::string script;    // station.liq
    std::string playlist;  // playlist.m3u
    std::string fallback;  // fallback.mp3
    std::string log;       // liquidsoap.log
};
EnginePaths enginePaths(const config::Config& config);

// Writes the engine's files. Generate, Use and ApplyLiveInput are not to be run concurrently
// with each other; the rest may be called from any thread.
class EngineFiles {
public:
    using Clock = std::chrono::system_clock;

    // Makes the engine folder (a failure shows up at the first write into it). clock stamps
    // each generated script.
    EngineFiles(std::shared_ptr<config::SharedConfig> config, std::function<Clock::time_point()> clock);

    const EnginePaths& paths() const { return m_paths; }

    void SetFadeDuration(double seconds);
    // Whether the next script applies each track's loudness gain (off until set).
    void SetLoudness(bool on);

    // Generates the script from the settings of now and installs it with the playlist file and
    // the filler; without icecast, it streams to the local Icecast's station mount.
    Status Generate(const std::string& stationName, const std::optional<IcecastConfig>& icecast);
    // Installs a script kept from an earlier start with the live input of now, and what it
    // names; target is what it streams to (its password is not used).
    Status Use(const std::string& script, const IcecastConfig& target);
    // Rewrites the installed script when its live input is not the settings' of now (an
    // installed script is left as it is when it cannot be read).
    Status ApplyLiveInput();

    // The live input as the settings have it now: a profile without its own password gets this
    // object's spare one, never the API secret and never an empty password.
    LiveInput liveInput() const;
    // What the installed script streams to, without its password.
    IcecastConfig target() const;
    // Whether the installed script prints reports.
    bool scriptReports() const;

private:
    Status installScript(const std::string& script);
    Status installCompanions();
    void setTarget(const IcecastConfig& target);

    const std::shared_ptr<config::SharedConfig> m_config;
    const std::function<Clock::time_point()> m_clock;
    const EnginePaths m_paths;
    const std::string m_spareHarborPassword = config::NewHarborPassword();

    mutable std::mutex m_mutex; // everything below
    double m_fadeDuration = kEngineOwnFade;
    bool m_loudness = false;
    IcecastConfig m_target;      // its Password left empty
    bool m_scriptReports = false;
};

} // namespace orvek::liquidsoap
