#include "config/audio_settings.h"

#include <cmath>

#include "common/files.h"
#include "common/json_util.h"
#include "common/logger.h"

namespace orvek::config {
namespace {

// Like a lenient decoder, a mistyped key is skipped while the others are taken.
Status decodeOver(const json::Json& doc, AudioSettings& out)
{
    return json::readEveryField(doc, {{"default_device_id", &out.DefaultDeviceID},
                                      {"default_device_name", &out.DefaultDeviceName},
                                      {"fade_duration", &out.FadeDuration},
                                      {"auto_start_live", &out.AutoStartLive}});
}

} // namespace

std::string getAudioSettingsPath()
{
    auto home = files::homeDir();
    if (!home)
        return ".orvek-audio-settings.json";
    return files::joinPath({*home, files::kDataDirName, "audio-settings.json"});
}

AudioSettings loadAudioSettings()
{
    AudioSettings settings;
    auto bytes = files::readFile(getAudioSettingsPath());
    if (!bytes)
        return settings;
    auto doc = json::parseObject(*bytes, "audio settings");
    if (!doc) {
        ORVEK_LOG("Failed to parse audio settings: {}", doc.error());
        return settings;
    }
    if (auto r = decodeOver(*doc, settings); !r)
        ORVEK_LOG("Failed to parse audio settings: {}", r.error());
    return settings;
}

Result<std::string> encodeAudioSettings(const AudioSettings& settings)
{
    if (!std::isfinite(settings.FadeDuration))
        return fail("fade duration {} is not a finite number", settings.FadeDuration);
    json::OrderedJson doc = json::OrderedJson::object();
    doc["default_device_id"] = settings.DefaultDeviceID;
    doc["default_device_name"] = settings.DefaultDeviceName;
    // Shortest form: 2 rather than 2.0.
    double fade = settings.FadeDuration;
    if (std::trunc(fade) == fade && std::fabs(fade) < 1e15)
        doc["fade_duration"] = static_cast<int64_t>(fade);
    else
        doc["fade_duration"] = fade;
    doc["auto_start_live"] = settings.AutoStartLive;
    try {
        return json::dump(doc);
    } catch (const std::exception& e) {
        return fail("{}", e.what());
    }
}

Status saveAudioSettings(const AudioSettings& settings)
{
    std::string path = getAudioSettingsPath();
    if (auto r = files::makeDirs(files::parentDir(path), 0755); !r)
        return wrap("failed to create settings directory", r.error());
    auto text = encodeAudioSettings(settings);
    if (!text)
        return wrap("failed to marshal settings", text.error());
    if (auto r = files::writeFileAtomic(path, *text, 0644); !r)
        return wrap("failed to write settings file", r.error());
    ORVEK_LOG("[Settings] Saved audio settings to: {}", path);
    return {};
}

} // namespace orvek::config
