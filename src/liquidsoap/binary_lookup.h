// Finding the engine's executable: the configured path, else the search path, else the
// well-known install places.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvek::liquidsoap {

// An environment variable's value, or nothing when it is unset.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// The places searched last: the two opam switches under the home folder, then Homebrew's and
// the system's.
std::vector<std::string> wellKnownEnginePlaces();

// The engine executable, or empty text when none is found (logs every step). configured is the
// setting as it stands ($NAME and ${NAME} expanded with getenv; empty or "liquidsoap" means
// none); the search path is getenv's PATH; places are tried last, in order.
std::string findEngineBinary(const std::string& configured, const Getenv& getenv,
                             const std::vector<std::string>& places);

} // namespace orvek::liquidsoap
