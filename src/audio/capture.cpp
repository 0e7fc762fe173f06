#include "audio/capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "audio/harbor_source.h"
#include "common/backoff.h"
#include "common/child_process.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace orvek::audio {
namespace {

// One capture process and what its threads share. cancelled is under the service's lock.
struct Run {
    std::optional<ChildProcess> process;
    bool usesGStreamer = false;
    bool cancelled = false;
    bool readerDone = false;
    bool watcherDone = false;
    bool forwarderDone = false;
    std::atomic<bool> ended{false}; // the watcher has collected the program's end
    bool refused = false;      // the engine said no: restarting would not change it
    std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
    std::string failure;       // why the stream to the engine ended, when it did
    std::optional<HarborSource> source; // set once by the forwarder
    std::thread reader;
    std::thread watcher;
    std::thread forwarder;
};

constexpr int kQuietPollMs = 100;
// Once the program has ended, its pipe is read until it stays quiet this many polls: a child of
// the program may still hold the pipe open, and its end must not wait for that child.
constexpr int kQuietPollsAfterEnd = 2;
// How long the forwarder may go on with an ended program's last output before its connection to the
// live input is shut: the next program's stream must not meet the input still taken by this one.
constexpr auto kDrainLimit = std::chrono::milliseconds(500);

// Reads what the pipe holds, retrying an interrupted read; 0 at its end or on an error, and once
// the run's program has ended and the pipe stays quiet.
size_t readSome(const Run& run, int fd, char* buffer, size_t size)
{
    int quiet = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, kQuietPollMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0) {
            if (run.ended.load() && ++quiet >= kQuietPollsAfterEnd)
                return 0;
            continue;
        }
        ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
}

constexpr auto kProgressEvery = std::chrono::minutes(1);
constexpr auto kMetadataTimeout = std::chrono::seconds(2);
// The engine switches to the live source only once its buffer has filled, and a title that came
// before the switch is not carried over it: a connection's title is sent again this long after
// the connection (the buffer, then fades of up to about ten seconds), without a log line.
constexpr std::chrono::seconds kTitleAgainAfter[] = {std::chrono::seconds(2), std::chrono::seconds(4),
                                                     std::chrono::seconds(8), std::chrono::seconds(12)};
// A capture program that ran this long before it ended is started again after the first wait.
constexpr auto kSteadyRun = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

std::string lengthText(Clock::duration d)
{
    return time::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)));
}

// ffmpeg's running count ("size=  120kB time=00:00:07.52 bitrate= 128.0kbits/s speed=1x").
bool isProgressLine(std::string_view line)
{
    return line.find("time=") != std::string_view::npos && line.find("bitrate=") != std::string_view::npos;
}

} // namespace

struct CaptureService::State {
    Device device;
    std::string harborURL;
    std::string harborPass;
    CaptureOptions options;
    bool useGStreamer = false;

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool isCapturing = false;
    bool autoReconnect = true;
    LiveStatus live;
    std::string titleOnAir;
    std::optional<Backoff> restarts;          // of the capture program; the watchers' only
    std::shared_ptr<Run> current;
    std::vector<std::shared_ptr<Run>> runs;  // runs whose threads are not joined yet
    std::mutex startMutex;                    // one Start at a time (the caller's or a reconnect)

    // after: the run whose ended program this start replaces; the start is dropped when that run
    // was cancelled or the service stopped meanwhile.
    Status start(const std::shared_ptr<Run>& after = nullptr);
    bool superseded(const std::shared_ptr<Run>& after) const; // under mutex
    void readOutput(const std::shared_ptr<Run>& run);
    void forward(const std::shared_ptr<Run>& run);
    void watch(const std::shared_ptr<Run>& run);
    void cancel(Run& run);                     // under mutex
    void setLive(const std::shared_ptr<Run>& run, LiveStatus status); // for the current run only
    bool deviceThere() const;
    // Waits up to d for the run to be cancelled; true when it was.
    bool cancelledWithin(const std::shared_ptr<Run>& run, std::chrono::milliseconds d);
    void joinFinishedRuns();                   // under mutex; never the calling thread's run
    std::string maskLine(std::string_view line) const;
};

void CaptureService::State::cancel(Run& run)
{
    run.cancelled = true;
    // A cancelled run's process does not outlive it; signal() is a no-op once it was reaped.
    if (run.process)
        run.process->signal(SIGKILL);
    if (run.source)
        run.source->shutdown();
    changed.notify_all();
}

void CaptureService::State::joinFinishedRuns()
{
    std::erase_if(runs, [](const std::shared_ptr<Run>& run) {
        if (!run->readerDone || !run->watcherDone || !run->forwarderDone)
            return false;
        run->reader.join();
        run->watcher.join();
        run->forwarder.join();
        return true;
    });
}

std::string CaptureService::State::maskLine(std::string_view line) const
{
    return text::forLog(line, {harborPass});
}

bool CaptureService::State::superseded(const std::shared_ptr<Run>& after) const
{
    return after && (after->cancelled || !autoReconnect);
}

Status CaptureService::State::start(const std::shared_ptr<Run>& after)
{
    std::lock_guard serial(startMutex);
    {
        std::lock_guard lock(mutex);
        if (superseded(after))
            return ok();
        if (isCapturing)
            return fail("already capturing");
    }
    auto run = std::make_shared<Run>();

    auto harbor = parseHarborURL(harborURL);
    if (!harbor)
        return std::unexpected(harbor.error());
    auto command = options.buildCommand ? options.buildCommand(device, useGStreamer) : captureCommand(device, useGStreamer);
    if (!command)
        return std::unexpected(command.error());

    auto program = lookPath(command->Program);
    ORVEK_LOG("[Audio Capture] Starting capture from device: {} (ID: {})", text::forLog(device.Name),
              text::forLog(device.ID));
    ORVEK_LOG("[Audio Capture] Streaming to: {}", text::forLog(harborURL, {harborPass}));
    ORVEK_LOG("[Audio Capture] Command: {} {}", program ? *program : command->Program,
              text::forLog(loggedArguments(*command)));

    std::vector<std::string> argv{command->Program};
    argv.insert(argv.end(), command->Args.begin(), command->Args.end());
    SpawnOptions spawnOptions;
    spawnOptions.stdoutMode = SpawnOptions::Stream::Pipe;
    spawnOptions.stderrMode = SpawnOptions::Stream::Pipe;
    spawnOptions.killOnDestroy = true;
    auto child = ChildProcess::spawn(argv, spawnOptions);
    if (!child)
        return wrap("failed to start audio capture", child.error());
    run->process.emplace(std::move(*child));
    run->usesGStreamer = command->UsesGStreamer;
    if (after && options.atStep)
        options.atStep(CaptureStep::RestartSpawned);

    std::unique_lock lock(mutex);
    // A Stop that came while the program was being started wins: the restart is dropped, so
    // IsCapturing never turns true after a Stop returned.
    if (superseded(after)) {
        lock.unlock();
        ORVEK_LOG("[Audio Capture] Restart dropped: the capture was stopped");
        run->process.reset(); // killed and collected
        return ok();
    }
    joinFinishedRuns();
    current = run;
    isCapturing = true;
    if (live.State == LiveState::Ended)
        live = {LiveState::Starting, ""};
    runs.push_back(run);
    // The threads hold the state: a reconnect may outlive the caller's Start.
    run->reader = std::thread([this, run] { readOutput(run); });
    run->forwarder = std::thread([this, run] { forward(run); });
    run->watcher = std::thread([this, run] { watch(run); });
    return ok();
}

void CaptureService::State::setLive(const std::shared_ptr<Run>& run, LiveStatus status)
{
    std::lock_guard lock(mutex);
    if (current == run && !run->cancelled)
        live = std::move(status);
}

bool CaptureService::State::deviceThere() const
{
    if (options.deviceAvailable)
        return options.deviceAvailable(device);
    auto listed = listDevices();
    return listed && std::any_of(listed->begin(), listed->end(), [&](const Device& d) { return d.ID == device.ID; });
}

bool CaptureService::State::cancelledWithin(const std::shared_ptr<Run>& run, std::chrono::milliseconds d)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, d, [&] { return run->cancelled; });
}

// The capture's standard output to the engine's live input (and to the show's recording, all of
// it, also while the engine is away). The connection is made with the first encoded audio; one
// the engine dropped is made again at once and then on the back-off, while the capture goes on.
// Only a refusal ends the capture.
void CaptureService::State::forward(const std::shared_ptr<Run>& run)
{
    const int fd = run->process->stdoutFd();
    std::optional<HarborAddress> harbor;
    if (auto parsed = parseHarborURL(harborURL))
        harbor = *parsed;
    HarborSource* source = nullptr;
    Backoff backoff(options.retryFirst, options.retryCap);
    auto nextAttempt = Clock::now();
    bool lost = false;                       // the stream to the engine was lost (or never made)
    Clock::time_point lostAt{};              // then
    uint64_t titleSent = 0;                  // the title version the engine has on this connection
    Clock::time_point connectedAt{};
    size_t titleRepeats = 0;                 // of kTitleAgainAfter, done on this connection
    auto cancelled = [&] {
        std::lock_guard lock(mutex);
        return run->cancelled;
    };
    auto drop = [&] {
        std::lock_guard lock(mutex);
        run->source.reset();
        source = nullptr;
    };
    char buffer[16384];
    for (size_t n; (n = readSome(*run, fd, buffer, sizeof buffer)) > 0;) {
        const std::string_view chunk(buffer, n);
        if (options.recording)
            options.recording->write(chunk);
        // An ended program's last output is kept but opens no new connection.
        if (!source && !run->ended.load() && Clock::now() >= nextAttempt) {
            auto connected = harbor ? HarborSource::connect(*harbor, harborPass, options.connectTimeout)
                                    : std::unexpected(SourceError{true, Error("no live input address")});
            if (!connected) {
                const std::string why = "The engine did not take the live stream: " + connected.error().error.message();
                if (connected.error().refused) {
                    ORVEK_LOG("[Audio Capture] ❌ {}", text::forLog(why, {harborPass}));
                    std::lock_guard lock(mutex);
                    run->failure = why;
                    run->refused = true;
                    if (run->process)
                        run->process->signal(SIGKILL);
                    break;
                }
                const auto wait = backoff.next();
                nextAttempt = Clock::now() + wait;
                if (!lost) {
                    lost = true;
                    lostAt = Clock::now();
                    ORVEK_LOG("[Audio Capture] ❌ {}; trying again", text::forLog(why, {harborPass}));
                }
                setLive(run, {LiveState::Reconnecting, why});
                continue;
            }
            std::lock_guard lock(mutex);
            if (run->cancelled) {
                connected->shutdown();
                break;
            }
            run->source.emplace(std::move(*connected));
            source = &*run->source;
            titleSent = 0;
            titleRepeats = 0;
            connectedAt = Clock::now();
            backoff.reset();
        }
        if (!source)
            continue;
        if (options.atStep)
            options.atStep(CaptureStep::ForwarderSending);
        if (auto sent = source->send(chunk); !sent) {
            // Cut by the service (a stop, or the end of the program's last output): not the engine.
            if (cancelled() || run->ended.load())
                break;
            drop();
            lost = true;
            lostAt = Clock::now();
            nextAttempt = lostAt; // at once, then on the back-off
            ORVEK_LOG("[Audio Capture] ❌ Live stream to the engine lost: {}; reconnecting",
                      text::forLog(sent.error().message(), {harborPass}));
            setLive(run, {LiveState::Reconnecting, sent.error().message()});
            continue;
        }
        {
            std::lock_guard lock(mutex);
            if (current == run && live.State != LiveState::Live && !run->cancelled) {
                live = {LiveState::Live, ""};
                if (lost)
                    ORVEK_LOG("[Audio Capture] ✓ The engine took the live stream again after {}",
                              lengthText(Clock::now() - lostAt));
                else
                    ORVEK_LOG("[Audio Capture] ✓ The engine took the live stream");
            }
        }
        lost = false;
        if (options.title) {
            auto [title, version] = options.title->get();
            const bool changed = version != titleSent && !(titleSent == 0 && title.empty());
            const bool again = !changed && titleSent != 0 && titleRepeats < std::size(kTitleAgainAfter) &&
                               Clock::now() - connectedAt >= kTitleAgainAfter[titleRepeats];
            if (again)
                ++titleRepeats;
            if (changed || again) {
                titleSent = version;
                // Not retried: the next change of the title, or the next connection, sends it again.
                auto updated = sendHarborMetadata(*harbor, harborPass, title, kMetadataTimeout);
                if (!updated) {
                    ORVEK_LOG("[Audio Capture] ❌ The show title did not reach the engine: {}",
                              text::forLog(updated.error().message(), {harborPass}));
                } else {
                    if (changed)
                        ORVEK_LOG("[Audio Capture] Show title on air: {}", text::forLog(title));
                    std::lock_guard lock(mutex);
                    if (current == run)
                        titleOnAir = title;
                }
            }
        }
    }
    // The connection ends with the stream: the engine hands back to automation at once.
    std::lock_guard lock(mutex);
    run->source.reset();
    if (current == run)
        titleOnAir.clear();
    run->forwarderDone = true;
    changed.notify_all();
}

void CaptureService::State::readOutput(const std::shared_ptr<Run>& run)
{
    const std::string_view source = run->usesGStreamer ? "gstreamer" : "ffmpeg";
    const int fd = run->process->stderrFd();
    // Whole lines are logged, so a password split across two reads is still masked.
    std::string pending;
    // The encoder's progress ("size= … time= … bitrate= …", several a second) is logged once a
    // minute; everything else it says, as it comes.
    std::optional<std::chrono::steady_clock::time_point> lastProgress;
    auto flush = [&](std::string_view line) {
        if (line.empty())
            return;
        if (isProgressLine(line)) {
            const auto now = std::chrono::steady_clock::now();
            if (lastProgress && now - *lastProgress < kProgressEvery)
                return;
            lastProgress = now;
        }
        ORVEK_LOG("[{}] {}", source, maskLine(line));
    };
    char buffer[8192];
    for (size_t n; (n = readSome(*run, fd, buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, n);
        size_t start = 0;
        for (size_t i = 0; i < pending.size(); ++i) {
            if (pending[i] == '\n' || pending[i] == '\r') {
                flush(std::string_view(pending).substr(start, i - start));
                start = i + 1;
            }
        }
        pending.erase(0, start);
        if (pending.size() >= sizeof buffer) {
            flush(pending);
            pending.clear();
        }
    }
    flush(pending);
    std::lock_guard lock(mutex);
    run->readerDone = true;
}

// A capture program that ended unasked is started again: once its device is there again when it
// went away (an unplugged interface, a sound server that restarted), else after the back-off.
void CaptureService::State::watch(const std::shared_ptr<Run>& run)
{
    auto finish = [&] {
        std::lock_guard lock(mutex);
        run->watcherDone = true;
    };
    auto status = run->process->wait();
    bool wasCapturing = false;
    {
        std::lock_guard lock(mutex);
        run->ended = true;
        wasCapturing = isCapturing && current == run;
        if (current == run)
            isCapturing = false;
        changed.notify_all();
    }
    // The ended program's last output and its connection to the live input are done with before
    // anything else: a new program's stream would otherwise meet the engine's live input still
    // taken by this one, and be turned away. A send that does not finish is cut short.
    {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, kDrainLimit, [&] { return run->forwarderDone; })) {
            if (run->source)
                run->source->shutdown();
            changed.wait(lock, [&] { return run->forwarderDone; });
        }
    }
    bool restart = false;
    std::string why;
    {
        std::lock_guard lock(mutex);
        restart = !run->cancelled && wasCapturing && autoReconnect && !run->refused;
        why = !run->failure.empty() ? run->failure
              : status              ? "the capture program ended (" + status->text() + ")"
                                    : status.error().message();
        if (current == run && !run->cancelled && !restart)
            live = {LiveState::Ended, why};
        if (!restarts)
            restarts.emplace(options.retryFirst, options.retryCap);
        if (Clock::now() - run->startedAt >= kSteadyRun)
            restarts->reset();
    }
    if (!restart)
        return finish();

    if (!deviceThere()) {
        const auto lost = Clock::now();
        setLive(run, {LiveState::InputLost, device.Name});
        ORVEK_LOG("[Audio Capture] Input lost: {} — waiting for it ({})", text::forLog(device.Name), why);
        do {
            if (cancelledWithin(run, options.devicePoll))
                return finish();
        } while (!deviceThere());
        ORVEK_LOG("[Audio Capture] ✓ Input back: {} after {}", text::forLog(device.Name), lengthText(Clock::now() - lost));
        setLive(run, {LiveState::Reconnecting, "the input is back"});
    } else {
        std::chrono::milliseconds wait;
        {
            std::lock_guard lock(mutex);
            wait = restarts->next();
        }
        setLive(run, {LiveState::Reconnecting, why});
        ORVEK_LOG("[Audio Capture] Capture ended unexpectedly ({}); starting it again in {}", why,
                  time::formatDuration(wait));
        if (cancelledWithin(run, wait))
            return finish();
    }
    if (auto started = start(run); !started) {
        ORVEK_LOG("[Audio Capture] ❌ The capture could not be started again: {}", started.error());
        setLive(run, {LiveState::Ended, "it could not be started again: " + started.error().message()});
    }
    finish();
}

CaptureService::CaptureService(Device device, std::string harborURL, std::string harborPass, CaptureOptions options)
    : m_state(std::make_shared<State>())
{
    m_state->device = std::move(device);
    m_state->harborURL = std::move(harborURL);
    m_state->harborPass = std::move(harborPass);
    m_state->options = std::move(options);
    m_state->useGStreamer = m_state->options.detectGStreamer ? m_state->options.detectGStreamer()
                                                             : lookPath("gst-launch-1.0").has_value();
    if (m_state->useGStreamer)
        ORVEK_LOG("[Audio Capture] GStreamer detected, will use it for better clock sync");
}

CaptureService::~CaptureService()
{
    (void)Stop();
    // A reconnect in progress may add a run while earlier ones are joined: repeat until none is left.
    for (;;) {
        std::vector<std::shared_ptr<Run>> runs;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->current)
                m_state->cancel(*m_state->current);
            runs.swap(m_state->runs);
        }
        if (runs.empty())
            break;
        for (auto& run : runs) {
            run->reader.join();
            run->watcher.join();
            run->forwarder.join();
        }
    }
}

Status CaptureService::Start()
{
    return m_state->start();
}

Status CaptureService::Stop()
{
    State& s = *m_state;
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(s.mutex);
        s.autoReconnect = false;
        if (!s.isCapturing) {
            // Waiting for the device or for a restart: that wait ends here.
            if (s.current)
                s.cancel(*s.current);
            if (s.live.State != LiveState::Ended)
                s.live = {LiveState::Ended, "stopped"};
            return ok();
        }
        run = s.current;
    }
    ORVEK_LOG("[Audio Capture] Stopping audio capture...");
    // ffmpeg, and gst-launch-1.0 through its -e, end the stream cleanly on an interrupt.
    run->process->signal(SIGINT);
    std::unique_lock lock(s.mutex);
    bool ended = s.changed.wait_for(lock, s.options.stopGrace, [&] { return !s.isCapturing || s.current != run; });
    if (!ended && !run->process->signal(SIGKILL)) {
        auto state = run->process->tryWait();
        if (!state || !*state)
            ORVEK_LOG("[Audio Capture] Failed to kill process: {}", state ? "signal not delivered" : state.error().message());
    }
    s.cancel(*run);
    if (s.current == run)
        s.isCapturing = false;
    s.live = {LiveState::Ended, "stopped"};
    lock.unlock();
    ORVEK_LOG("[Audio Capture] ✓ Audio capture stopped");
    return ok();
}

bool CaptureService::IsCapturing() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->isCapturing;
}

LiveStatus CaptureService::GetLiveStatus() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->live;
}

std::string CaptureService::TitleOnAir() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->titleOnAir;
}

void ShowTitle::set(std::string title)
{
    std::lock_guard lock(m_mu);
    if (title != m_title || m_version == 0) {
        m_title = std::move(title);
        ++m_version;
    }
}

std::pair<std::string, uint64_t> ShowTitle::get() const
{
    std::lock_guard lock(m_mu);
    return {m_title, m_version};
}

const Device& CaptureService::device() const
{
    return m_state->device;
}

std::unique_ptr<CaptureService> NewCaptureService(const Device& device, std::string harborURL, std::string harborPass,
                                                  CaptureOptions options)
{
    return std::make_unique<CaptureService>(device, std::move(harborURL), std::move(harborPass), std::move(options));
}

} // namespace orvek::audio
