/*
 * Empties an earlier media folder into the current one, file by file in name order. Each file is
 * renamed, or goes through copyWhole when the folders are on different file systems, and its
 * source is deleted only after the target stands under its final name. Progress is kept nowhere
 * but in the two folders themselves, so a later call simply works on what is still in the earlier
 * one.
 */
#include "media/earlier_cache.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/files.h"
#include "common/logger.h"
#include "media/dir_listing.h"

namespace orvek::media {
namespace {

// Copies from to a temporary beside to, flushes it and renames it over to: to is whole or absent.
Status copyWhole(const std::string& from, const std::string& to)
{
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        return std::unexpected(files::systemError("open", from, errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        return std::unexpected(files::systemError("stat", from, errno));
    // Beside the target, so that the final rename stays within one file system. A leftover from an
    // interrupted copy is truncated and used again.
    const std::string temporary = to + ".moving.tmp";
    FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
    if (!out)
        return std::unexpected(files::systemError("open", temporary, errno));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Kept before unlink, which may overwrite errno.
            const int err = errno;
            ::unlink(temporary.c_str());
            return std::unexpected(files::systemError("read", from, err));
        }
        if (n == 0)
            break;
        if (auto w = files::writeAll(out.get(), std::string_view(buffer, static_cast<size_t>(n)), temporary); !w) {
            ::unlink(temporary.c_str());
            return w;
        }
    }
    // The flush comes before the rename, so the final name is not given to data that has yet to
    // reach the disk.
    if (::fsync(out.get()) != 0 || ::rename(temporary.c_str(), to.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(files::systemError("move", to, err));
    }
    return {};
}

} // namespace

Result<int> moveEarlierCache(const std::string& from, const std::string& to, std::stop_token stop)
{
    if (from.empty() || !files::exists(from))
        return 0;
    auto entries = listDirectory(from);
    if (!entries)
        return std::unexpected(entries.error());
    if (auto r = files::makeDirs(to, 0755); !r)
        return std::unexpected(r.error());
    ORVEK_LOG("Moving the media cache from {} to {}", from, to);
    int moved = 0;
    for (const DirEntry& entry : *entries) {
        // Returns before the folder is removed; the count covers this call alone.
        if (stop.stop_requested())
            return moved;
        if (entry.isDir)
            continue;
        const std::string source = files::joinPath({from, entry.name});
        const std::string target = files::joinPath({to, entry.name});
        // A partial download would only be fetched again; the new folder's own copy wins.
        if (extension(entry.name) == ".tmp" || files::exists(target)) {
            ::unlink(source.c_str());
            continue;
        }
        // EXDEV means two file systems, where rename cannot work; other errors end the run with
        // the remaining files still in place.
        if (::rename(source.c_str(), target.c_str()) != 0) {
            if (errno != EXDEV)
                return std::unexpected(files::systemError("move", source, errno));
            if (auto copied = copyWhole(source, target); !copied)
                return std::unexpected(copied.error());
            ::unlink(source.c_str());
        }
        // Files dropped above, as partial or already present, are not counted.
        ++moved;
    }
    // Whatever else is left (a folder of the operator's) keeps the earlier folder.
    if (::rmdir(from.c_str()) != 0 && errno != ENOENT)
        ORVEK_LOG("Warning: Could not remove the earlier media folder {}: {}", from,
                  files::systemError("remove", from, errno));
    ORVEK_LOG("✓ Moved {} media files to {}", moved, to);
    return moved;
}

} // namespace orvek::media
