/*
 * Reads the station's audio settings from a JSON file in the data directory under the home
 * directory, and works out from them the loudness to play at. Whatever stops the read ends in an
 * empty optional, which loudnessTarget turns into the built-in default, so a damaged file does not
 * switch loudness off.
 */
#include "agent/audio_settings.h"

#include <cmath>

#include "common/files.h"
#include "common/json_util.h"
#include "common/logger.h"

namespace orvek::agent {

std::optional<AudioSettings> loadAudioSettings()
{
    auto home = files::homeDir();
    if (!home)
        return std::nullopt;
    auto bytes = files::readFile(files::joinPath({*home, files::kDataDirName, "audio-settings.json"}));
    if (!bytes)
        return std::nullopt;

    auto decode = [&]() -> Result<AudioSettings> {
        auto doc = json::parseObject(*bytes, "audio settings");
        if (!doc)
            return std::unexpected(doc.error());
        AudioSettings s;
        if (auto r = json::readFields(*doc, {{"default_device_id", &s.DefaultDeviceID},
                                             {"default_device_name", &s.DefaultDeviceName},
                                             {"fade_duration", &s.FadeDuration},
                                             {"loudness_target_lufs", &s.LoudnessTargetLUFS}});
            !r)
            return std::unexpected(r.error());
        return s;
    };
    auto settings = decode();
    if (!settings) {
        ORVEK_LOG("Warning: Failed to parse audio settings: {}", settings.error());
        return std::nullopt;
    }
    return *settings;
}

double loudnessTarget(const std::optional<AudioSettings>& settings)
{
    // A setting of -23 gives -23 and no settings give -18, while 0, 3, NaN or an infinity gives 0.
    const double target = settings ? settings->LoudnessTargetLUFS : AudioSettings{}.LoudnessTargetLUFS;
    return std::isfinite(target) && target < 0 ? target : 0;
}

} // namespace orvek::agent
