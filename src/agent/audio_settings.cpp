#include "agent/audio_settings.h"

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
                                             {"fade_duration", &s.FadeDuration}});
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

} // namespace orvek::agent
