// CaptureService: one capture of one input device, sent MP3-encoded to the engine's live input,
// restarted once after an unexpected end. The capture program encodes to its standard output;
// the service itself connects to the engine's live input (HarborSource) once the first audio is
// encoded and sends the stream on, so the password stays in this process and the service knows
// whether the engine took the stream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "audio/capture_command.h"
#include "audio/device.h"
#include "common/error.h"

namespace orvek::audio {

struct CaptureOptions {
    // The command of each run; the platform's captureCommand when empty.
    std::function<Result<CaptureCommand>(const Device&, bool useGStreamer)> buildCommand;
    // Whether gst-launch-1.0 is used; looked up in PATH when empty.
    std::function<bool()> detectGStreamer;
    std::chrono::milliseconds reconnectDelay{5000};
    std::chrono::milliseconds stopGrace{2000};
    std::chrono::milliseconds connectTimeout{5000}; // the engine's answer to the source request
};

enum class LiveState { Starting, Live, Reconnecting, Ended };

// Where the capture stands, as the engine sees it: Live only once the engine took the stream
// and audio is flowing to it; Ended with the reason (stopped, refused, could not restart).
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

    const Device& device() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

std::unique_ptr<CaptureService> NewCaptureService(const Device& device, std::string harborURL,
                                                  std::string harborPass, CaptureOptions options = {});

} // namespace orvek::audio
