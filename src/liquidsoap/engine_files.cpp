/*
 * Turns the settings of the moment and a stream target into an engine script on disk, along with
 * the playlist and filler audio it names. Generate renders a new script and Use takes a kept one;
 * both record the target, then pass through installScript and installCompanions. ApplyLiveInput
 * touches only the script already installed. The mutex covers the fade, loudness, target and
 * report flag, and is released before any file work; the paths and the spare password are fixed at
 * construction and read without it.
 */
#include "liquidsoap/engine_files.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "assets/assets.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/timefmt.h"
#include "config/data_layout.h"

namespace orvek::liquidsoap {
namespace {

// Copied out of the shared config in one read, so a script is built from values that belong
// together and nothing points into the config afterwards.
struct ProfileValues {
    std::string stationID;
    std::string harborPassword; // the live input's own, never the API secret
    bool harborRemote = false;
    int harborPort = 0;
    int deadAirSeconds = 0;
    double deadAirThresholdDB = 0;
};

ProfileValues profileValues(const config::SharedConfig& shared)
{
    return shared.read([](const config::Config& c) {
        ProfileValues v;
        // With no active profile the ID and password stay empty: the default mount is then
        // "/station_" and the spare harbor password is used.
        if (const auto* p = c.GetActiveProfile()) {
            v.stationID = p->StationID;
            v.harborPassword = p->HarborPassword;
        }
        v.harborRemote = c.AcceptRemoteLive;
        v.harborPort = c.LiquidsoapPort;
        // A negative time counts as 0, so -5 becomes 0.
        v.deadAirSeconds = std::max(c.DeadAirSeconds, 0);
        v.deadAirThresholdDB = c.DeadAirThresholdDB;
        return v;
    });
}

// Creates an empty file only when nothing is at path; an existing playlist is never touched.
Status createIfMissing(const std::string& path, mode_t mode)
{
    // lstat does not follow links, so even a symlink to nowhere counts as present and is left
    // alone.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
        return {};
    // O_EXCL makes the open fail with EEXIST if something appeared since the lstat, and that too
    // counts as already there. The umask may cut the mode given here, which is why fchmod sets it
    // again on the open file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST)
            return {};
        return std::unexpected(files::systemError("open", path, errno));
    }
    ::fchmod(fd, mode);
    if (::close(fd) != 0)
        return std::unexpected(files::systemError("close", path, errno));
    return {};
}

// Passes the paths through so that the constructor can make the folder while it initialises the
// const m_paths.
EnginePaths makeEngineDir(EnginePaths paths)
{
    // A failure shows up at the first write into the folder.
    (void)files::makeDirs(paths.engineDir, 0755);
    return paths;
}

} // namespace

// Only works out the names; makeEngineDir creates the folder.
EnginePaths enginePaths(const config::Config& config)
{
    const config::DataLayout layout(config);
    EnginePaths p;
    p.engineDir = layout.engineDir();
    p.script = files::joinPath({p.engineDir, "station.liq"});
    p.playlist = files::joinPath({p.engineDir, "playlist.m3u"});
    p.fallback = files::joinPath({p.engineDir, "fallback.mp3"});
    p.log = layout.engineLogFile();
    return p;
}

// Members are initialised in the header's order, m_config before m_paths, so the paths are read
// through the member and not through the parameter, which has been moved from. They are read once:
// a later change of the settings does not move an existing object's files.
EngineFiles::EngineFiles(std::shared_ptr<config::SharedConfig> config, std::function<Clock::time_point()> clock)
    : m_config(std::move(config)),
      m_clock(std::move(clock)),
      m_paths(makeEngineDir(m_config->read([](const config::Config& c) { return enginePaths(c); })))
{
}

void EngineFiles::SetFadeDuration(double seconds)
{
    {
        std::lock_guard lock(m_mutex);
        // Stored as given; Generate replaces a value of 0 or less when it builds a script.
        m_fadeDuration = seconds;
    }
    ORVEK_LOG("[Liquidsoap] Fade duration set to {:.1f} seconds", seconds);
}

void EngineFiles::SetLoudness(bool on)
{
    std::lock_guard lock(m_mutex);
    m_loudness = on;
}

void EngineFiles::setTarget(const IcecastConfig& target)
{
    std::lock_guard lock(m_mutex);
    m_target = target;
    // Cleared here, so target() can never hand the password out.
    m_target.Password.clear();
}

IcecastConfig EngineFiles::target() const
{
    std::lock_guard lock(m_mutex);
    return m_target;
}

bool EngineFiles::scriptReports() const
{
    std::lock_guard lock(m_mutex);
    return m_scriptReports;
}

// Reads the settings anew at each call. The spare password stays the same for the object's life,
// so a script written earlier and a later caller still agree on it.
LiveInput EngineFiles::liveInput() const
{
    const ProfileValues profile = profileValues(*m_config);
    return {.Port = profile.harborPort,
            .Password = profile.harborPassword.empty() ? m_spareHarborPassword : profile.harborPassword,
            .Remote = profile.harborRemote};
}

Status EngineFiles::Generate(const std::string& stationName, const std::optional<IcecastConfig>& icecast)
{
    const ProfileValues profile = profileValues(*m_config);

    IcecastConfig target;
    if (icecast) {
        target = *icecast;
        ORVEK_LOG("📋 Using provided Icecast config:");
    } else {
        // For a station ID of "abc" this gives user "source_abc" and mount "/station_abc" on port
        // 8000.
        target.Host = "localhost";
        target.Port = kDefaultIcecastPort;
        target.Username = "source_" + profile.stationID;
        target.Password = std::string(kDefaultIcecastPassword);
        target.Mount = "/station_" + profile.stationID;
        ORVEK_LOG("📋 Using default Icecast config:");
    }
    ORVEK_LOG("   Host: {}", target.Host);
    ORVEK_LOG("   Port: {}", target.Port);
    ORVEK_LOG("   Username: {}", target.Username);
    ORVEK_LOG("   Mount: {}", target.Mount);
    if (icecast)
        ORVEK_LOG("   Password: [REDACTED - {} chars]", target.Password.size());

    setTarget(target);
    double fade;
    bool loudness;
    {
        // Copies both values out together, so rendering and writing run without the lock.
        std::lock_guard lock(m_mutex);
        fade = m_fadeDuration;
        loudness = m_loudness;
    }

    LiquidsoapConfig values;
    values.StationID = profile.stationID;
    values.StationName = stationName;
    values.HarborPort = profile.harborPort;
    // The same password liveInput() gives the capture.
    values.HarborPassword = profile.harborPassword.empty() ? m_spareHarborPassword : profile.harborPassword;
    values.HarborRemote = profile.harborRemote;
    values.PlaylistPath = m_paths.playlist;
    values.FallbackPath = m_paths.fallback;
    values.IcecastHost = target.Host;
    values.IcecastPort = target.Port;
    values.IcecastUsername = target.Username;
    values.IcecastPassword = target.Password;
    values.IcecastMount = target.Mount;
    values.Bitrate = kStreamBitrate;
    values.LogPath = m_paths.log;
    values.GeneratedAt = time::formatRfc3339(m_clock());
    // A fade of 2.0 is kept; 0 or -1 becomes 1.5.
    values.FadeDuration = fade > 0 ? fade : kEngineOwnFade;
    values.DeadAirSeconds = profile.deadAirSeconds;
    values.DeadAirThresholdDB = profile.deadAirThresholdDB;
    values.Loudness = loudness;

    if (auto st = installScript(renderScript(values)); !st)
        return st;
    ORVEK_LOG("   Config will connect to: http://{}:{}{}", target.Host, target.Port, target.Mount);
    return installCompanions();
}

Status EngineFiles::Use(const std::string& script, const IcecastConfig& target)
{
    setTarget(target);
    // Kept with the live input of its day: it goes in with today's.
    if (auto st = installScript(withLiveInput(script, liveInput())); !st)
        return st;
    return installCompanions();
}

// Having no readable script is a success, since there is nothing to bring up to date. Comparing
// the texts first avoids a write when the live input is unchanged.
Status EngineFiles::ApplyLiveInput()
{
    auto script = files::readFile(m_paths.script);
    if (!script)
        return ok();
    if (const std::string current = withLiveInput(*script, liveInput()); current != *script) {
        ORVEK_LOG("[Liquidsoap] The live input's settings changed: applying them to the script");
        return installScript(current);
    }
    return ok();
}

// Shared last step of every path that changes the script. A log path without a folder part, or
// directly under the root, needs no folder made.
Status EngineFiles::installScript(const std::string& script)
{
    // The engine refuses to start when its log folder is missing; a failure here shows in its log.
    if (auto slash = m_paths.log.rfind('/'); slash != std::string::npos && slash > 0)
        (void)files::makeDirs(m_paths.log.substr(0, slash), 0755);

    ORVEK_LOG("💾 Writing Liquidsoap config to: {}", m_paths.script);
    auto written = files::writeFileAtomic(m_paths.script, script, 0600);
    // The script holds passwords: owner-only even when an older file had a wider mode.
    if (written && ::chmod(m_paths.script.c_str(), 0600) != 0)
        written = std::unexpected(files::systemError("chmod", m_paths.script, errno));
    if (!written) {
        ORVEK_LOG("❌ Failed to write config file: {}", written.error());
        return wrap("failed to write config file", written.error());
    }
    {
        // Set only after the write succeeded, so the flag describes the script on disk. The
        // namespace is spelled out because the member function of the same name hides the free
        // one.
        std::lock_guard lock(m_mutex);
        m_scriptReports = liquidsoap::scriptReports(script);
    }
    ORVEK_LOG("✅ Liquidsoap config file written successfully");
    return ok();
}

// The playlist file and the fallback audio the script names.
Status EngineFiles::installCompanions()
{
    if (auto r = createIfMissing(m_paths.playlist, 0644); !r)
        return wrap("failed to write playlist file", r.error());

    // Unlike the playlist, the filler is replaced at every install. The view below only points at
    // the audio's bytes and copies nothing.
    auto audio = assets::fallbackAudio();
    std::string_view bytes(reinterpret_cast<const char*>(audio.data()), audio.size());
    if (auto r = files::writeFileAtomic(m_paths.fallback, bytes, 0644); !r)
        return wrap("failed to write fallback audio file", r.error());
    return ok();
}

} // namespace orvek::liquidsoap
