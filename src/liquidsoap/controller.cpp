/*
 * Runs the streaming engine as a child process and follows it from start to end. Start, Stop and
 * Restart take the lifecycle mutex and work through startLocked and stopLocked. Each start makes a
 * Run with a monitor thread, which waits for the process, while a reader thread turns its output
 * into signals and reports. The state mutex guards what the threads share, and m_current tells the
 * newest run from older ones whose threads are still finishing. The scripts and connection
 * settings are left to m_files.
 */
#include "liquidsoap/controller.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/child_process.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/stop_wait.h"
#include "common/timefmt.h"

namespace orvek::liquidsoap {

// One started process with its end-of-life flags. The controller and the run's threads hold it by
// shared pointer, so it outlives its replacement as m_current until its monitor is done.
struct Controller::Run {
    explicit Run(ChildProcess p) : process(std::move(p)), pid(process.pid()) {}

    ChildProcess process;
    // Copied at construction, so the number can still be reported once the process has ended.
    std::int64_t pid;
    std::uint64_t generation = 0; // which start made it; set before its output is read
    bool stopping = false;  // guarded by m_stateMutex
    bool ended = false;     // guarded by m_stateMutex
    std::atomic<bool> exited = false; // the process has been collected: its output reader may end
    // Declared after process: unregistered before the process handle goes away.
    std::optional<std::stop_callback<std::function<void()>>> killOnCancel;
};

namespace {

ControllerOptions withDefaults(ControllerOptions options)
{
    // Only what the caller left out is filled in, so the rest of the class can call both without
    // checking.
    if (!options.clock)
        options.clock = [] { return Controller::Clock::now(); };
    if (!options.getenv)
        options.getenv = [](const std::string& name) -> std::optional<std::string> {
            if (const char* v = std::getenv(name.c_str()))
                return std::string(v);
            return std::nullopt;
        };
    return options;
}

} // namespace

// m_files is built from the members because the parameters have been moved from by then; m_config
// and m_options must therefore stay declared before it.
Controller::Controller(std::shared_ptr<config::SharedConfig> config, ControllerOptions options)
    : m_config(std::move(config)), m_options(withDefaults(std::move(options))), m_files(m_config, m_options.clock)
{
}

Controller::~Controller()
{
    // Requested before taking the lifecycle mutex: a Restart holds that mutex during its pauses,
    // and this cuts the pause short instead of waiting it out.
    m_shutdown.request_stop();
    std::lock_guard lifecycle(m_lifecycleMutex);
    (void)stopLocked();
    // Every started process has been killed; its monitor ends once it is collected.
    for (auto& m : m_monitors)
        if (m.second.joinable())
            m.second.join();
}

// ---- the engine's files ----

void Controller::SetFadeDuration(double seconds) { m_files.SetFadeDuration(seconds); }

void Controller::SetLoudness(bool on) { m_files.SetLoudness(on); }

Status Controller::GenerateConfig(const std::string& stationName)
{
    return m_files.Generate(stationName, std::nullopt);
}

Status Controller::GenerateConfigWithIcecast(const std::string& stationName, const std::optional<IcecastConfig>& icecast)
{
    return m_files.Generate(stationName, icecast);
}

Status Controller::UseScript(const std::string& script, const IcecastConfig& target)
{
    return m_files.Use(script, target);
}

std::string Controller::findLiquidsoapBinary() const
{
    // Read at each call, so a changed setting counts from the next start. Fixed paths in the
    // options replace the well-known places, even when that list is empty.
    const std::string configured = m_config->read([](const config::Config& c) { return c.LiquidsoapBinary; });
    return findEngineBinary(configured, m_options.getenv,
                            m_options.fixedPaths ? *m_options.fixedPaths : wellKnownEnginePlaces());
}

// ---- process control ----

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
    // Held for the whole sequence, pauses included: a Start or Stop from another thread waits
    // until the restart has succeeded, given up or been cancelled.
    std::lock_guard lifecycle(m_lifecycleMutex);
    (void)stopLocked();
    std::stop_source pause; // ends with either the caller's cancel or the controller's destruction
    // Both callbacks refer to pause and are declared after it, so they are unregistered before it
    // goes away. A token already stopped fires at once.
    std::stop_callback onCancel(cancel, [&] { pause.request_stop(); });
    std::stop_callback onShutdown(m_shutdown.get_token(), [&] { pause.request_stop(); });
    Error last("");
    int attempts = 0;
    while (attempts < kRestartAttempts) {
        // The pause comes before each attempt, the first included, and grows by one base each
        // time: with a base of 2 s the first attempt waits 2 s, the second 4 s. A cancel in the
        // first pause ends with 0 attempts made.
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
        // Callers hold the lifecycle mutex, so no other start can slip in after this check
        // although the state mutex is released again.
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
        // Joined without the state mutex: the monitor may still be inside a callback, and that
        // callback may ask for the status.
        if (ended)
            m.second.join();
        return ended;
    });

    ORVEK_LOG("🚀 Starting Liquidsoap engine...");
    const std::string& script = m_files.paths().script;
    ORVEK_LOG("   Config file: {}", script);
    struct stat st {};
    // Only a file that is certainly absent stops the start here; other stat errors are left to the
    // steps below.
    if (::stat(script.c_str(), &st) != 0 && errno == ENOENT) {
        ORVEK_LOG("❌ Liquidsoap config file not found: {}", script);
        return fail("liquidsoap config file not found: {}", script);
    }
    ORVEK_LOG("✅ Config file exists");
    // Every start listens where the settings say now and asks the live input's password of now,
    // whichever script is installed (generated before a settings change, kept from an earlier run).
    if (auto applied = m_files.ApplyLiveInput(); !applied)
        return applied;

    std::string binary = findLiquidsoapBinary();
    if (binary.empty())
        return fail("liquidsoap binary not found (install with: brew install liquidsoap or opam install liquidsoap, "
                    "or set path in Settings → Advanced)");

    ORVEK_LOG("📝 Creating Liquidsoap command: {} {}", binary, script);
    // A bare name found as a file in the working folder is run as that file, not looked up again.
    std::string executable = binary.find('/') == std::string::npos ? "./" + binary : binary;
    SpawnOptions options;
    options.stdinMode = SpawnOptions::Stream::Null;
    options.stdoutMode = SpawnOptions::Stream::Pipe; // the reports, and the engine's own output
    options.stderrMode = SpawnOptions::Stream::Inherit;
    options.killOnDestroy = true;

    ORVEK_LOG("▶️  Starting Liquidsoap process...");
    auto child = ChildProcess::spawn({executable, script}, options);
    if (!child) {
        {
            // Otherwise the status would go on showing the process number of an earlier run.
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
    const bool reporting = m_files.scriptReports();
    {
        // The report mutex comes before the state mutex here and in readOutput; taking them the
        // other way round in one place could deadlock. Holding it also keeps a new run from being
        // installed in the middle of a report callback.
        std::lock_guard reports(m_reportMutex);
        std::lock_guard lock(m_stateMutex);
        Run* raw = run.get();
        // Captures a plain pointer on purpose: a shared one stored inside the run would keep the
        // run alive for good. The pointer stays valid because destroying the stop callback waits
        // for a call in progress on another thread.
        run->killOnCancel.emplace(m_cancel.get_token(), [raw] { raw->process.signal(SIGKILL); });
        // Numbers the starts, so a report can be matched to the run that made it.
        run->generation = ++m_generation;
        m_current = run;
        m_pid = run->pid;
        m_isRunning = true;
        m_startedAt = m_options.clock();
        m_bitrate = kStreamBitrate;
        // Replaced as a whole, so no connection state of the previous run carries over.
        m_signals = Signals{
            .reporting = reporting, .generation = run->generation, .startedAt = Signals::Clock::now()};
    }
    // Started last: even an engine that ends at once is then found as m_current, and the threads
    // read a generation that no longer changes.
    m_monitors.emplace_back(run, std::jthread([this, run] { monitor(run); }));
    return ok();
}

void Controller::SetOnUnexpectedExit(std::function<void(const std::string&)> callback)
{
    // The monitor holds this mutex while it calls the callback, so once this returns to another
    // thread the former callback is no longer running.
    std::lock_guard lock(m_callbackMutex);
    m_onUnexpectedExit = std::move(callback);
}

void Controller::SetOnReport(std::function<void(const Report&)> callback)
{
    // Waits for a report being delivered, so the former callback is not in use after the change.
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
    // Bounds what is kept for a line that never ends.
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
        // Held from the update through the callback, so that reports arrive in the order in which
        // they changed the signals. The state mutex is released in between, which lets the
        // callback call GetSignals.
        std::lock_guard reports(m_reportMutex);
        {
            std::lock_guard lock(m_stateMutex);
            // A late line from a run that has been replaced must not alter the signals of the new
            // one.
            if (m_current != run)
                return;
            apply(m_signals, *report, Signals::Clock::now());
        }
        if (m_onReport)
            m_onReport(*report);
    };
    char buffer[4096];
    auto nextTrim = std::chrono::steady_clock::now() + m_options.logCheckEvery;
    for (;;) {
        // The reader doubles as the timer for the log's size. The poll below gives up after 200
        // ms, so the check comes round even when the engine prints nothing.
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
        // Zero is the end of the output: every writer has closed the pipe. Other errors end the
        // reading as well.
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        // Hands on the complete lines and keeps the rest: "ab\ncd" gives the line "ab" and leaves
        // "cd" until more arrives.
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            handle(std::string_view(pending).substr(start, end - start));
        pending.erase(0, start);
        if (pending.size() > kMaxLine) {
            // Passed on as if it were a line, so nothing is lost but the text is split at this
            // point.
            handle(pending);
            pending.clear();
        }
    }
    // Last words without a newline still count as a line.
    if (!pending.empty())
        handle(pending);
}

// Copy, then truncate: the engine keeps its file open and appends, so it goes on writing at the
// start of the emptied file (a rename would leave it writing to the old copy).
void Controller::trimLog() const
{
    const std::string& log = m_files.paths().log;
    struct stat st {};
    // A log of exactly the limit is left alone, as is one that cannot be examined.
    if (::stat(log.c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) <= m_options.logLimit)
        return;
    auto text = files::readFile(log);
    if (!text)
        return;
    // Owner-only like the engine's own log, whatever an older copy had.
    if (auto kept = files::writeFileAtomicWithMode(log + ".1", *text, 0600); !kept) {
        ORVEK_LOG("Warning: Could not keep the engine's old log: {}", kept.error());
        return;
    }
    if (::truncate(log.c_str(), 0) != 0)
        ORVEK_LOG("Warning: Could not trim the engine's log: {}", files::systemError("truncate", log, errno));
}

void Controller::monitor(std::shared_ptr<Run> run)
{
    // The output is read while the process runs: with nobody reading, the pipe would fill up, and
    // the engine could block on a write and never end.
    std::thread reader;
    if (int fd = run->process.stdoutFd(); fd >= 0)
        reader = std::thread([this, run, fd] { readOutput(run, fd); });
    auto result = run->process.wait();
    // Set before the join: if another process still holds the pipe open, the reader sees no end of
    // output and leaves by this flag at its next idle poll.
    run->exited = true;
    // Every report the process made is handed on before its end is.
    if (reader.joinable())
        reader.join();
    // Stays empty for a successful exit; otherwise it holds the reason.
    std::string failure;
    if (!result)
        failure = result.error().message();
    else if (!result->success())
        failure = result->text();

    bool stopping;
    {
        // Set by stopLocked before it kills, so a requested end is told from a crash.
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
        // Set for an older run too, because stopLocked and the clean-up in startLocked wait for
        // it; the shared state below belongs to the current run alone.
        run->ended = true;
        if (m_current == run) {
            m_isRunning = false;
            m_signals.outputConnected = false;
            m_signals.liveConnected = false;
        }
    }
    m_runEnded.notify_all();
    // Comes after the state was updated, so the callback already sees the engine as not running.
    // An exit with success that nobody asked for is reported as well, as "exit status 0".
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
        // Nothing to do for an engine that was never started or has ended by itself, so stopping
        // twice succeeds.
        if (!m_isRunning)
            return ok();
        run = m_current;
        // Must precede the kill, or the monitor could take the requested end for an unexpected
        // one.
        run->stopping = true;
        // A copy shares its state with m_cancel, so the request can be made after the mutex is
        // released; killOnCancel then runs on this very thread.
        cancel = m_cancel;
    }
    cancel.request_stop();  // kills the process

    std::unique_lock lock(m_stateMutex);
    // ended comes only after the remaining output has been read, hence the grace period. When it
    // runs out the kill is sent once more and the stop goes on without the monitor.
    if (!m_runEnded.wait_for(lock, m_options.stopGrace, [&] { return run->ended; }))
        run->process.signal(SIGKILL);
    // A stop source cannot be reset: with the used one, the next run would be killed the moment it
    // registers.
    m_cancel = std::stop_source();
    // Repeats what the monitor does, for the case where the grace period ran out before it got
    // there.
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
    // Read before the state mutex is taken, so the configuration is not waited for while holding
    // it.
    const int harborPort = m_config->read([](const config::Config& c) { return c.LiquidsoapPort; });
    const auto now = m_options.clock();

    std::lock_guard lock(m_stateMutex);
    StatusMap status;
    status["running"] = m_isRunning;
    status["config_path"] = m_files.paths().script;
    status["log_path"] = m_files.paths().log;
    status["harbor_port"] = std::int64_t{harborPort};
    status["pid"] = m_pid;
    // A stopped engine has only the entries above; readers must not expect uptime or bitrate.
    if (!m_isRunning)
        return status;

    // A wall clock set back while running must not give a negative uptime.
    auto uptime = std::max(now - m_startedAt, Clock::duration::zero());
    std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
    // An estimate from time and nominal bitrate, not a measured amount: 80 s at 128 kbps are 80 *
    // 128 / 8 = 1280 KB.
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
    // One copy serves every entry, so port, password and address belong together. The host is
    // localhost even when remote input is on; bind_address tells whether other machines can
    // connect.
    const LiveInput live = m_files.liveInput();
    return {
        {"host", std::string("localhost")},
        {"port", std::int64_t{live.Port}},
        {"mount", std::string("/live")},
        {"password", live.Password},
        {"bind_address", std::string(live.Remote ? "0.0.0.0" : "127.0.0.1")},
        {"format", std::string("MP3 or OGG")},
        {"example_url", fmt::format("http://localhost:{}/live", live.Port)},
    };
}

StatusMap Controller::GetIcecastConnectionInfo() const
{
    // The target is copied once, so the url matches the separate entries. The mount is appended
    // directly after the port and has to bring its own leading slash.
    const IcecastConfig target = m_files.target();
    return {
        {"host", target.Host},
        {"port", std::int64_t{target.Port}},
        {"mount", target.Mount},
        {"username", target.Username},
        {"url", fmt::format("http://{}:{}{}", target.Host, target.Port, target.Mount)},
    };
}

} // namespace orvek::liquidsoap
