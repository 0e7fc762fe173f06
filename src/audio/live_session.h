// LiveSession: one live show from this computer, all of it but its drawing. It chooses the saved
// (or first) input device after a short delay, meters it from that moment, captures it into the
// engine's live input with the active profile's live-input password, keeps the show's recording
// (unless turned off) and title across device switches, and says what a window shows of it.
// Captures are started and stopped off the caller's thread, one after another in the order asked
// for across every session of the process: a capture never starts while an earlier one is still
// stopping, as both would want the harbor. Any thread, unless a method says otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/device.h"
#include "audio/level.h"
#include "audio/recording.h"
#include "common/error.h"
#include "config/audio_settings.h"
#include "config/config.h"

namespace orvek::audio {

// One capture of one device; any thread.
class LiveCapture {
public:
    virtual ~LiveCapture() = default;
    virtual Status Start() = 0;
    virtual Status Stop() = 0;
    virtual bool IsCapturing() const = 0;
    // Whether the engine has the stream: starting, live, reconnecting, input lost, or ended and why.
    virtual LiveStatus GetLiveStatus() const = 0;
    // The show title the engine took last, if any.
    virtual std::string TitleOnAir() const { return {}; }
};

// What the session's captures share: the show's recording (none when off or not possible) and title.
struct LiveShow {
    std::shared_ptr<Recording> recording;
    std::shared_ptr<ShowTitle> title = std::make_shared<ShowTitle>();
};

using LiveCaptureFactory = std::function<std::unique_ptr<LiveCapture>(
    const Device& device, const std::string& harborURL, const std::string& harborPass, const LiveShow& show)>;

// The real capture service, recording into and titling show.
std::unique_ptr<LiveCapture> newLiveCapture(const Device& device, const std::string& harborURL,
                                            const std::string& harborPass, const LiveShow& show = {});

// "Duration: %02d:%02d:%02d"; hours are not wrapped.
std::string formatDuration(std::chrono::seconds d);

// What a window shows of the session at one moment. One state at a time: the light, the headline
// and the line under it all say the same, and never more than the engine has.
struct LiveView {
    enum class Light { Waiting, OnAir, Off }; // amber, red, grey
    Light light = Light::Waiting;
    std::string headline = "STARTING…";
    std::string status;              // the line under the headline
    bool canRetry = false;           // a try again is offered
    bool canChangeDevice = true;     // not while a switch runs
    std::optional<std::string> device;          // the chosen device's name; none before one is chosen
    std::shared_ptr<LevelMeter> meter;          // the chosen device's, from the moment it is chosen
    std::optional<std::chrono::seconds> duration; // while capturing: since the capture started
    // While a capture is kept: the recording as written (its length from the MP3 frames, its
    // size) and the title the engine took, one per line.
    std::optional<std::string> show;

    bool operator==(const LiveView&) const = default;
};

class LiveSession {
public:
    using Spawn = std::function<void(std::function<void(std::stop_token)>)>;
    struct Deps {
        std::function<Result<std::vector<Device>>()> listDevices; // none: this machine's devices
        LiveCaptureFactory newCapture;                            // none: newLiveCapture
        std::function<std::shared_ptr<LevelMeter>(const Device&)> newMeter; // none: openLevelMeter
        std::function<config::AudioSettings()> loadSettings; // none: the audio settings file
        std::function<std::string()> defaultRecordingFolder; // where shows go when the settings name no folder
        std::function<std::chrono::system_clock::time_point()> wallClock; // none: the system clock; names recordings
        std::function<std::chrono::steady_clock::time_point()> now;       // none: the steady clock
        std::chrono::milliseconds startDelay{500};
        std::chrono::milliseconds switchPause{300}; // between the old capture's stop and the new start
        // Runs work on a thread of its own; none: the session's own threads, which its
        // destruction requests to stop and joins.
        Spawn spawn;
        // What view() shows has changed through the session (not a capture's own status, which
        // view() reads as it is). Called on whatever thread made the change, the session's lock
        // not held.
        std::function<void()> changed;
    };

    // cfg gives the harbor port, the active profile's live-input password and its station.
    LiveSession(std::shared_ptr<config::SharedConfig> cfg, Deps deps);
    // Ends the session (quietly) if it was not ended.
    ~LiveSession();
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    // After the start delay: lists the devices, chooses one and captures it, in the background.
    void start();
    // The capture's device changed to devices()[index] (the first when out of range): the old
    // capture stops and the new one starts in the background, in that order; meanwhile the view
    // says the old one is stopping. Nothing while no device listing is known. The order among
    // starts and stops is taken at this call.
    void switchTo(int index);
    // Starts the current device (the first if none) again, as a switch does.
    void retry();
    // Ends the show: the capture stops in the background and then the recording gets its name.
    // byUser: logged once the stop is done. Later calls do nothing.
    void end(bool byUser);
    // The show's title, sent as the stream's metadata.
    void setTitle(std::string title);
    // Lists the devices in the background; a listing replaces the session's, and done is called
    // with it on that thread.
    void refreshDevices(std::function<void(Result<std::vector<Device>>)> done);

    std::vector<Device> devices() const;
    int currentDevice() const; // -1 before one is chosen
    LiveView view() const;

    struct State;

private:
    void spawn(std::function<void(std::stop_token)> work);

    std::shared_ptr<State> m_state;
    std::mutex m_threadsMu;
    std::vector<std::jthread> m_threads; // when Deps::spawn is none
};

} // namespace orvek::audio
