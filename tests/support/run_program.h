// runProgram: runs an executable with arguments, environment changes and standard input,
// and collects its exit status and output (tests of the real executable).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvek::test {

struct ProgramResult {
    int status = -1; // exit status, or -1 when it died by a signal
    std::string out;
    std::string err;
};

// A standard stream set up otherwise than piped to the test.
struct Redirect {
    enum class Kind {
        Closed,      // the program starts with the descriptor closed
        File,        // opened read-write on path, e.g. /dev/full
        BrokenPipe,  // a pipe whose reading end is already closed
    } kind = Kind::Closed;
    std::string path;
};

// env: values to set; a nullopt value unsets the variable. redirects: by descriptor (0-2).
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env = {},
                         const std::string& input = {}, const std::string& workingDir = {},
                         const std::map<int, Redirect>& redirects = {});

} // namespace orvek::test
