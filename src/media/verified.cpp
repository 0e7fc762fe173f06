/*
 * Remembers which of a station's media files matched their checksum, keyed by name and tied to the
 * stat values seen at that time. load() rebuilds the table from JSON, isCurrent() answers from it
 * without opening the media file, and save() writes it back. Changes stay in memory until save().
 * A stored record that cannot be used becomes an empty one, so the price of a damaged record is
 * hashing again, not an error for the caller.
 */
#include "media/verified.h"

#include <cerrno>

#include <sys/stat.h>

#include "common/files.h"
#include "common/json_util.h"
#include "common/logger.h"
#include "common/text.h"
#include "config/data_layout.h"
#include "media/station_record.h"

namespace orvek::media {
namespace {

using json::Json;

// 2 s and 5 ns give 2'000'000'005. The cast comes before the multiplication so that the product is
// 64 bits wide.
std::int64_t nanoseconds(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

} // namespace

std::optional<FileIdentity> identityOf(const std::string& path)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file gets the identity of its target.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::string verificationRecordPath(const std::string& stationID)
{
    return config::DataLayout().stationRecord("verified", stationID);
}

std::vector<std::string> verifiedTracks(const std::string& stationID, const std::string& mediaDir)
{
    // Reads the record from disk, so it sees what the last save() wrote, not changes still held in
    // memory elsewhere.
    return VerificationRecord::load(verificationRecordPath(stationID), stationID).stillVerified(mediaDir);
}

VerificationRecord VerificationRecord::load(const std::string& path, const std::string& stationID)
{
    VerificationRecord record;
    record.m_path = path;
    record.m_stationID = stationID;
    // Without usable entries every file fails isCurrent() and is hashed anyway, so the time of the
    // last full check starts at now, not at the epoch.
    record.m_lastFullCheck = Clock::now();
    static const RecordKind kind{"media verification record", kVersion, "every file will be hashed",
                                 {"last_full_check", "files"}};
    auto doc = loadStationRecord(path, stationID, kind);
    if (!doc)
        return record;
    auto warn = [&](const std::string& why) {
        ignoreStationRecord(path, kind, why);
        return record;
    };

    // Both fields are read into locals and moved over once all has parsed. An error halfway thus
    // lets warn() return a record that is still empty.
    std::int64_t lastFullCheck = 0;
    std::map<std::string, Entry> entries;
    auto readEntries = [&](const Json& files) -> Status {
        if (!files.is_object())
            return std::unexpected(json::typeError("an object", files));
        for (const auto& [name, e] : files.items()) {
            Entry entry;
            auto& id = entry.identity;
            if (auto r = json::readFields(e, {{"dev", &id.dev},
                                              {"ino", &id.ino},
                                              {"size", &id.size},
                                              {"mtime_ns", &id.mtimeNs},
                                              {"ctime_ns", &id.ctimeNs},
                                              {"sha256", &entry.checksum}});
                !r)
                return wrap(fmt::format("file {}", text::quote(name)), r.error());
            entries.emplace(name, std::move(entry));
        }
        return {};
    };
    if (auto r = json::readFields(*doc, {{"last_full_check", &lastFullCheck}, {"files", readEntries}}); !r)
        return warn(r.error().message());
    // Whole seconds: a check set at 100.9 s is saved as 100 and comes back as 100.0.
    record.m_lastFullCheck = Clock::time_point(std::chrono::seconds(lastFullCheck));
    record.m_files = std::move(entries);
    return record;
}

bool VerificationRecord::isCurrent(const std::string& name, const FileIdentity& identity,
                                   const std::string& expectedChecksum) const
{
    auto it = m_files.find(name);
    // An empty expected checksum is refused explicitly; otherwise it would equal an entry whose
    // own checksum is empty.
    return it != m_files.end() && it->second.identity == identity && !expectedChecksum.empty() &&
           it->second.checksum == expectedChecksum;
}

// The identity must be that of the bytes that were hashed. One taken after a later write would
// make isCurrent() accept content that was not checked.
void VerificationRecord::set(const std::string& name, const FileIdentity& identity, const std::string& checksum)
{
    m_files[name] = {identity, checksum};
}

void VerificationRecord::erase(const std::string& name) { m_files.erase(name); }

void VerificationRecord::keepOnly(const std::set<std::string>& names)
{
    std::erase_if(m_files, [&](const auto& e) { return !names.contains(e.first); });
}

std::map<std::string, std::string> VerificationRecord::checksums() const
{
    std::map<std::string, std::string> out;
    for (const auto& [name, e] : m_files)
        out.emplace(name, e.checksum);
    return out;
}

std::vector<std::string> VerificationRecord::stillVerified(const std::string& dir) const
{
    std::vector<std::string> names;
    // A file that is gone gives nullopt, which equals no identity, so it drops out here. The entry
    // itself stays in the record.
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
        // Bad bytes become U+FFFD, so such an entry loads under another name. isCurrent() then
        // misses the real name and the file is hashed again.
        text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    // A pass that changed nothing leaves the file alone: no rewrite and sync of every entry.
    return files::keepCopy(m_path, text, 0644);
}

} // namespace orvek::media
