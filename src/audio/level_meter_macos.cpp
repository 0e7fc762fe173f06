// macOS: metering an AVFoundation input needs an AVAudioEngine tap, which this build does not
// have yet: the meter shows "no level" and the capture is untouched.
#include "audio/level.h"

namespace orvek::audio {
namespace {

class NoLevelMeter final : public LevelMeter {
public:
    Reading latest() const override { return {}; }
};

} // namespace

std::unique_ptr<LevelMeter> openLevelMeter(const Device&, int)
{
    return std::make_unique<NoLevelMeter>();
}

} // namespace orvek::audio
