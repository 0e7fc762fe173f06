/*
 * Loads, checks, edits and saves config.json, whose centre is a list of connection profiles with
 * one chosen by name. LoadConfig parses the text and decodes it; when that yields no profiles, it
 * decodes the same document again as the earlier single-credential layout and saves the result.
 * Decoding collects the keys it knows so that the remainder can be kept as text and written back
 * by EncodeConfig. The profile methods change only the record in memory, so a caller must use
 * SaveConfig to keep an edit. Nothing here locks; sharing between threads goes through
 * SharedConfig.
 */
#include "config/config.h"

#include <algorithm>
#include <cstdlib>

#include <unistd.h>

#include "common/files.h"
#include "common/json_util.h"
#include "common/logger.h"
#include "config/data_layout.h"

namespace orvek::config {
namespace {

using json::Json;
using json::OrderedJson;

// The keys of an object that the known list does not name, as a JSON object's text.
std::string unknownKeys(const Json& doc, const std::vector<std::string_view>& known)
{
    if (!doc.is_object())
        return "";
    Json rest = Json::object();
    for (const auto& [key, value] : doc.items())
        if (std::ranges::find(known, key) == known.end())
            rest[key] = value;
    // Nothing left over gives empty text rather than "{}", because appendUnknown and UpdateProfile
    // test for emptiness.
    return rest.empty() ? "" : rest.dump();
}

// Adds the keys kept as text after the known ones.
void appendUnknown(OrderedJson& out, const std::string& unknown)
{
    if (unknown.empty())
        return;
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object, so the next test drops it instead of failing the save.
    const OrderedJson rest = OrderedJson::parse(unknown, nullptr, false);
    if (!rest.is_object())
        return;
    // A key already written wins over the kept text, so an old copy of a known setting cannot
    // overwrite its current value.
    for (const auto& [key, value] : rest.items())
        if (!out.contains(key))
            out[key] = value;
}

// Reads a table of fields; known gets their keys.
Status readKnown(const Json& value, std::initializer_list<json::Field> fields, std::vector<std::string_view>& known)
{
    for (const auto& f : fields)
        known.push_back(f.key());
    return json::readFields(value, fields);
}

// The known list is local to one profile, so a stray key stays with the profile it was found in.
// For instance {"name":"A","note":"x"} keeps {"note":"x"} in UnknownKeys, and EncodeConfig puts it
// back in that same profile.
Status decodeProfile(const Json& value, ConnectionProfile& out)
{
    std::vector<std::string_view> known;
    if (auto r = readKnown(value,
                           {{"name", &out.Name},
                            {"api_endpoint", &out.APIEndpoint},
                            {"station_id", &out.StationID},
                            {"api_key", &out.APIKey},
                            {"api_secret", &out.APISecret},
                            {"harbor_password", &out.HarborPassword}},
                           known);
        !r)
        return r;
    out.UnknownKeys = unknownKeys(value, known);
    return {};
}

// The settings of both layouts.
Status decodeSettings(const Json& doc, Config& out, std::vector<std::string_view>& known)
{
    return readKnown(doc,
                     {{"media_cache_dir", &out.MediaCacheDir},
                      {"log_dir", &out.LogDir},
                      {"liquidsoap_binary", &out.LiquidsoapBinary},
                      {"liquidsoap_port", &out.LiquidsoapPort},
                      {"log_retention_days", &out.LogRetentionDays},
                      {"dead_air_seconds", &out.DeadAirSeconds},
                      {"dead_air_threshold_db", &out.DeadAirThresholdDB},
                      {"status_port", &out.StatusPort},
                      {"accept_remote_live", &out.AcceptRemoteLive},
                      {"download_parallel", &out.DownloadParallel},
                      {"download_limit_kbps", &out.DownloadLimitKbps},
                      {"heartbeat_interval", &out.HeartbeatInterval}},
                     known);
}

// A folder left out (or empty) is the data directory's: never a path relative to wherever the
// process happens to run.
void defaultFolders(Config& out)
{
    Config defaults = DefaultConfig();
    if (out.MediaCacheDir.empty())
        out.MediaCacheDir = defaults.MediaCacheDir;
    if (out.LogDir.empty())
        out.LogDir = defaults.LogDir;
}

Result<Config> decodeConfig(const Json& doc)
{
    Config out;
    std::vector<std::string_view> known;
    if (auto r = readKnown(doc,
                           {{"active_profile", &out.ActiveProfile},
                            {"profiles", json::arrayOf(out.Profiles, decodeProfile)}},
                           known);
        !r)
        return std::unexpected(r.error());
    if (auto r = decodeSettings(doc, out, known); !r)
        return std::unexpected(r.error());
    // Both tables must have been read by now, or the settings themselves would be counted as
    // unknown keys.
    out.UnknownKeys = unknownKeys(doc, known);
    defaultFolders(out);
    return out;
}

// The earlier layout: one set of credentials at the top level.
Result<Config> migrateOldConfig(const Json& doc)
{
    ConnectionProfile profile{.Name = std::string(kDefaultProfileName)};
    // The new layout's own keys are not carried over: "profiles" is what this migration replaces.
    std::vector<std::string_view> known = {"active_profile", "profiles"};
    // Reading these four here also puts them in known, so the credentials move into the profile
    // and are not written back at the top level as unknown keys.
    if (auto r = readKnown(doc,
                           {{"api_endpoint", &profile.APIEndpoint},
                            {"station_id", &profile.StationID},
                            {"api_key", &profile.APIKey},
                            {"api_secret", &profile.APISecret}},
                           known);
        !r)
        return std::unexpected(r.error());
    Config out;
    out.ActiveProfile = std::string(kDefaultProfileName);
    out.Profiles.push_back(std::move(profile));
    if (auto r = decodeSettings(doc, out, known); !r)
        return std::unexpected(r.error());
    out.UnknownKeys = unknownKeys(doc, known);

    defaultFolders(out);
    // Empty or zero engine values become defaults here. A zero log_retention_days,
    // dead_air_seconds or status_port is left alone, since 0 is a real choice there.
    Config defaults = DefaultConfig();
    if (out.LiquidsoapBinary.empty())
        out.LiquidsoapBinary = std::string(kDefaultLiquidsoapBinary);
    if (out.LiquidsoapPort == 0)
        out.LiquidsoapPort = kDefaultLiquidsoapPort;
    if (out.HeartbeatInterval == 0)
        out.HeartbeatInterval = kDefaultHeartbeatInterval;
    return out;
}

} // namespace

// The default profile has an endpoint but no station ID, key or secret, so Validate refuses this
// configuration until those are filled in.
Config DefaultConfig()
{
    const DataLayout layout;
    Config c;
    c.ActiveProfile = std::string(kDefaultProfileName);
    c.Profiles.push_back(ConnectionProfile{.Name = std::string(kDefaultProfileName),
                                           .APIEndpoint = std::string(kDefaultAPIEndpoint)});
    c.MediaCacheDir = layout.mediaRoot();
    c.LogDir = layout.agentLogDir();
    c.LiquidsoapBinary = std::string(kDefaultLiquidsoapBinary);
    c.LiquidsoapPort = kDefaultLiquidsoapPort;
    c.HeartbeatInterval = kDefaultHeartbeatInterval;
    return c;
}

std::string GetDefaultConfigPath() { return DataLayout().configFile(); }

Result<Config> LoadConfig(const std::string& path)
{
    auto bytes = files::readFile(path);
    if (!bytes) {
        // Only a file that is not there gives the defaults, and none is created. One that exists
        // but cannot be read is an error, so that defaults are not taken for the user's settings.
        if (!files::exists(path))
            return DefaultConfig();
        return wrap("failed to read config file", bytes.error());
    }
    auto doc = json::parseObject(*bytes, "config");
    if (!doc)
        return wrap("failed to parse config file", doc.error());
    auto decoded = decodeConfig(*doc);
    if (!decoded)
        return wrap("failed to parse config file", decoded.error());
    // No profiles means the earlier layout, which also covers an explicit empty "profiles" array.
    // migrateOldConfig starts over from the parsed document, so nothing from the first decoding is
    // carried along.
    if (!decoded->Profiles.empty())
        return decoded;

    ORVEK_LOG("Migrating config from old format to profile-based format...");
    auto migrated = migrateOldConfig(*doc);
    if (!migrated)
        return wrap("failed to parse old config format", migrated.error());
    // A failed save is only logged: the migrated record is still returned, and a file left in its
    // old form is migrated again at the next load.
    if (auto saved = SaveConfig(*migrated, path); !saved)
        ORVEK_LOG("Warning: Failed to save migrated config: {}", saved.error());
    else
        ORVEK_LOG("✓ Config migrated and saved");
    return migrated;
}

// Builds the text in a fixed key order with the ordered JSON type. Strings that are not valid
// UTF-8 make it throw; SaveConfig turns that into a failed Status, and a direct caller has to
// handle it.
std::string EncodeConfig(const Config& config)
{
    OrderedJson doc = OrderedJson::object();
    doc["active_profile"] = config.ActiveProfile;
    OrderedJson profiles = OrderedJson::array();
    for (const auto& p : config.Profiles) {
        OrderedJson item = OrderedJson::object();
        item["name"] = p.Name;
        item["api_endpoint"] = p.APIEndpoint;
        item["station_id"] = p.StationID;
        item["api_key"] = p.APIKey;
        item["api_secret"] = p.APISecret;
        if (!p.HarborPassword.empty())
            item["harbor_password"] = p.HarborPassword;
        appendUnknown(item, p.UnknownKeys);
        profiles.push_back(std::move(item));
    }
    doc["profiles"] = std::move(profiles);
    doc["media_cache_dir"] = config.MediaCacheDir;
    doc["log_dir"] = config.LogDir;
    doc["liquidsoap_binary"] = config.LiquidsoapBinary;
    doc["liquidsoap_port"] = config.LiquidsoapPort;
    doc["heartbeat_interval"] = config.HeartbeatInterval;
    doc["log_retention_days"] = config.LogRetentionDays;
    doc["dead_air_seconds"] = config.DeadAirSeconds;
    doc["dead_air_threshold_db"] = config.DeadAirThresholdDB;
    doc["status_port"] = config.StatusPort;
    doc["accept_remote_live"] = config.AcceptRemoteLive;
    doc["download_parallel"] = config.DownloadParallel;
    doc["download_limit_kbps"] = config.DownloadLimitKbps;
    appendUnknown(doc, config.UnknownKeys);
    return json::dump(doc);
}

Status SaveConfig(const Config& config, const std::string& path)
{
    if (auto r = files::makeDirs(files::parentDir(path), 0755); !r)
        return wrap("failed to create config directory", r.error());
    // The whole text is made before anything is written, so a configuration that cannot be encoded
    // leaves the old file in place.
    std::string text;
    try {
        text = EncodeConfig(config);
    } catch (const std::exception& e) {
        // nlohmann refuses strings that are not valid UTF-8.
        return fail("failed to marshal config: {}", e.what());
    }
    // It holds the API secrets: owner-only, even where an older file was readable by others.
    if (auto r = files::writeFileAtomicWithMode(path, text, 0600); !r)
        return wrap("failed to write config file", r.error());
    return {};
}

const ConnectionProfile* Config::GetActiveProfile() const
{
    for (const auto& p : Profiles)
        if (p.Name == ActiveProfile)
            return &p;
    return nullptr;
}

// Checks the active profile alone and reports the first thing missing; other profiles may be
// incomplete, and folders, ports and intervals are not looked at.
Status Config::Validate() const
{
    if (Profiles.empty())
        return fail("at least one profile is required");
    const ConnectionProfile* p = GetActiveProfile();
    if (!p)
        return fail("active profile not found: {}", ActiveProfile);
    if (p->APIEndpoint.empty())
        return fail("API endpoint is required");
    if (p->StationID.empty())
        return fail("station ID is required");
    if (p->APIKey.empty())
        return fail("API key is required");
    if (p->APISecret.empty())
        return fail("API secret is required");
    return {};
}

Status Config::SetActiveProfile(const std::string& name)
{
    for (const auto& p : Profiles)
        if (p.Name == name) {
            ActiveProfile = name;
            return {};
        }
    return fail("profile not found: {}", name);
}

std::string NewHarborPassword()
{
    unsigned char bytes[24];
    if (::getentropy(bytes, sizeof bytes) != 0)
        std::abort(); // the kernel's randomness is always there; a guessable password never is
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Each group of three bytes makes a 24-bit number that is cut into four 6-bit indexes, high
    // bits first. The bytes 0, 0, 1 give v = 1, indexes 0, 0, 0, 1 and so "AAAB". Since 24 divides
    // by 3, no padding is needed.
    for (size_t i = 0; i < sizeof bytes; i += 3) {
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            out += kAlphabet[(v >> shift) & 63];
    }
    return out;
}

bool EnsureHarborPasswords(Config& config)
{
    bool given = false;
    for (auto& p : config.Profiles)
        if (p.HarborPassword.empty()) {
            p.HarborPassword = NewHarborPassword();
            given = true;
        }
    return given;
}

Status Config::AddProfile(const ConnectionProfile& profile)
{
    for (const auto& p : Profiles)
        if (p.Name == profile.Name)
            return fail("profile already exists: {}", profile.Name);
    Profiles.push_back(profile);
    return {};
}

Status Config::UpdateProfile(const std::string& oldName, const ConnectionProfile& profile)
{
    for (auto& p : Profiles)
        if (p.Name == oldName) {
            // The form does not edit the live input password: a DJ's password outlives edits.
            std::string harbor = profile.HarborPassword.empty() ? p.HarborPassword : profile.HarborPassword;
            // Nor the keys this version does not know.
            std::string unknown = profile.UnknownKeys.empty() ? p.UnknownKeys : profile.UnknownKeys;
            // The two kept values must be taken first, since this assignment overwrites every
            // field, the name included.
            p = profile;
            p.HarborPassword = std::move(harbor);
            p.UnknownKeys = std::move(unknown);
            // The active choice is stored by name, so renaming the active profile from "A" to "B"
            // must change the choice too, or GetActiveProfile could find nothing.
            if (ActiveProfile == oldName)
                ActiveProfile = profile.Name;
            return {};
        }
    return fail("profile not found: {}", oldName);
}

Status Config::DeleteProfile(const std::string& name)
{
    // The active test comes first, so a lone active profile gets that message. The size test
    // matters when ActiveProfile matches no profile, where the list could otherwise become empty.
    if (name == ActiveProfile)
        return fail("cannot delete active profile");
    if (Profiles.size() < 2)
        return fail("cannot delete last profile");
    auto it = std::find_if(Profiles.begin(), Profiles.end(), [&](const auto& p) { return p.Name == name; });
    if (it == Profiles.end())
        return fail("profile not found: {}", name);
    Profiles.erase(it);
    return {};
}

Status Config::DuplicateProfile(const std::string& name)
{
    auto it = std::find_if(Profiles.begin(), Profiles.end(), [&](const auto& p) { return p.Name == name; });
    if (it == Profiles.end())
        return fail("profile not found: {}", name);
    ConnectionProfile copy = *it;
    auto taken = [&](const std::string& candidate) {
        return std::any_of(Profiles.begin(), Profiles.end(), [&](const auto& p) { return p.Name == candidate; });
    };
    // Names are tried in turn: "Main (Copy)", then "Main (Copy 2)", "Main (Copy 3)" until one is
    // free, so AddProfile finds no clash. Credentials and unknown keys are copied too, and the
    // active profile stays the same.
    copy.Name = name + " (Copy)";
    copy.HarborPassword.clear(); // each profile's live input gets its own at first use
    for (int n = 2; taken(copy.Name); ++n)
        copy.Name = fmt::format("{} (Copy {})", name, n);
    return AddProfile(copy);
}

Status Config::EnsureDirectories() const
{
    // Stops at the first folder that fails, so after an error the log folder may not have been
    // created.
    for (const std::string* dir : {&MediaCacheDir, &LogDir})
        if (auto r = files::makeDirs(*dir, 0755); !r)
            return wrap(fmt::format("failed to create directory {}", *dir), r.error());
    return {};
}

std::string StationName(std::string_view stationID)
{
    return "Station " + std::string(stationID);
}

} // namespace orvek::config
