/*
 * Looks for the engine's executable in three stages and returns the first hit: the configured path
 * with its variables expanded, the search path, then a list of fixed places. The environment and
 * the list are passed in, so the search itself depends only on its arguments and the file system.
 * A configured path that does not exist is logged and the search goes on, so a stale setting does
 * not prevent a start.
 */
#include "liquidsoap/binary_lookup.h"

#include <string_view>

#include "common/child_process.h"
#include "common/files.h"
#include "common/logger.h"

namespace orvek::liquidsoap {
namespace {

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Names of a single character after '$': "$10" is the variable "1" followed by a literal 0.
bool isSpecialVar(char c)
{
    return std::string_view("*#$@!?-0123456789").find(c) != std::string_view::npos;
}

// $NAME and ${NAME} as a shell-less expansion does it: unset names expand to nothing, a '$' that
// starts no name stays, malformed "${" forms are dropped.
std::string expandEnv(std::string_view text, const Getenv& getenv)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '$' at the very end has nothing to name and is copied like any other character.
        if (text[i] != '$' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        std::string_view rest = text.substr(i + 1);
        std::string name;
        // Counts the characters after the '$' that belong to the reference, so the loop can skip
        // them.
        size_t width = 0;
        if (rest[0] == '{') {
            if (rest.size() > 1 && rest[1] == '}') {
                width = 2;  // "${}": bad syntax, dropped
            } else {
                size_t close = rest.find('}');
                if (close == std::string_view::npos) {
                    // Only these two characters go: "${ABC" becomes "ABC".
                    width = 1;  // "${" without its end: drop the "${"
                } else {
                    // For "${A}x" the brace closes at 2, so the name is "A" and the width 3; the
                    // text resumes at the x.
                    name = rest.substr(1, close - 1);
                    width = close + 1;
                }
            }
        } else if (isSpecialVar(rest[0])) {
            name = rest.substr(0, 1);
            width = 1;
        } else {
            while (width < rest.size() && isNameChar(rest[width]))
                ++width;
            name = rest.substr(0, width);
        }
        // No name follows, as in "$/x": the '$' stays and the next character is handled in its own
        // turn.
        if (name.empty() && width == 0) {
            out += '$';
            continue;
        }
        if (!name.empty())
            out += getenv(name).value_or("");
        // Skips the reference only; the loop's own step moves past the '$'.
        i += width;
    }
    return out;
}

std::string listText(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ' ';
        out += items[i];
    }
    return out + "]";
}

} // namespace

std::vector<std::string> wellKnownEnginePlaces()
{
    std::string home = files::homeDir().value_or("");
    return {
        files::joinPath({home, ".opam/5.0.0/bin/liquidsoap"}),
        files::joinPath({home, ".opam/default/bin/liquidsoap"}),
        "/opt/homebrew/bin/liquidsoap",
        "/usr/local/bin/liquidsoap",
        "/usr/bin/liquidsoap",
    };
}

std::string findEngineBinary(const std::string& configured, const Getenv& getenv,
                             const std::vector<std::string>& places)
{
    // The bare default name is no path of the user's, so it goes straight to the search path.
    if (!configured.empty() && configured != "liquidsoap") {
        std::string expanded = expandEnv(configured, getenv);
        ORVEK_LOG("🔍 Checking user-configured Liquidsoap path: {}", expanded);
        if (files::exists(expanded)) {
            ORVEK_LOG("✅ Found Liquidsoap at configured path: {}", expanded);
            return expanded;
        }
        ORVEK_LOG("⚠️  Configured path not found: {}, trying auto-detect...", expanded);
    }

    // A configured value that is no existing file is tried as a command name too, so a setting may
    // be just the name of another executable.
    std::string name = configured.empty() ? std::string("liquidsoap") : configured;
    ORVEK_LOG("🔍 Looking for Liquidsoap in PATH: {}", name);
    if (auto found = lookPath(name, getenv("PATH").value_or("")); found) {
        ORVEK_LOG("✅ Found Liquidsoap in PATH: {}", *found);
        return *found;
    }

    ORVEK_LOG("⚠️  Liquidsoap not found in PATH, checking common locations...");
    // The first existing place wins, so the order of the list is the order of preference.
    for (const auto& place : places) {
        ORVEK_LOG("   Checking: {}", place);
        if (files::exists(place)) {
            ORVEK_LOG("✅ Found Liquidsoap at: {}", place);
            return place;
        }
    }
    ORVEK_LOG("❌ Liquidsoap binary not found in PATH or common locations");
    ORVEK_LOG("   Searched: PATH and {}", listText(places));
    ORVEK_LOG("   💡 Set the path manually in Settings → Advanced → Liquidsoap");
    // Empty text is the sign for "not found" that callers must check.
    return {};
}

} // namespace orvek::liquidsoap
