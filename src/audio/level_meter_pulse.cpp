// Linux: the level meter reads the PulseAudio source by name, as the capture does, through
// libpulse's simple API on a thread of its own.
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <pulse/error.h>
#include <pulse/simple.h>

#include "audio/level.h"
#include "common/logger.h"

namespace orvek::audio {
namespace {

class PulseLevelMeter final : public LevelMeter {
public:
    PulseLevelMeter(Device device, int blockMs)
        : m_thread([this, device = std::move(device), blockMs](std::stop_token stop) { run(stop, device, blockMs); })
    {
    }

    Reading latest() const override
    {
        std::lock_guard lock(m_mu);
        return m_reading;
    }

private:
    // Reads blocks until stopped; a stop waits for the block in progress (blockMs at most while
    // the source delivers).
    void run(const std::stop_token& stop, const Device& device, int blockMs)
    {
        const int channels = device.Channels == 1 ? 1 : 2;
        const uint32_t rate = device.SampleRate > 0 ? static_cast<uint32_t>(device.SampleRate) : 44100;
        const size_t frames = std::max<size_t>(1, rate * static_cast<uint32_t>(std::max(blockMs, 1)) / 1000);
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, static_cast<uint8_t>(channels)};
        std::vector<float> block(frames * static_cast<size_t>(channels));
        const auto bytes = static_cast<uint32_t>(block.size() * sizeof(float));
        // Blocks of blockMs: the server hands data over as it comes, not in larger lumps.
        const pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                                  static_cast<uint32_t>(-1), bytes};
        int error = 0;
        pa_simple* source = pa_simple_new(nullptr, "OrvekStreamer", PA_STREAM_RECORD, device.ID.c_str(),
                                          "Input level", &format, nullptr, &attr, &error);
        if (!source) {
            ORVEK_LOG("[Live] No input level for {}: {}", device.Name, pa_strerror(error));
            return;
        }
        while (!stop.stop_requested()) {
            if (pa_simple_read(source, block.data(), bytes, &error) < 0) {
                ORVEK_LOG("[Live] Input level of {} ended: {}", device.Name, pa_strerror(error));
                break;
            }
            auto levels = measure(block.data(), frames, channels);
            std::lock_guard lock(m_mu);
            m_reading.available = true;
            m_reading.channels = std::move(levels);
            ++m_reading.blocks;
        }
        {
            std::lock_guard lock(m_mu);
            m_reading.available = false;
            m_reading.channels.clear();
        }
        pa_simple_free(source);
    }

    mutable std::mutex m_mu;
    Reading m_reading; // guarded by m_mu
    std::jthread m_thread; // last: stopped and joined before the members above go
};

} // namespace

std::unique_ptr<LevelMeter> openLevelMeter(const Device& device, int blockMs)
{
    return std::make_unique<PulseLevelMeter>(device, blockMs);
}

} // namespace orvek::audio
