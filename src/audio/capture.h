// CaptureService: one capture of one input device, sent MP3-encoded to the engine's live input.
// It comes back by itself: a capture program that ends unasked is started again once its device is
// there (waiting for a device that went away, or a sound server that restarted), and a stream the
// engine dropped is sent again on a back-off, for as long as the service is not stopped. The capture program encodes to its standard output;
// the service itself connects to the engine's live input (HarborSource) once the first audio is
// encoded and sends the stream on, so the password stays in this process and the service knows
// whether the engine took the stream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "audio/capture_command.h"
#include "audio/device.h"
#include "audio/recording.h"
#include "common/error.h"

namespace orvek::audio {

// The show's title as the presenter typed it; any thread. Each change has a new version.
class ShowTitle {
public:
    void set(std::string title);
    std::pair<std::string, uint64_t> get() const;

private:
    mutable std::mutex m_mu;
    std::string m_title;
    uint64_t m_version = 0;
};

// Steps of the service's threads where a test may hold them (CaptureOptions::atStep).
enum class CaptureStep {
    ForwarderSending, // the forwarder has a chunk of the program's output and is about to send it on
    RestartSpawned,   // a restart's new program runs; the run is not committed yet
};

struct CaptureOptions {
    // The command of each run; the platform's captureCommand when empty.
    std::function<Result<CaptureCommand>(const Device&, bool useGStreamer)> buildCommand;
    // Whether gst-launch-1.0 is used; looked up in PATH when empty.
    std::function<bool()> detectGStreamer;
    // Whether the device (the same ID: the source name) is there; the platform's listing when empty.
    std::function<bool(const Device&)> deviceAvailable;
    // The back-off of restarting the capture program and of reconnecting to the engine's live
    // input: the first wait, doubled up to the cap. A reconnect after a dropped stream is tried
    // at once first.
    std::chrono::milliseconds retryFirst{1000};
    std::chrono::milliseconds retryCap{10000};
    std::chrono::milliseconds devicePoll{250}; // how often a lost input is looked for
    std::chrono::milliseconds stopGrace{2000};
    std::chrono::milliseconds connectTimeout{5000}; // the engine's answer to the source request
    std::shared_ptr<Recording> recording;           // where the show is kept, if it is
    std::shared_ptr<ShowTitle> title;         // the show's title, sent as the stream's metadata
    // Called on the service's threads at each step; tests hold a thread here.
    std::function<void(CaptureStep)> atStep;
};

// Live: the engine takes the stream. Reconnecting: the capture program is started again, or the
// stream sent again, after Reason. InputLost: the device (Reason: its name) is gone; the service
// waits for it. Ended: Reason says why (stopped, refused, could not restart).
enum class LiveState { Starting, Live, Reconnecting, InputLost, Ended };

// Where the capture stands, as the engine sees it: Live only once the engine took the stream
// and audio is flowing to it.
struct LiveStatus {
    LiveState State = LiveState::Starting;
    std::string Reason;

    bool operator==(const LiveStatus&) const = default;
};

class CaptureService {
public:
    // The device is copied: the service must not depend on the caller's list staying alive.
    CaptureService(Device device, std::string harborURL, std::string harborPass, CaptureOptions options = {});
    // Stops the capture and waits for the service's threads.
    ~CaptureService();
    CaptureService(const CaptureService&) = delete;
    CaptureService& operator=(const CaptureService&) = delete;

    // Starts a capture run: "already capturing" while one runs.
    Status Start();
    // Ends the capture (interrupt, then kill after the grace period) and any reconnect; no
    // reconnect follows afterwards. Blocks until the process has ended, at most the grace period.
    Status Stop();
    bool IsCapturing() const;
    LiveStatus GetLiveStatus() const;
    // The title on air now: what the engine took last on this service's stream, empty when none.
    std::string TitleOnAir() const;

    const Device& device() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

std::unique_ptr<CaptureService> NewCaptureService(const Device& device, std::string harborURL,
                                                  std::string harborPass, CaptureOptions options = {});

} // namespace orvek::audio
