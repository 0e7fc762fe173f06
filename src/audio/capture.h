// CaptureService: one capture of one input device, sent MP3-encoded to the engine's live input,
// restarted once after an unexpected end.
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
    std::function<Result<CaptureCommand>(const Device&, const HarborAddress&, std::string_view password,
                                         bool useGStreamer)>
        buildCommand;
    // Whether gst-launch-1.0 is used; looked up in PATH when empty.
    std::function<bool()> detectGStreamer;
    std::chrono::milliseconds reconnectDelay{5000};
    std::chrono::milliseconds stopGrace{2000};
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

    const Device& device() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

std::unique_ptr<CaptureService> NewCaptureService(const Device& device, std::string harborURL,
                                                  std::string harborPass, CaptureOptions options = {});

} // namespace orvek::audio
