/*
 * Reads and writes audio-settings.json for two readers with different tolerance. readAudioSettings
 * decodes the file once into values plus separate problem records; loadAudioSettings keeps
 * whatever decoded, while engineAudioSettings falls back to the defaults as soon as an engine key
 * is bad. Saving goes the other way through encodeAudioSettings, which refuses numbers JSON cannot
 * hold before the file is touched.
 */
#include "config/audio_settings.h"

#include <cmath>

#include "common/files.h"
#include "common/json_util.h"
#include "common/logger.h"
#include "config/data_layout.h"

namespace orvek::config {
std::string getAudioSettingsPath() { return DataLayout().audioSettingsFile(); }

AudioSettingsFile readAudioSettings()
{
    AudioSettingsFile file;
    auto bytes = files::readFile(getAudioSettingsPath());
    // A missing or unreadable file leaves found false with no problem set, so both readers use the
    // defaults without logging.
    if (!bytes)
        return file;
    file.found = true;
    auto doc = json::parseObject(*bytes, "audio settings");
    if (!doc) {
        file.problem = file.engineProblem = doc.error();
        return file;
    }
    // Like a lenient decoder, a mistyped key is skipped while the others are taken.
    AudioSettings& out = file.settings;
    // Two tables keep the errors apart: a mistyped record_shows sets only problem, so the engine
    // still gets its fade and loudness, whereas a mistyped fade_duration sets both.
    Status engine = json::readEveryField(*doc, {{"default_device_id", &out.DefaultDeviceID},
                                                {"default_device_name", &out.DefaultDeviceName},
                                                {"fade_duration", &out.FadeDuration},
                                                {"loudness_target_lufs", &out.LoudnessTargetLUFS}});
    Status desktop = json::readEveryField(*doc, {{"auto_start_live", &out.AutoStartLive},
                                                 {"record_shows", &out.RecordShows},
                                                 {"recording_folder", &out.RecordingFolder}});
    if (!engine)
        file.problem = file.engineProblem = engine.error();
    else if (!desktop)
        file.problem = desktop.error();
    // This tests for the key alone, so it is true even for a mistyped fade; engineAudioSettings
    // checks engineProblem first.
    file.fadeGiven = doc->contains("fade_duration");
    return file;
}

AudioSettings loadAudioSettings()
{
    AudioSettingsFile file = readAudioSettings();
    if (file.problem)
        ORVEK_LOG("Failed to parse audio settings: {}", *file.problem);
    return file.settings;
}

EngineAudioSettings engineAudioSettings()
{
    AudioSettingsFile file = readAudioSettings();
    EngineAudioSettings engine;
    if (!file.found)
        return engine;
    if (file.engineProblem) {
        ORVEK_LOG("Warning: Failed to parse audio settings: {}", *file.engineProblem);
        return engine;
    }
    if (file.fadeGiven && file.settings.FadeDuration > 0)
        engine.fade = file.settings.FadeDuration;
    // Anything but a negative number turns levelling off.
    const double target = file.settings.LoudnessTargetLUFS;
    // The finite test matters for minus infinity, which is below 0; NaN already fails the
    // comparison. So -16 stays -16, while 0 and 5 both give 0.
    engine.loudnessTarget = std::isfinite(target) && target < 0 ? target : 0;
    return engine;
}

Result<std::string> encodeAudioSettings(const AudioSettings& settings)
{
    if (!std::isfinite(settings.FadeDuration))
        return fail("fade duration {} is not a finite number", settings.FadeDuration);
    if (!std::isfinite(settings.LoudnessTargetLUFS))
        return fail("loudness target {} is not a finite number", settings.LoudnessTargetLUFS);
    // Shortest form: 2 rather than 2.0.
    auto shortest = [](double v) {
        // A whole value below 1e15 fits int64_t exactly: -18.0 is written as -18, while 2.5 stays
        // a double. NaN and infinity were turned away above, so the cast is defined.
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
    // Encoding comes before writing, so settings that cannot be encoded leave the existing file as
    // it was.
    auto text = encodeAudioSettings(settings);
    if (!text)
        return wrap("failed to marshal settings", text.error());
    if (auto r = files::writeFileAtomic(path, *text, 0644); !r)
        return wrap("failed to write settings file", r.error());
    ORVEK_LOG("[Settings] Saved audio settings to: {}", path);
    return {};
}

} // namespace orvek::config
