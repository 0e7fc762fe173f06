#include "audio/capture_command.h"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orvek::audio {
namespace {

constexpr int kDefaultHarborPort = 8001;

class Builder {
public:
    Builder(std::string program, bool gstreamer)
    {
        m_command.Program = std::move(program);
        m_command.UsesGStreamer = gstreamer;
    }
    Builder& add(std::initializer_list<std::string_view> args)
    {
        for (auto a : args)
            m_command.Args.emplace_back(a);
        return *this;
    }
    CaptureCommand take() { return std::move(m_command); }

private:
    CaptureCommand m_command;
};

// The MP3 stream goes to standard output; the agent sends it to the harbor itself. Each frame is
// written as it is made: a pipe's output buffer holds two seconds of the stream otherwise.
void addEncoder(Builder& b)
{
    b.add({"-ar", "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", "-reservoir", "0", "-flush_packets", "1",
           "-f", "mp3", "pipe:1"});
}

// The GStreamer pipeline after its source element.
void addGStreamerTail(Builder& b)
{
    b.add({"!", "audioconvert", "!", "audioresample", "!", "audio/x-raw,rate=44100,channels=2", "!", "queue",
           "max-size-time=5000000000", "!", "lamemp3enc", "target=bitrate", "bitrate=128", "!", "fdsink", "fd=1"});
}

} // namespace

Result<HarborAddress> parseHarborURL(std::string_view url)
{
    HarborAddress harbor;
    std::string_view rest = url;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    auto slash = rest.find('/');
    std::string_view hostPort = rest.substr(0, slash);
    if (slash != std::string_view::npos && slash + 1 < rest.size())
        harbor.Mount = std::string(rest.substr(slash));
    if (auto at = hostPort.rfind('@'); at != std::string_view::npos)
        hostPort.remove_prefix(at + 1);
    auto colon = hostPort.rfind(':');
    std::string_view host = hostPort.substr(0, colon);
    int port = kDefaultHarborPort;
    if (colon != std::string_view::npos) {
        std::string_view portText = hostPort.substr(colon + 1);
        auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535)
            return fail("invalid harbor address {}: bad port", url);
    }
    if (host.empty())
        return fail("invalid harbor address {}: no host", url);
    for (char c : std::string_view(harbor.Mount))
        if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#')
            return fail("invalid harbor address {}: bad mount", url);
    harbor.Host = std::string(host);
    harbor.Port = port;
    return harbor;
}

std::string harborURLForPort(int port)
{
    return fmt::format("http://localhost:{}/live", port > 0 ? port : kDefaultHarborPort);
}

std::string loggedArguments(const CaptureCommand& command)
{
    return fmt::format("[{}]", fmt::join(command.Args, " "));
}

CaptureCommand ffmpegMacOSCommand(const std::string& ffmpeg, const Device& device)
{
    Builder b(ffmpeg, false);
    b.add({"-f", "avfoundation", "-i", ":" + device.ID});
    addEncoder(b);
    return b.take();
}

// -q: gst-launch-1.0 prints its progress to standard output, which carries the stream here.
CaptureCommand gstreamerMacOSCommand()
{
    Builder b("gst-launch-1.0", true);
    b.add({"-q", "-e", "osxaudiosrc"});
    addGStreamerTail(b);
    return b.take();
}

// PulseAudio hands a recording stream its audio in fragments of about two seconds unless asked
// for less: the first audio of a source that just came back would come that late.
CaptureCommand ffmpegLinuxCommand(const std::string& ffmpeg, const Device& device)
{
    Builder b(ffmpeg, false);
    // 50 ms of the input's 48 kHz 16-bit stereo.
    b.add({"-f", "pulse", "-fragment_size", "9600", "-i", device.ID});
    addEncoder(b);
    return b.take();
}

CaptureCommand gstreamerLinuxCommand(const Device& device)
{
    Builder b("gst-launch-1.0", true);
    b.add({"-q", "-e", "pulsesrc"});
    b.add({"device=" + device.ID, "latency-time=20000", "buffer-time=100000"});
    addGStreamerTail(b);
    return b.take();
}

} // namespace orvek::audio
