#include "liquidsoap/controller.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "assets/assets.h"
#include "common/child_process.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/stop_wait.h"
#include "common/timefmt.h"
#include "config/data_layout.h"

namespace orvek::liquidsoap {
namespace {

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isSpecialVar(char c)
{
    return std::string_view("*#$@!?-0123456789").find(c) != std::string_view::npos;
}

// $NAME and ${NAME} as a shell-less expansion does it: unset names expand to nothing, a '$' that
// starts no name stays, malformed "${" forms are dropped.
std::string expandEnv(std::string_view text, const std::function<std::optional<std::string>(const std::string&)>& getenv)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '$' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        std::string_view rest = text.substr(i + 1);
        std::string name;
        size_t width = 0;
        if (rest[0] == '{') {
            if (rest.size() > 1 && rest[1] == '}') {
                width = 2;  // "${}": bad syntax, dropped
            } else {
                size_t close = rest.find('}');
                if (close == std::string_view::npos) {
                    width = 1;  // "${" without its end: drop the "${"
                } else {
                    name = rest.substr(1, close - 1);
                    width = close + 1;
                }
            }
        } else if (isSpecialVar(rest[0])) {
            name = rest.substr(0, 1);
            width = 1;
        } else {
            while (width < rest.size() && isNameChar(rest[width]))
                ++width;
            name = rest.substr(0, width);
        }
        if (name.empty() && width == 0) {
            out += '$';
            continue;
        }
        if (!name.empty())
            out += getenv(name).value_or("");
        i += width;
    }
    return out;
}

std::string listText(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ' ';
        out += items[i];
    }
    return out + "]";
}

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
        if (const auto* p = c.GetActiveProfile()) {
            v.stationID = p->StationID;
            v.harborPassword = p->HarborPassword;
        }
        v.harborRemote = c.AcceptRemoteLive;
        v.harborPort = c.LiquidsoapPort;
        v.deadAirSeconds = std::max(c.DeadAirSeconds, 0);
        v.deadAirThresholdDB = c.DeadAirThresholdDB;
        return v;
    });
}

// Creates an empty file only when nothing is at path; an existing playlist is never touched.
Status createIfMissing(const std::string& path, mode_t mode)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
        return {};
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

} // namespace

nlohmann::json toJson(const StatusMap& map)
{
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : map)
        std::visit([&](const auto& v) { out[key] = v; }, value);
    return out;
}

std::string statusText(const StatusMap& map, const std::string& key)
{
    auto it = map.find(key);
    if (it == map.end())
        return "";
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return v;
            else if constexpr (std::is_same_v<T, bool>)
                return v ? "true" : "false";
            else
                return std::to_string(v);
        },
        it->second);
}

std::string formatUptime(std::chrono::nanoseconds d)
{
    using namespace std::chrono;
    auto h = duration_cast<hours>(d).count();
    auto m = duration_cast<minutes>(d).count() % 60;
    auto s = duration_cast<seconds>(d).count() % 60;
    if (h > 0)
        return fmt::format("{}h {}m {}s", h, m, s);
    if (m > 0)
        return fmt::format("{}m {}s", m, s);
    return fmt::format("{}s", s);
}

std::string formatBytes(std::int64_t b)
{
    constexpr std::int64_t KB = 1024, MB = KB * 1024, GB = MB * 1024;
    if (b >= GB)
        return fmt::format("{:.2f} GB", static_cast<double>(b) / GB);
    if (b >= MB)
        return fmt::format("{:.2f} MB", static_cast<double>(b) / MB);
    if (b < KB)
        return fmt::format("{} B", b);
    return fmt::format("{:.2f} KB", static_cast<double>(b) / KB);
}

struct Controller::Run {
    explicit Run(ChildProcess p) : process(std::move(p)), pid(process.pid()) {}

    ChildProcess process;
    std::int64_t pid;
    std::uint64_t generation = 0; // which start made it; set before its output is read
    bool stopping = false;  // guarded by m_stateMutex
    bool ended = false;     // guarded by m_stateMutex
    std::atomic<bool> exited = false; // the process has been collected: its output reader may end
    // Declared after process: unregistered before the process handle goes away.
    std::optional<std::stop_callback<std::function<void()>>> killOnCancel;
};

Controller::Controller(std::shared_ptr<config::SharedConfig> config, ControllerOptions options)
    : m_config(std::move(config)), m_options(std::move(options))
{
    if (!m_options.clock)
        m_options.clock = [] { return Clock::now(); };
    if (!m_options.getenv)
        m_options.getenv = [](const std::string& name) -> std::optional<std::string> {
            if (const char* v = std::getenv(name.c_str()))
                return std::string(v);
            return std::nullopt;
        };
    const config::DataLayout layout = m_config->read([](const config::Config& c) { return config::DataLayout(c); });
    m_engineDir = layout.engineDir();
    m_configPath = files::joinPath({m_engineDir, "station.liq"});
    m_playlistPath = files::joinPath({m_engineDir, "playlist.m3u"});
    m_fallbackPath = files::joinPath({m_engineDir, "fallback.mp3"});
    m_logPath = layout.engineLogFile();
    // A failure shows up at the first write into the folder.
    (void)files::makeDirs(m_engineDir, 0755);
}

Controller::~Controller()
{
    m_shutdown.request_stop();
    std::lock_guard lifecycle(m_lifecycleMutex);
    (void)stopLocked();
    // Every started process has been killed; its monitor ends once it is collected.
    for (auto& m : m_monitors)
        if (m.second.joinable())
            m.second.join();
}

std::optional<std::string> Controller::env(const std::string& name) const
{
    return m_options.getenv(name);
}

std::vector<std::string> Controller::fixedPaths() const
{
    if (m_options.fixedPaths)
        return *m_options.fixedPaths;
    std::string home = files::homeDir().value_or("");
    return {
        files::joinPath({home, ".opam/5.0.0/bin/liquidsoap"}),
        files::joinPath({home, ".opam/default/bin/liquidsoap"}),
        "/opt/homebrew/bin/liquidsoap",
        "/usr/local/bin/liquidsoap",
        "/usr/bin/liquidsoap",
    };
}

// ---- script generation ----

void Controller::SetFadeDuration(double seconds)
{
    {
        std::lock_guard lock(m_stateMutex);
        m_fadeDuration = seconds;
    }
    ORVEK_LOG("[Liquidsoap] Fade duration set to {:.1f} seconds", seconds);
}

void Controller::SetLoudness(bool on)
{
    std::lock_guard lock(m_stateMutex);
    m_loudness = on;
}

Status Controller::GenerateConfig(const std::string& stationName)
{
    return GenerateConfigWithIcecast(stationName, std::nullopt);
}

Status Controller::GenerateConfigWithIcecast(const std::string& stationName, const std::optional<IcecastConfig>& icecast)
{
    const ProfileValues profile = profileValues(*m_config);

    IcecastConfig target;
    if (icecast) {
        target = *icecast;
        ORVEK_LOG("📋 Using provided Icecast config:");
    } else {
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

    double fade;
    bool loudness;
    {
        std::lock_guard lock(m_stateMutex);
        loudness = m_loudness;
        m_icecastHost = target.Host;
        m_icecastPort = target.Port;
        m_icecastMount = target.Mount;
        m_icecastUsername = target.Username;
        fade = m_fadeDuration;
    }

    LiquidsoapConfig values;
    values.StationID = profile.stationID;
    values.StationName = stationName;
    values.HarborPort = profile.harborPort;
    // A profile without its own live input password gets this controller's spare one: never
    // the API secret, never an empty password.
    values.HarborPassword = profile.harborPassword.empty() ? m_spareHarborPassword : profile.harborPassword;
    values.HarborRemote = profile.harborRemote;
    values.PlaylistPath = m_playlistPath;
    values.FallbackPath = m_fallbackPath;
    values.IcecastHost = target.Host;
    values.IcecastPort = target.Port;
    values.IcecastUsername = target.Username;
    values.IcecastPassword = target.Password;
    values.IcecastMount = target.Mount;
    values.Bitrate = kStreamBitrate;
    values.LogPath = m_logPath;
    values.GeneratedAt = time::formatRfc3339(m_options.clock());
    values.FadeDuration = fade > 0 ? fade : kDefaultFadeDuration;
    values.DeadAirSeconds = profile.deadAirSeconds;
    values.DeadAirThresholdDB = profile.deadAirThresholdDB;
    values.Loudness = loudness;

    if (auto st = installScript(renderScript(values)); !st)
        return st;
    ORVEK_LOG("   Config will connect to: http://{}:{}{}", target.Host, target.Port, target.Mount);
    return installCompanions();
}

LiveInput Controller::liveInput() const
{
    const ProfileValues profile = profileValues(*m_config);
    return {.Port = profile.harborPort,
            .Password = profile.harborPassword.empty() ? m_spareHarborPassword : profile.harborPassword,
            .Remote = profile.harborRemote};
}

Status Controller::UseScript(const std::string& script, const IcecastConfig& target)
{
    {
        std::lock_guard lock(m_stateMutex);
        m_icecastHost = target.Host;
        m_icecastPort = target.Port;
        m_icecastMount = target.Mount;
        m_icecastUsername = target.Username;
    }
    // Kept with the live input of its day: it goes in with today's.
    if (auto st = installScript(withLiveInput(script, liveInput())); !st)
        return st;
    return installCompanions();
}

Status Controller::installScript(const std::string& script)
{
    // The engine refuses to start when its log folder is missing; a failure here shows in its log.
    if (auto slash = m_logPath.rfind('/'); slash != std::string::npos && slash > 0)
        (void)files::makeDirs(m_logPath.substr(0, slash), 0755);

    ORVEK_LOG("💾 Writing Liquidsoap config to: {}", m_configPath);
    auto written = files::writeFileAtomic(m_configPath, script, 0600);
    // The script holds passwords: owner-only even when an older file had a wider mode.
    if (written && ::chmod(m_configPath.c_str(), 0600) != 0)
        written = std::unexpected(files::systemError("chmod", m_configPath, errno));
    if (!written) {
        ORVEK_LOG("❌ Failed to write config file: {}", written.error());
        return wrap("failed to write config file", written.error());
    }
    {
        std::lock_guard lock(m_stateMutex);
        m_scriptReports = scriptReports(script);
    }
    ORVEK_LOG("✅ Liquidsoap config file written successfully");
    return ok();
}

// The playlist file and the fallback audio the script names.
Status Controller::installCompanions()
{
    if (auto r = createIfMissing(m_playlistPath, 0644); !r)
        return wrap("failed to write playlist file", r.error());

    auto audio = assets::fallbackAudio();
    std::string_view bytes(reinterpret_cast<const char*>(audio.data()), audio.size());
    if (auto r = files::writeFileAtomic(m_fallbackPath, bytes, 0644); !r)
        return wrap("failed to write fallback audio file", r.error());
    return ok();
}

// ---- process control ----

std::string Controller::findLiquidsoapBinary() const
{
    std::string configured = m_config->read([](const config::Config& c) { return c.LiquidsoapBinary; });

    if (!configured.empty() && configured != "liquidsoap") {
        std::string expanded = expandEnv(configured, m_options.getenv);
        ORVEK_LOG("🔍 Checking user-configured Liquidsoap path: {}", expanded);
        if (files::exists(expanded)) {
            ORVEK_LOG("✅ Found Liquidsoap at configured path: {}", expanded);
            return expanded;
        }
        ORVEK_LOG("⚠️  Configured path not found: {}, trying auto-detect...", expanded);
    }

    std::string name = configured.empty() ? std::string("liquidsoap") : configured;
    ORVEK_LOG("🔍 Looking for Liquidsoap in PATH: {}", name);
    if (auto found = lookPath(name, env("PATH").value_or("")); found) {
        ORVEK_LOG("✅ Found Liquidsoap in PATH: {}", *found);
        return *found;
    }

    ORVEK_LOG("⚠️  Liquidsoap not found in PATH, checking common locations...");
    const auto places = fixedPaths();
    for (const auto& place : places) {
        ORVEK_LOG("   Checking: {}", place);
        if (files::exists(place)) {
            ORVEK_LOG("✅ Found Liquidsoap at: {}", place);
            return place;
        }
    }
    ORVEK_LOG("❌ Liquidsoap binary not found in PATH or common locations");
    ORVEK_LOG("   Searched: PATH and {}", listText(places));
    ORVEK_LOG("   💡 Set the path manually in Settings → Advanced → Liquidsoap");
    return {};
}

Status Controller::Start()
{
    std::lock_guard lifecycle(m_lifecycleMutex);
    return startLocked();
}

Status Controller::Stop()
{
    std::lock_guard lifecycle(m_lifecycleMutex);
    return stopLocked();
}

Status Controller::Restart() { return Restart(std::stop_token()); }

Status Controller::Restart(std::stop_token cancel)
{
    std::lock_guard lifecycle(m_lifecycleMutex);
    (void)stopLocked();
    std::stop_source pause; // ends with either the caller's cancel or the controller's destruction
    std::stop_callback onCancel(cancel, [&] { pause.request_stop(); });
    std::stop_callback onShutdown(m_shutdown.get_token(), [&] { pause.request_stop(); });
    Error last("");
    int attempts = 0;
    while (attempts < kRestartAttempts) {
        if (!waitFor(pause.get_token(), (attempts + 1) * m_options.restartDelayBase)) {
            // Cut short: say so, with the attempts actually made.
            last = Error(cancel.stop_requested() ? "restart cancelled"
                                                 : "restart cancelled: the engine controller is shutting down");
            break;
        }
        ++attempts;
        auto started = startLocked();
        if (started)
            return ok();
        last = started.error();
        if (attempts < kRestartAttempts)
            ORVEK_LOG("Failed to start Liquidsoap (attempt {}/{}), retrying...", attempts, kRestartAttempts);
    }
    return fail("failed to start liquidsoap after {} retries: {}", attempts, last.message());
}

Status Controller::startLocked()
{
    {
        std::lock_guard lock(m_stateMutex);
        if (m_isRunning)
            return fail("liquidsoap is already running");
    }
    // Monitors of processes that have ended are finished or about to be: collect them.
    std::erase_if(m_monitors, [this](Monitor& m) {
        bool ended;
        {
            std::lock_guard lock(m_stateMutex);
            ended = m.first->ended;
        }
        if (ended)
            m.second.join();
        return ended;
    });

    ORVEK_LOG("🚀 Starting Liquidsoap engine...");
    ORVEK_LOG("   Config file: {}", m_configPath);
    struct stat st {};
    if (::stat(m_configPath.c_str(), &st) != 0 && errno == ENOENT) {
        ORVEK_LOG("❌ Liquidsoap config file not found: {}", m_configPath);
        return fail("liquidsoap config file not found: {}", m_configPath);
    }
    ORVEK_LOG("✅ Config file exists");
    // Every start listens where the settings say now and asks the live input's password of now,
    // whichever script is installed (generated before a settings change, kept from an earlier run).
    if (auto script = files::readFile(m_configPath); script) {
        if (const std::string current = withLiveInput(*script, liveInput()); current != *script) {
            ORVEK_LOG("[Liquidsoap] The live input's settings changed: applying them to the script");
            if (auto st = installScript(current); !st)
                return st;
        }
    }

    std::string binary = findLiquidsoapBinary();
    if (binary.empty())
        return fail("liquidsoap binary not found (install with: brew install liquidsoap or opam install liquidsoap, "
                    "or set path in Settings → Advanced)");

    ORVEK_LOG("📝 Creating Liquidsoap command: {} {}", binary, m_configPath);
    // A bare name found as a file in the working folder is run as that file, not looked up again.
    std::string executable = binary.find('/') == std::string::npos ? "./" + binary : binary;
    SpawnOptions options;
    options.stdinMode = SpawnOptions::Stream::Null;
    options.stdoutMode = SpawnOptions::Stream::Pipe; // the reports, and the engine's own output
    options.stderrMode = SpawnOptions::Stream::Inherit;
    options.killOnDestroy = true;

    ORVEK_LOG("▶️  Starting Liquidsoap process...");
    auto child = ChildProcess::spawn({executable, m_configPath}, options);
    if (!child) {
        {
            std::lock_guard lock(m_stateMutex);
            m_pid = 0;
        }
        ORVEK_LOG("❌ Failed to start Liquidsoap: {}", child.error());
        return wrap("failed to start liquidsoap", child.error());
    }

    auto run = std::make_shared<Run>(std::move(*child));
    ORVEK_LOG("✅ Liquidsoap process started (PID: {})", run->pid);
    ORVEK_LOG("   Liquidsoap will attempt to connect to Icecast server");
    ORVEK_LOG("   Check logs above for connection status");
    {
        std::lock_guard reports(m_reportMutex);
        std::lock_guard lock(m_stateMutex);
        Run* raw = run.get();
        run->killOnCancel.emplace(m_cancel.get_token(), [raw] { raw->process.signal(SIGKILL); });
        run->generation = ++m_generation;
        m_current = run;
        m_pid = run->pid;
        m_isRunning = true;
        m_startedAt = m_options.clock();
        m_bitrate = kStreamBitrate;
        m_signals = Signals{
            .reporting = m_scriptReports, .generation = run->generation, .startedAt = Signals::Clock::now()};
    }
    m_monitors.emplace_back(run, std::jthread([this, run] { monitor(run); }));
    return ok();
}

void Controller::SetOnUnexpectedExit(std::function<void(const std::string&)> callback)
{
    std::lock_guard lock(m_callbackMutex);
    m_onUnexpectedExit = std::move(callback);
}

void Controller::SetOnReport(std::function<void(const Report&)> callback)
{
    std::lock_guard lock(m_reportMutex);
    m_onReport = std::move(callback);
}

Signals Controller::GetSignals() const
{
    std::lock_guard lock(m_stateMutex);
    return m_signals;
}

// The engine's standard output, line by line, until it ends: reports go to the signals and the
// report callback, everything else on to our own output as before.
void Controller::readOutput(std::shared_ptr<Run> run, int fd)
{
    constexpr size_t kMaxLine = 64 * 1024;
    std::string pending;
    auto handle = [&](std::string_view line) {
        auto report = parseReport(line);
        if (!report) {
            if (m_options.onOutputLine) {
                m_options.onOutputLine(line);
            } else {
                fmt::print(stdout, "{}\n", line);
                std::fflush(stdout);
            }
            return;
        }
        report->generation = run->generation;
        const auto deadAir = std::chrono::seconds(
            m_config->read([](const config::Config& c) { return std::max(c.DeadAirSeconds, 0); }));
        std::lock_guard reports(m_reportMutex);
        {
            std::lock_guard lock(m_stateMutex);
            if (m_current != run)
                return;
            apply(m_signals, *report, Signals::Clock::now(), deadAir);
        }
        if (m_onReport)
            m_onReport(*report);
    };
    char buffer[4096];
    auto nextTrim = std::chrono::steady_clock::now() + m_options.logCheckEvery;
    for (;;) {
        if (const auto now = std::chrono::steady_clock::now(); now >= nextTrim) {
            trimLog();
            nextTrim = now + m_options.logCheckEvery;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 200);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            // Something else may hold the pipe open after the engine ended.
            if (run->exited.load())
                break;
            continue;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            handle(std::string_view(pending).substr(start, end - start));
        pending.erase(0, start);
        if (pending.size() > kMaxLine) {
            handle(pending);
            pending.clear();
        }
    }
    if (!pending.empty())
        handle(pending);
}

// Copy, then truncate: the engine keeps its file open and appends, so it goes on writing at the
// start of the emptied file (a rename would leave it writing to the old copy).
void Controller::trimLog() const
{
    struct stat st {};
    if (::stat(m_logPath.c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) <= m_options.logLimit)
        return;
    auto text = files::readFile(m_logPath);
    if (!text)
        return;
    // Owner-only like the engine's own log, whatever an older copy had.
    if (auto kept = files::writeFileAtomicWithMode(m_logPath + ".1", *text, 0600); !kept) {
        ORVEK_LOG("Warning: Could not keep the engine's old log: {}", kept.error());
        return;
    }
    if (::truncate(m_logPath.c_str(), 0) != 0)
        ORVEK_LOG("Warning: Could not trim the engine's log: {}", files::systemError("truncate", m_logPath, errno));
}

void Controller::monitor(std::shared_ptr<Run> run)
{
    std::thread reader;
    if (int fd = run->process.stdoutFd(); fd >= 0)
        reader = std::thread([this, run, fd] { readOutput(run, fd); });
    auto result = run->process.wait();
    run->exited = true;
    // Every report the process made is handed on before its end is.
    if (reader.joinable())
        reader.join();
    std::string failure;
    if (!result)
        failure = result.error().message();
    else if (!result->success())
        failure = result->text();

    bool stopping;
    {
        std::lock_guard lock(m_stateMutex);
        stopping = run->stopping;
    }
    if (!failure.empty() && !stopping) {
        // Straight to stdout, as the engine's own output is: not a logger line.
        fmt::print(stdout, "Liquidsoap process exited unexpectedly: {}\n", failure);
        std::fflush(stdout);
    }
    {
        std::lock_guard lock(m_stateMutex);
        run->ended = true;
        if (m_current == run) {
            m_isRunning = false;
            m_signals.outputConnected = false;
            m_signals.liveConnected = false;
        }
    }
    m_runEnded.notify_all();
    if (!stopping) {
        std::lock_guard lock(m_callbackMutex);
        if (m_onUnexpectedExit)
            m_onUnexpectedExit(failure.empty() ? std::string("exit status 0") : failure);
    }
    if (m_options.onMonitorExit)
        m_options.onMonitorExit(run->pid);
}

Status Controller::stopLocked()
{
    std::shared_ptr<Run> run;
    std::stop_source cancel;
    {
        std::lock_guard lock(m_stateMutex);
        if (!m_isRunning)
            return ok();
        run = m_current;
        run->stopping = true;
        cancel = m_cancel;
    }
    cancel.request_stop();  // kills the process

    std::unique_lock lock(m_stateMutex);
    if (!m_runEnded.wait_for(lock, m_options.stopGrace, [&] { return run->ended; }))
        run->process.signal(SIGKILL);
    m_cancel = std::stop_source();
    m_isRunning = false;
    m_startedAt = Clock::time_point{};
    m_signals.outputConnected = false;
    m_signals.liveConnected = false;
    return ok();
}

bool Controller::IsRunning() const
{
    std::lock_guard lock(m_stateMutex);
    return m_isRunning;
}

StatusMap Controller::GetStatus() const
{
    const int harborPort = m_config->read([](const config::Config& c) { return c.LiquidsoapPort; });
    const auto now = m_options.clock();

    std::lock_guard lock(m_stateMutex);
    StatusMap status;
    status["running"] = m_isRunning;
    status["config_path"] = m_configPath;
    status["log_path"] = m_logPath;
    status["harbor_port"] = std::int64_t{harborPort};
    status["pid"] = m_pid;
    if (!m_isRunning)
        return status;

    // A wall clock set back while running must not give a negative uptime.
    auto uptime = std::max(now - m_startedAt, Clock::duration::zero());
    std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
    std::int64_t totalKB = seconds * m_bitrate / 8;
    status["uptime_seconds"] = seconds;
    status["uptime_formatted"] = formatUptime(uptime);
    status["bitrate_kbps"] = std::int64_t{m_bitrate};
    status["bandwidth_kbps"] = std::int64_t{m_bitrate};
    status["bandwidth_formatted"] = fmt::format("{} kbps", m_bitrate);
    status["total_streamed_kb"] = totalKB;
    status["total_streamed_formatted"] = formatBytes(totalKB * 1024);
    status["started_at"] = time::formatRfc3339(m_startedAt);
    return status;
}

StatusMap Controller::GetHarborConnectionInfo() const
{
    const ProfileValues profile = profileValues(*m_config);
    return {
        {"host", std::string("localhost")},
        {"port", std::int64_t{profile.harborPort}},
        {"mount", std::string("/live")},
        {"password", profile.harborPassword.empty() ? m_spareHarborPassword : profile.harborPassword},
        {"bind_address", std::string(profile.harborRemote ? "0.0.0.0" : "127.0.0.1")},
        {"format", std::string("MP3 or OGG")},
        {"example_url", fmt::format("http://localhost:{}/live", profile.harborPort)},
    };
}

StatusMap Controller::GetIcecastConnectionInfo() const
{
    std::lock_guard lock(m_stateMutex);
    return {
        {"host", m_icecastHost},
        {"port", std::int64_t{m_icecastPort}},
        {"mount", m_icecastMount},
        {"username", m_icecastUsername},
        {"url", fmt::format("http://{}:{}{}", m_icecastHost, m_icecastPort, m_icecastMount)},
    };
}

} // namespace orvek::liquidsoap
