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

// env: values to set; a nullopt value unsets the variable.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env = {},
                         const std::string& input = {}, const std::string& workingDir = {});

} // namespace orvek::test
