#include "media/verified.h"

#include <cerrno>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/logger.h"
#include "media/backend.h"

namespace orvek::media {
namespace {

using Json = nlohmann::json;

std::int64_t nanoseconds(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

} // namespace

std::optional<FileIdentity> identityOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::string verificationRecordPath(const std::string& stationID)
{
    return stationDataDir("verified", stationID) + ".json";
}

std::vector<std::string> verifiedTracks(const std::string& stationID, const std::string& mediaDir)
{
    return VerificationRecord::load(verificationRecordPath(stationID), stationID).stillVerified(mediaDir);
}

VerificationRecord VerificationRecord::load(const std::string& path, const std::string& stationID)
{
    VerificationRecord record;
    record.m_path = path;
    record.m_stationID = stationID;
    record.m_lastFullCheck = Clock::now();
    if (!files::exists(path))
        return record;
    auto warn = [&](const std::string& why) {
        ORVEK_LOG("Warning: Ignoring media verification record {}: {}; every file will be hashed", path, why);
        return record;
    };
    auto text = files::readFile(path);
    if (!text)
        return warn(text.error().message());
    Json doc = Json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_object())
        return warn("not a verification record");
    if (doc.value("version", 0) != kVersion)
        return warn("another version");
    if (doc.value("station_id", std::string()) != stationID)
        return warn("another station's");
    try {
        record.m_lastFullCheck = Clock::time_point(std::chrono::seconds(doc.at("last_full_check").get<std::int64_t>()));
        for (const auto& [name, e] : doc["files"].items()) {
            Entry entry;
            entry.identity = {e.at("dev").get<std::uint64_t>(), e.at("ino").get<std::uint64_t>(),
                              e.at("size").get<std::int64_t>(), e.at("mtime_ns").get<std::int64_t>(),
                              e.at("ctime_ns").get<std::int64_t>()};
            entry.checksum = e.at("sha256").get<std::string>();
            record.m_files.emplace(name, std::move(entry));
        }
    } catch (const Json::exception&) {
        record.m_files.clear();
        record.m_lastFullCheck = Clock::now();
        return warn("not a verification record");
    }
    return record;
}

bool VerificationRecord::isCurrent(const std::string& name, const FileIdentity& identity,
                                   const std::string& expectedChecksum) const
{
    auto it = m_files.find(name);
    return it != m_files.end() && it->second.identity == identity && !expectedChecksum.empty() &&
           it->second.checksum == expectedChecksum;
}

void VerificationRecord::set(const std::string& name, const FileIdentity& identity, const std::string& checksum)
{
    m_files[name] = {identity, checksum};
}

void VerificationRecord::erase(const std::string& name) { m_files.erase(name); }

void VerificationRecord::keepOnly(const std::set<std::string>& names)
{
    std::erase_if(m_files, [&](const auto& e) { return !names.contains(e.first); });
}

std::vector<std::string> VerificationRecord::stillVerified(const std::string& dir) const
{
    std::vector<std::string> names;
    for (const auto& [name, e] : m_files)
        if (identityOf(files::joinPath({dir, name})) == e.identity)
            names.push_back(name);
    return names;
}

Status VerificationRecord::save() const
{
    Json files = Json::object();
    for (const auto& [name, e] : m_files) {
        files[name] = {{"dev", e.identity.dev},         {"ino", e.identity.ino},
                       {"size", e.identity.size},       {"mtime_ns", e.identity.mtimeNs},
                       {"ctime_ns", e.identity.ctimeNs}, {"sha256", e.checksum}};
    }
    Json doc = {{"version", kVersion},
                {"station_id", m_stationID},
                {"last_full_check",
                 std::chrono::duration_cast<std::chrono::seconds>(m_lastFullCheck.time_since_epoch()).count()},
                {"files", std::move(files)}};
    std::string text;
    try {
        text = doc.dump(); // names from the back end may not be valid UTF-8
    } catch (const Json::exception&) {
        text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    // A pass that changed nothing leaves the file alone: no rewrite and sync of every entry.
    return files::keepCopy(m_path, text, 0644);
}

} // namespace orvek::media
