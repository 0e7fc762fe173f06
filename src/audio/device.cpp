/*
 * Locates ffmpeg and turns its text listings of audio inputs into Device values. Each platform's
 * list function passes its arguments to one shared helper, which finds the program, runs it under
 * a time limit and hands back its output for that platform's parser. The parsers see only text and
 * the search takes its places as arguments, so both can be run on made-up input. Nothing is kept
 * between calls, so every listing searches for ffmpeg and runs it anew.
 */
#include "audio/device.h"

#include <cstdlib>

#include "audio/platform.h"
#include "common/child_process.h"
#include "common/files.h"

namespace orvek::audio {
namespace {

constexpr std::string_view kDownloadPage = "https://ffmpeg.org/download.html";

// The result is a view into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view s)
{
    constexpr std::string_view ws = " \t\r\n\v\f";
    auto first = s.find_first_not_of(ws);
    // Blank text must end here: substr throws when its start is npos.
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// Blank lines are passed on as empty views, but a final newline adds none: "a\nb\n" gives "a" and
// "b". A '\r' stays on the line.
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn)
{
    while (!text.empty()) {
        auto nl = text.find('\n');
        fn(text.substr(0, nl));
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
}

// Only ASCII letters are lowered, so the bytes of a UTF-8 name pass through unchanged.
bool containsBuiltIn(std::string_view name)
{
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower.find("built-in") != std::string::npos;
}

Result<std::string> runListing(const std::vector<std::string>& argv)
{
    auto ffmpeg = FindFFmpeg();
    // A failed search is passed on as it is, without the listing prefix that a failed run gets
    // below.
    if (!ffmpeg)
        return std::unexpected(ffmpeg.error());
    std::vector<std::string> command{*ffmpeg};
    command.insert(command.end(), argv.begin(), argv.end());
    // The exit status says nothing useful here: ffmpeg ends listings with an error status.
    auto run = runCombinedOutput(command, kListingTimeout);
    if (!run)
        return wrap("failed to list audio devices", run.error());
    // The move is explicit because a member of a local is not moved by a plain return.
    return std::move(run->output);
}

} // namespace

Result<std::string> findFFmpegIn(const std::optional<std::string>& programDir, std::string_view pathValue,
                                 const std::vector<std::string>& fixedPaths)
{
    if (programDir) {
        auto beside = files::joinPath({*programDir, "ffmpeg"});
        if (files::exists(beside))
            return beside;
    }
    if (auto found = lookPath("ffmpeg", pathValue))
        return found;
    for (const auto& path : fixedPaths)
        if (files::exists(path))
            return path;
    return fail("ffmpeg not found in PATH or common locations — install it from {} or place {} next to the agent "
                "executable",
                kDownloadPage, "ffmpeg");
}

Result<std::string> FindFFmpeg()
{
    const char* path = std::getenv("PATH");
    // getenv gives null when PATH is unset, and a string_view must not be built from null.
    return findFFmpegIn(platform::executableDir(), path ? path : "",
                        {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"});
}

std::vector<Device> parseMacOSDeviceListing(std::string_view output)
{
    std::vector<Device> devices;
    bool inAudio = false;
    forEachLine(output, [&](std::string_view line) {
        // Everything up to and including the audio heading is skipped, and the flag is never
        // cleared. Output without that heading gives an empty list, not an error.
        if (!inAudio) {
            inAudio = line.find("AVFoundation audio devices:") != std::string_view::npos;
            return;
        }
        if (line.find("[AVFoundation") == std::string_view::npos || line.find(']') == std::string_view::npos)
            return;
        // "[AVFoundation indev @ 0x7f8] [1] USB Microphone": pieces split at every ']'.
        std::vector<std::string_view> pieces;
        std::string_view rest = line;
        // The example gives "[AVFoundation indev @ 0x7f8", " [1" and " USB Microphone", hence ID
        // "1" after trimming and dropping the bracket.
        for (;;) {
            auto close = rest.find(']');
            pieces.push_back(rest.substr(0, close));
            if (close == std::string_view::npos)
                break;
            rest.remove_prefix(close + 1);
        }
        // A prefixed message without a bracketed index gives just two pieces and is no device.
        if (pieces.size() < 3)
            return;
        std::string_view id = trimSpace(pieces[1]);
        if (id.starts_with('['))
            id.remove_prefix(1);
        Device device;
        device.ID = std::string(id);
        device.Name = std::string(trimSpace(pieces[2]));
        // The default is judged by name alone, so several devices or none may be marked.
        device.IsDefault = containsBuiltIn(device.Name);
        devices.push_back(std::move(device));
    });
    return devices;
}

Result<std::vector<Device>> parseLinuxDeviceListing(std::string_view output)
{
    // "* probe.monitor [Monitor of ProbeSink] (none)": the default marker, the source name,
    // its description in brackets (which may itself hold brackets), the media types.
    std::vector<Device> inputs, monitors;
    std::string problem;
    forEachLine(output, [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.starts_with("Cannot list sources")) {
            // Kept rather than returned at once: it counts only if no device was read from the
            // whole output.
            problem = std::string(trimSpace(line));
            return;
        }
        if (line.size() < 3 || (line[0] != '*' && line[0] != ' ') || line[1] != ' ')
            return;
        std::string_view body = line.substr(2);
        // First " [" and last ']': in the example open is 13 and close 35, so the name is the 20
        // characters between, inner brackets included.
        auto open = body.find(" [");
        auto close = body.rfind(']');
        // Without the check on close, the unsigned length below could wrap around; open at 0 would
        // mean an empty ID.
        if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2 || open == 0)
            return;
        Device device;
        device.ID = std::string(body.substr(0, open));
        device.Name = std::string(body.substr(open + 2, close - open - 2));
        device.IsDefault = line[0] == '*';
        if (device.ID.find(' ') != std::string::npos)
            return;
        (device.ID.ends_with(".monitor") ? monitors : inputs).push_back(std::move(device));
    });
    // No devices and no reported problem is a success with an empty list.
    if (inputs.empty() && monitors.empty() && !problem.empty())
        return fail("no sound server: {}", problem);
    inputs.insert(inputs.end(), std::make_move_iterator(monitors.begin()), std::make_move_iterator(monitors.end()));
    return inputs;
}

Result<std::vector<Device>> listMacOSDevices()
{
    auto output = runListing({"-f", "avfoundation", "-list_devices", "true", "-i", ""});
    if (!output)
        return std::unexpected(output.error());
    return parseMacOSDeviceListing(*output);
}

Result<std::vector<Device>> listLinuxDevices()
{
    auto output = runListing({"-hide_banner", "-sources", "pulse"});
    if (!output)
        return std::unexpected(output.error());
    // Unlike the macOS parser, this one can fail itself, even after ffmpeg ran.
    return parseLinuxDeviceListing(*output);
}

} // namespace orvek::audio
