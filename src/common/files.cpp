/*
 * Finds the home and data folders, works on paths as plain text, and reads and writes whole files
 * through POSIX calls; reported system failures carry the operation, the path and the reason.
 * keepCopy leaves an unchanged file alone and otherwise makes the folder and goes through
 * writeFileAtomic, which picks the mode and hands over to writeFileAtomicWithMode. That one and
 * writeFileInPlace share writeAll for the bytes. No state is kept between calls.
 */
#include "common/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"

namespace orvek::files {
namespace {

// Lets a strerror text follow a colon: "Permission denied" becomes "permission denied". Just ASCII
// A to Z changes, whatever the locale.
std::string lowerFirst(std::string text)
{
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

} // namespace

std::string dataDir()
{
    auto home = homeDir();
    return joinPath({home ? *home : std::string("/tmp"), kDataDirName});
}

// A HOME that is set but empty counts as unset, so the password database decides.
std::optional<std::string> homeDir()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home);
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    // A return of 0 with a null result means the user has no entry, so both are tested. pw_dir
    // points into buf, hence the copy into a string before returning.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir)
        return std::string(result->pw_dir);
    return std::nullopt;
}

Error systemError(std::string_view op, std::string_view path, int err)
{
    return Error(fmt::format("{} {}: {}", op, path, lowerFirst(std::strerror(err))));
}

// write may take only part of the data: of 10 bytes it may accept 4, and the loop then goes on
// with the other 6. A call interrupted by a signal is repeated. Empty content succeeds without a
// write.
Status writeAll(int fd, std::string_view content, const std::string& path)
{
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(systemError("write", path, errno));
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Purely textual: "a/b" gives "a", "/x" gives "/", and "a/b/" gives "a/b" because the last slash
// is the cut.
std::string parentDir(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Recurses to the nearest existing ancestor, then creates folders on the way back: for "a/b/c"
// with only "a" present, "a/b" is made first. Folders already there keep their mode.
Status makeDirs(const std::string& path, mode_t mode)
{
    if (path.empty())
        return std::unexpected(systemError("mkdir", path, ENOENT));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return std::unexpected(systemError("mkdir", path, ENOTDIR));
    }
    std::string parent = parentDir(path);
    if (parent != path && parent != "." && parent != "/") {
        if (auto r = makeDirs(parent, mode); !r)
            return r;
    }
    // EEXIST is accepted because another process may create the folder after the stat above, and
    // because "a/b/" has "a/b" as its parent, which the recursion has just made.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return std::unexpected(systemError("mkdir", path, errno));
    return {};
}

Result<std::string> readFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(systemError("open", path, errno));
    std::string out;
    char buf[65536];
    // Reads until end of file instead of trusting a size from stat, so a file that reports no size
    // is still read whole.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // close may change errno, so the cause is saved first.
            int err = errno;
            ::close(fd);
            return std::unexpected(systemError("read", path, err));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

bool exists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow a symbolic link, so a link whose target is gone still counts as
    // existing.
    return ::lstat(path.c_str(), &st) == 0;
}

Status keepCopy(const std::string& path, std::string_view content, mode_t newMode)
{
    // A file that cannot be read, a missing one included, counts as different and is written. When
    // the content is equal nothing is touched, and newMode is not applied either.
    if (auto held = readFile(path); held && *held == content)
        return {};
    if (auto made = makeDirs(parentDir(path), 0755); !made)
        return made;
    return writeFileAtomic(path, content, newMode);
}

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t newMode)
{
    mode_t mode = newMode;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    return writeFileAtomicWithMode(path, content, mode);
}

Status writeFileAtomicWithMode(const std::string& path, std::string_view content, mode_t mode)
{
    // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
    // replaces the six X characters in place.
    std::string tmp = path + ".tmp-XXXXXX";
    // Close-on-exec: a child started meanwhile, by whatever means, must not hold the file open.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(systemError("open", path, errno));
    // Callers build the Error before this runs, so errno is read before close and unlink can
    // change it.
    auto cleanup = [&](Error e) -> Status {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    // mkostemp creates the file for its owner alone; fchmod then sets the exact mode, which umask
    // does not reduce.
    if (::fchmod(fd, mode) != 0)
        return cleanup(systemError("chmod", tmp, errno));
    if (auto r = writeAll(fd, content, path); !r)
        return cleanup(r.error());
    // Must come before the rename: otherwise a crash could leave the new name on data that never
    // reached the disk.
    if (::fsync(fd) != 0)
        return cleanup(systemError("sync", path, errno));
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(systemError("close", path, err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(systemError("rename", path, err));
    }
    // Make the rename itself durable.
    int dirFd = ::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failure here is ignored, since the new content is already in place under path.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}

Status writeFileInPlace(const std::string& path, std::string_view content, mode_t newMode)
{
    // O_TRUNC discards the old content at once, so a later write error leaves the file empty or
    // partial.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, newMode);
    if (fd < 0)
        return std::unexpected(systemError("open", path, errno));
    auto r = writeAll(fd, content, path);
    // The descriptor is closed even after a failed write, and the write's error is then the one
    // returned.
    if (::close(fd) != 0 && r)
        return std::unexpected(systemError("close", path, errno));
    return r;
}

Status checkPlainName(std::string_view name)
{
    if (name.empty())
        return fail("empty file name");
    if (name == "." || name == "..")
        return fail("unsafe file name {}: not a file name", text::quote(name));
    for (char ch : name) {
        // Unsigned, so bytes from 0x80 up, as in UTF-8 names, are not taken for control
        // characters.
        auto c = static_cast<unsigned char>(ch);
        if (c == '/' || c == '\\')
            return fail("unsafe file name {}: must be a plain name inside the media folder", text::quote(name));
        if (c < 0x20 || c == 0x7f)
            return fail("unsafe file name {}: contains a control character", text::quote(name));
    }
    return {};
}

// Works without looking at the disk, so symbolic links are not considered. "/a//b/../c" gives
// "/a/c", "a/.." gives ".", and "/.." gives "/".
std::string cleanPath(std::string_view path)
{
    if (path.empty())
        return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    // The bound includes path.size() so that the piece after a trailing slash is seen as empty; i
    // then becomes size + 1 and the loop ends.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // ".." removes the folder before it. With nothing left to remove, a relative path
            // keeps it, as in "../../x", while a rooted one drops it because the root has no
            // parent.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k)
            out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

// A later element with a leading slash does not restart the path: "a" and "/b" give "a/b". If all
// elements are empty the result is empty, not ".".
std::string joinPath(std::initializer_list<std::string_view> parts)
{
    std::string joined;
    for (auto p : parts) {
        if (p.empty())
            continue;
        if (!joined.empty())
            joined += '/';
        joined += p;
    }
    return joined.empty() ? std::string() : cleanPath(joined);
}

} // namespace orvek::files
