// Home and data directory, and whole-file reads and writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/error.h"

namespace orvek::files {

// $HOME, else the password database entry; nothing when neither gives one.
std::optional<std::string> homeDir();

// The data directory name inside the home directory.
inline constexpr std::string_view kDataDirName = ".orvek-streamer";

// The program's data folder: ~/.orvek-streamer, or /tmp/.orvek-streamer when the home directory
// cannot be determined (where the log then goes too).
std::string dataDir();

// "<op> <path>: <reason>" from errno, e.g. "open /x: no such file or directory".
Error systemError(std::string_view op, std::string_view path, int err);

// Creates path and its missing parents with the given mode.
Status makeDirs(const std::string& path, mode_t mode = 0755);

Result<std::string> readFile(const std::string& path);

// Whether anything exists at path (false also when its state cannot be read).
bool exists(const std::string& path);

// Replaces path atomically: a temporary file in the same folder, flushed and fsynced, renamed
// over path. A new file gets newMode; an existing one keeps its mode. A crash at any point
// leaves either the old or the new content.
Status writeFileAtomic(const std::string& path, std::string_view content, mode_t newMode);
// The same, but the file ends with exactly mode whatever an older one had (files that hold
// secrets).
Status writeFileAtomicWithMode(const std::string& path, std::string_view content, mode_t mode);

// Keeps content at path for later (a back-end reply for a start without the back end): creates
// the folder, and replaces the file atomically only when its content differs.
Status keepCopy(const std::string& path, std::string_view content, mode_t newMode = 0644);

// Creates or truncates path and writes content (the mode applies to a new file, less umask).
Status writeFileInPlace(const std::string& path, std::string_view content, mode_t newMode);

// Writes all of content to fd, retrying short writes; errors name path.
Status writeAll(int fd, std::string_view content, const std::string& path);

// Whether name can only ever denote a file directly inside one folder: not empty, not "." or
// "..", no '/' or '\\', no control characters (a line break would end an M3U entry). On failure,
// the reason.
Status checkPlainName(std::string_view name);

// The folder part of path: "." for a bare name, "/" for a file in the root.
std::string parentDir(const std::string& path);

// Joins path elements and cleans the result lexically (".", "..", double slashes).
std::string joinPath(std::initializer_list<std::string_view> parts);
std::string cleanPath(std::string_view path);

} // namespace orvek::files
