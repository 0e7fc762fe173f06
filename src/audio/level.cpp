/*
 * Measures blocks of interleaved samples as decibel levels per channel, and turns successive
 * levels into what a meter shows. Measuring keeps no state; the display carries its hold marks and
 * clip times from one feed to the next, relying on the caller's time points.
 */
#include "audio/level.h"

#include <algorithm>
#include <cmath>

namespace orvek::audio {
namespace {

float toDb(double amplitude)
{
    if (amplitude <= 0)
        return kFloorDb;
    return std::max(kFloorDb, static_cast<float>(20.0 * std::log10(amplitude)));
}

} // namespace

std::vector<ChannelLevel> measure(const float* samples, size_t frames, int channels)
{
    std::vector<ChannelLevel> out(static_cast<size_t>(std::max(channels, 0)));
    if (frames == 0 || channels <= 0)
        return out;
    for (int c = 0; c < channels; ++c) {
        double peak = 0, sum = 0;
        for (size_t f = 0; f < frames; ++f) {
            const double s = samples[f * static_cast<size_t>(channels) + static_cast<size_t>(c)];
            peak = std::max(peak, std::abs(s));
            sum += s * s;
        }
        ChannelLevel& level = out[static_cast<size_t>(c)];
        level.peakDb = toDb(peak);
        // Doubling the mean square gives the sine reference: a sine of amplitude 0.5 has mean
        // square 0.125, doubled 0.25, root 0.5, so it reads about -6 dB like its peak.
        level.rmsDb = toDb(std::sqrt(2.0 * sum / static_cast<double>(frames)));
        level.clipped = peak >= kClipSample;
    }
    return out;
}

void MeterDisplay::feed(const std::vector<ChannelLevel>& levels, Clock::time_point now)
{
    // A changed channel count restarts every hold mark and clip lamp.
    if (levels.size() != m_channels.size()) {
        m_channels.assign(levels.size(), Channel{});
        m_state.assign(levels.size(), State{});
    }
    for (size_t i = 0; i < levels.size(); ++i) {
        Channel& shown = m_channels[i];
        State& state = m_state[i];
        shown.peakDb = levels[i].peakDb;
        shown.rmsDb = levels[i].rmsDb;
        // The hold mark: a new high holds; after holdFor it falls, never below the peak now.
        const float sinceHeld = std::chrono::duration<float>(now - state.heldAt).count();
        const float holdFor = std::chrono::duration<float>(m_options.holdFor).count();
        float held = state.heldDb;
        // The fall is computed from the stored high, which stays unchanged, so the feed rate does
        // not matter. With the defaults, a -6 dB high is shown at -16 after 2 s.
        if (sinceHeld > holdFor)
            held = std::max(kFloorDb, state.heldDb - (sinceHeld - holdFor) * m_options.fallPerSecond);
        if (levels[i].peakDb >= held) {
            state.heldDb = levels[i].peakDb;
            state.heldAt = now;
            held = levels[i].peakDb;
        }
        shown.holdDb = held;
        if (levels[i].clipped) {
            state.clippedAt = now;
            state.everClipped = true;
        }
        // everClipped is needed because a default clippedAt is the clock's epoch, which could lie
        // within clipFor of now.
        shown.clipLit = state.everClipped && now - state.clippedAt < m_options.clipFor;
    }
}

} // namespace orvek::audio
