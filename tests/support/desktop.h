// The real executable's desktop run on an X display, as the tests launch it, and its logs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/child_process.h"

namespace orvek::test {

// The environment of a desktop run: the X display, Qt's X platform (not the offscreen one the
// tests themselves may run on) and home as the home folder.
std::vector<std::pair<std::string, std::string>> desktopEnv(const std::string& display, const std::string& home);

// desktopEnv, output dropped, killed with its handle.
SpawnOptions desktopSpawnOptions(const std::string& display, const std::string& home);

// The data folder's logs under home, every file one after another ("" before there are any).
std::string desktopLogs(const std::string& home);

} // namespace orvek::test
