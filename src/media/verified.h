// The verification record of a station's media folder: for each file that a pass verified, its
// identity as the file system reports it and the checksum it matched. A later pass takes a file
// whose identity and expected checksum both match as current without reading it; any write,
// truncation, replacement or touch changes the identity (the change time moves even when the
// modification time is set back), so such a file is hashed again.
//
// Kept at <data dir>/verified/<station>.json, outside the media folder (whose clean-up removes
// anything that is not a track), replaced atomically:
//   {"version": 1, "station_id": "...", "last_full_check": <unix seconds>,
//    "files": {"<name>": {"dev": n, "ino": n, "size": n, "mtime_ns": n, "ctime_ns": n,
//                         "sha256": "<hex>"}}}
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"

namespace orvek::media {

struct FileIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Nothing when the path cannot be stat'ed or is not a regular file.
std::optional<FileIdentity> identityOf(const std::string& path);

class VerificationRecord {
public:
    using Clock = std::chrono::system_clock;
    static constexpr int kVersion = 1;

    // A missing file gives an empty record silently; an unreadable, corrupt, foreign-version or
    // other station's one gives an empty record and one warning line.
    static VerificationRecord load(const std::string& path, const std::string& stationID);

    bool isCurrent(const std::string& name, const FileIdentity& identity, const std::string& expectedChecksum) const;
    void set(const std::string& name, const FileIdentity& identity, const std::string& checksum);
    void erase(const std::string& name);
    void keepOnly(const std::set<std::string>& names);
    // The recorded files of dir that are still as they were when verified.
    std::vector<std::string> stillVerified(const std::string& dir) const;
    // Each recorded file's checksum, by name.
    std::map<std::string, std::string> checksums() const;

    // When every file was last hashed in full; set by a full pass.
    Clock::time_point lastFullCheck() const { return m_lastFullCheck; }
    void setLastFullCheck(Clock::time_point t) { m_lastFullCheck = t; }

    // Writes the record atomically, unless the file already holds it.
    Status save() const;

private:
    struct Entry {
        FileIdentity identity;
        std::string checksum;
    };
    std::string m_path;
    std::string m_stationID;
    Clock::time_point m_lastFullCheck{};
    std::map<std::string, Entry> m_files;
};

// <data dir>/verified/<station>.json
std::string verificationRecordPath(const std::string& stationID);

// The station's tracks in mediaDir that are still as they were when verified.
std::vector<std::string> verifiedTracks(const std::string& stationID, const std::string& mediaDir);

} // namespace orvek::media
