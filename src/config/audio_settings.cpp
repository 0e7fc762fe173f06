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
                                      {"auto_start_live", &out.AutoStartLive},
                                      {"loudness_target_lufs", &out.LoudnessTargetLUFS},
                                      {"record_shows", &out.RecordShows},
                                      {"recording_folder", &out.RecordingFolder}});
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
    if (!std::isfinite(settings.LoudnessTargetLUFS))
        return fail("loudness target {} is not a finite number", settings.LoudnessTargetLUFS);
    // Shortest form: 2 rather than 2.0.
    auto shortest = [](double v) {
        return std::trunc(v) == v && std::fabs(v) < 1e15 ? json::OrderedJson(static_cast<int64_t>(v))
                                                        : json::OrderedJson(v);
    };
    json::OrderedJson doc = json::OrderedJson::object();
    doc["default_device_id"] = settings.DefaultDeviceID;
    doc["default_device_name"] = settings.DefaultDeviceName;
    doc["fade_duration"] = shortest(settings.FadeDuration);
    doc["auto_start_live"] = settings.AutoStartLive;
    doc["loudness_target_lufs"] = shortest(settings.LoudnessTargetLUFS);
    doc["record_shows"] = settings.RecordShows;
    doc["recording_folder"] = settings.RecordingFolder;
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
