#include "audio/capture.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "audio/harbor_source.h"
#include "common/child_process.h"
#include "common/logger.h"
#include "common/text.h"

namespace orvek::audio {
namespace {

// One capture process and what its threads share. cancelled is under the service's lock.
struct Run {
    std::optional<ChildProcess> process;
    bool usesGStreamer = false;
    bool cancelled = false;
    bool readerDone = false;
    bool watcherDone = false;
    bool pumpDone = false;
    bool refused = false;      // the engine said no: restarting would not change it
    std::string failure;       // why the stream to the engine ended, when it did
    std::optional<HarborSource> source; // set once by the pump
    std::thread reader;
    std::thread watcher;
    std::thread pump;
};

// Reads what the pipe holds, retrying an interrupted read; 0 at its end or on an error.
size_t readSome(int fd, char* buffer, size_t size)
{
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
}

constexpr auto kProgressEvery = std::chrono::minutes(1);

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
    std::shared_ptr<Run> current;
    std::vector<std::shared_ptr<Run>> runs;  // runs whose threads are not joined yet
    std::mutex startMutex;                    // one Start at a time (the caller's or a reconnect)

    Status start();
    void readOutput(const std::shared_ptr<Run>& run);
    void pump(const std::shared_ptr<Run>& run);
    void watch(const std::shared_ptr<Run>& run);
    void cancel(Run& run);                     // under mutex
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
        if (!run->readerDone || !run->watcherDone || !run->pumpDone)
            return false;
        run->reader.join();
        run->watcher.join();
        run->pump.join();
        return true;
    });
}

std::string CaptureService::State::maskLine(std::string_view line) const
{
    return text::outside(line, {harborPass});
}

Status CaptureService::State::start()
{
    std::lock_guard serial(startMutex);
    {
        std::lock_guard lock(mutex);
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
    ORVEK_LOG("[Audio Capture] Starting capture from device: {} (ID: {})", text::outside(device.Name),
              text::outside(device.ID));
    ORVEK_LOG("[Audio Capture] Streaming to: {}", text::outside(harborURL, {harborPass}));
    ORVEK_LOG("[Audio Capture] Command: {} {}", program ? *program : command->Program,
              text::outside(loggedArguments(*command)));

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

    std::lock_guard lock(mutex);
    joinFinishedRuns();
    current = run;
    isCapturing = true;
    if (live.State != LiveState::Reconnecting)
        live = {LiveState::Starting, ""};
    runs.push_back(run);
    // The threads hold the state: a reconnect may outlive the caller's Start.
    run->reader = std::thread([this, run] { readOutput(run); });
    run->pump = std::thread([this, run] { pump(run); });
    run->watcher = std::thread([this, run] { watch(run); });
    return ok();
}

// The capture's standard output to the engine's live input. The connection is made with the
// first encoded audio; a refusal or a dropped connection ends the capture process, and the
// watcher takes it from there.
void CaptureService::State::pump(const std::shared_ptr<Run>& run)
{
    const int fd = run->process->stdoutFd();
    HarborSource* source = nullptr;
    auto end = [&](std::string why, bool refused) {
        ORVEK_LOG("[Audio Capture] ❌ {}", text::outside(why, {harborPass}));
        std::lock_guard lock(mutex);
        run->failure = std::move(why);
        run->refused = refused;
        if (run->process)
            run->process->signal(SIGKILL);
    };
    char buffer[16384];
    for (size_t n; (n = readSome(fd, buffer, sizeof buffer)) > 0;) {
        if (!source) {
            auto harbor = parseHarborURL(harborURL);
            auto connected = harbor ? HarborSource::connect(*harbor, harborPass, options.connectTimeout)
                                    : std::unexpected(SourceError{true, harbor.error()});
            if (!connected) {
                end("The engine did not take the live stream: " + connected.error().error.message(),
                    connected.error().refused);
                break;
            }
            std::lock_guard lock(mutex);
            if (run->cancelled) {
                connected->shutdown();
                break;
            }
            run->source.emplace(std::move(*connected));
            source = &*run->source;
        }
        if (auto sent = source->send(std::string_view(buffer, n)); !sent) {
            bool cancelled;
            {
                std::lock_guard lock(mutex);
                cancelled = run->cancelled;
            }
            if (!cancelled)
                end(sent.error().message(), false);
            break;
        }
        std::lock_guard lock(mutex);
        if (current == run && live.State != LiveState::Live) {
            live = {LiveState::Live, ""};
            ORVEK_LOG("[Audio Capture] ✓ The engine took the live stream");
        }
    }
    std::lock_guard lock(mutex);
    run->pumpDone = true;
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
    for (size_t n; (n = readSome(fd, buffer, sizeof buffer)) > 0;) {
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

void CaptureService::State::watch(const std::shared_ptr<Run>& run)
{
    auto finish = [&] {
        std::lock_guard lock(mutex);
        run->watcherDone = true;
    };
    auto status = run->process->wait();
    bool failed = !status || !status->success();
    bool reconnect = false;
    {
        std::lock_guard lock(mutex);
        const bool wasCapturing = isCapturing && current == run;
        if (current == run)
            isCapturing = false;
        changed.notify_all();
        reconnect = failed && !run->cancelled && wasCapturing && autoReconnect && !run->refused;
        if (current == run && !run->cancelled) {
            std::string why = !run->failure.empty() ? run->failure
                              : status            ? "the capture program ended (" + status->text() + ")"
                                                  : status.error().message();
            live = reconnect ? LiveStatus{LiveState::Reconnecting, why} : LiveStatus{LiveState::Ended, why};
        }
    }
    if (!reconnect)
        return finish();

    ORVEK_LOG("[Audio Capture] Process exited unexpectedly: {}", status ? status->text() : status.error().message());
    ORVEK_LOG("[Audio Capture] Auto-reconnecting in 5 seconds...");
    {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, options.reconnectDelay, [&] { return run->cancelled; })) {
            run->watcherDone = true;
            return;
        }
    }
    ORVEK_LOG("[Audio Capture] Attempting to restart...");
    if (auto started = start(); !started) {
        ORVEK_LOG("[Audio Capture] Auto-reconnect failed: {}", started.error());
        std::lock_guard lock(mutex);
        live = {LiveState::Ended, "it could not be restarted: " + started.error().message()};
    } else {
        ORVEK_LOG("[Audio Capture] ✓ Auto-reconnected successfully");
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
            run->pump.join();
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
            if (s.current)
                s.cancel(*s.current);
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
