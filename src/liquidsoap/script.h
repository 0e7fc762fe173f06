// The engine script station.liq: its values and the text made from them.
#pragma once

#include <string>
#include <string_view>

namespace orvek::liquidsoap {

// The Icecast target of the station stream, as the caller hands it in.
struct IcecastConfig {
    std::string Host;
    int Port = 0;
    std::string Username;
    std::string Password;
    std::string Mount;  // with its leading slash
};

// The values of one script.
struct LiquidsoapConfig {
    std::string StationID;
    std::string StationName;
    int HarborPort = 0;
    std::string HarborPassword;
    bool HarborRemote = false; // listen on every address, not the loopback one only
    std::string PlaylistPath;
    std::string FallbackPath;
    std::string IcecastHost;
    int IcecastPort = 0;
    std::string IcecastUsername;
    std::string IcecastPassword;
    std::string IcecastMount;
    int Bitrate = 128;  // the encoder's rate is a constant in the script text
    std::string LogPath;
    std::string GeneratedAt;
    double FadeDuration = 1.5;
    // Dead air: silence this long (whole seconds, 0 = off) below the threshold (dBFS).
    int DeadAirSeconds = 0;
    double DeadAirThresholdDB = -50.0;
    // Automation tracks are played at the gain their playlist entry carries (liq_amplify).
    bool Loudness = false;
};

// The whole script text.
std::string renderScript(const LiquidsoapConfig& config);

// What the engine's live input is now: where it listens and the password it asks.
struct LiveInput {
    int Port = 0;
    std::string Password;
    bool Remote = false; // every address, not the loopback one only
};

// The script with its live input as given: the harbor's bind address, port and password are
// rewritten (the bind address added to a script that has none, which listens everywhere), the
// rest left as it is. Every engine start runs its script through this, so that a kept or
// installed script never listens where the settings no longer allow, nor asks an old password.
std::string withLiveInput(std::string_view script, const LiveInput& input);

// Whether a script prints the reports the agent follows (older kept scripts do not).
bool scriptReports(std::string_view script);

// Whether two scripts make the same engine: equal but for the line that says when each was made.
bool sameScript(std::string_view a, std::string_view b);

// A text value as an engine string expression that evaluates to exactly the value's bytes:
// quotes, backslashes, control characters and invalid UTF-8 are escaped, and "#{" (which the
// engine would otherwise evaluate as code inside any string literal) is split across two
// literals joined with ^.
std::string stringLiteral(std::string_view value);

// A text value made safe for the rest of a comment line: control characters and line
// separators become blanks, invalid UTF-8 bytes become '?'.
std::string commentText(std::string_view value);

} // namespace orvek::liquidsoap
