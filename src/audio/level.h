// The input level meter: what a device's signal measures, how a meter shows it over time, and
// the platform's meter that reads a device (the same one the capture reads) on its own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "audio/device.h"

namespace orvek::audio {

// Below this the meter shows nothing; "silence".
inline constexpr float kFloorDb = -60.0f;
// A sample this close to full scale counts as a clip.
inline constexpr float kClipSample = 0.999f;

// One channel of one block, in dBFS. RMS is sine-referenced (AES17): a sine reads the same RMS
// as its peak, so a sine at -12 dBFS reads -12 on both.
struct ChannelLevel {
    float peakDb = kFloorDb;
    float rmsDb = kFloorDb;
    bool clipped = false;
};

// Measures interleaved float samples (channels per frame); a level below the floor reads the floor.
std::vector<ChannelLevel> measure(const float* samples, size_t frames, int channels);

// What a meter shows of the levels it is fed: the level now, a peak-hold mark that stays
// holdFor and then falls fallPerSecond, and a clip lamp that stays lit clipFor after a clip.
class MeterDisplay {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::chrono::milliseconds holdFor = std::chrono::milliseconds(1500);
        float fallPerSecond = 20.0f;
        std::chrono::milliseconds clipFor = std::chrono::seconds(3);
    };
    struct Channel {
        float peakDb = kFloorDb;
        float rmsDb = kFloorDb;
        float holdDb = kFloorDb;
        bool clipLit = false;
    };

    MeterDisplay() : MeterDisplay(Options{}) {}
    explicit MeterDisplay(Options options) : m_options(options) {}

    // Feeds the latest levels (none: no level now) at now.
    void feed(const std::vector<ChannelLevel>& levels, Clock::time_point now);
    const std::vector<Channel>& channels() const { return m_channels; }
    void reset()
    {
        m_channels.clear();
        m_state.clear();
    }

private:
    struct State {
        Clock::time_point heldAt;
        float heldDb = kFloorDb;
        Clock::time_point clippedAt;
        bool everClipped = false;
    };
    Options m_options;
    std::vector<Channel> m_channels;
    std::vector<State> m_state;
};

// Reads one device's signal on a thread of its own from the moment it is made; latest() never
// blocks. A device it cannot open (or that goes away) gives no levels, never an error.
class LevelMeter {
public:
    struct Reading {
        bool available = false;            // the device is being read
        std::vector<ChannelLevel> channels; // the latest block's levels
        unsigned long long blocks = 0;     // blocks measured so far
    };
    virtual ~LevelMeter() = default;
    virtual Reading latest() const = 0;
};

// This platform's meter for device (PulseAudio on Linux, AVFoundation on macOS). blockMs: how
// much signal each reading measures.
std::unique_ptr<LevelMeter> openLevelMeter(const Device& device, int blockMs = 50);

} // namespace orvek::audio
