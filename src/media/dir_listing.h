// Sorted folder listings for the media and playlist folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvek::media {

struct DirEntry {
    std::string name;
    bool isDir = false; // the entry itself, not what a link points to
};

// The folder's entries sorted by name, without "." and "..".
Result<std::vector<DirEntry>> listDirectory(const std::string& path);

// The text from the name's last '.', or "" when there is none.
std::string_view extension(std::string_view name);

} // namespace orvek::media
