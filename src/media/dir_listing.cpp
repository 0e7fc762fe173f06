/*
 * Reads a whole folder into a name-sorted list, giving an error instead of a partial list when
 * reading fails, and finds a name's extension.
 */
#include "media/dir_listing.h"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <sys/stat.h>

#include "common/files.h"

namespace orvek::media {

Result<std::vector<DirEntry>> listDirectory(const std::string& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return std::unexpected(files::systemError("open", path, errno));
    std::vector<DirEntry> entries;
    // readdir returns null both at the end and on failure; only an errno that was zero before the
    // call tells them apart.
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
        std::string_view name = d->d_name;
        if (name == "." || name == "..")
            continue;
        DirEntry entry{std::string(name), d->d_type == DT_DIR};
        // Some file systems report no type. lstat then supplies it without following links, and an
        // entry it cannot read counts as no folder.
        if (d->d_type == DT_UNKNOWN) {
            struct stat st {};
            std::string full = path + "/" + entry.name;
            entry.isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back(std::move(entry));
        errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0)
        return std::unexpected(files::systemError("readdirent", path, err));
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

std::string_view extension(std::string_view name)
{
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

} // namespace orvek::media
