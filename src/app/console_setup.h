// runSetupCLI: the console dialogue that writes a first config.json.
#pragma once

#include <functional>
#include <iosfwd>

#include "common/error.h"
#include "config/config.h"

namespace orvek::app {

// Turns terminal echo off for the secret (the line's end still echoed) and back on; a no-op
// when input is not a terminal.
struct EchoControl {
    std::function<bool()> disable; // returns whether echo was turned off
    std::function<void()> restore;
};

// Asks the four questions on in/out and saves the answers as the single "Default" profile.
Result<config::Config> runSetupCLI(std::istream& in, std::ostream& out, const EchoControl& echo);
// The same on standard input and output, with echo off for the secret on a terminal.
Result<config::Config> runSetupCLI();

} // namespace orvek::app
