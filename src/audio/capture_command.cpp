#include "audio/capture_command.h"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orvek::audio {
namespace {

constexpr int kDefaultHarborPort = 8001;

// One argument that carries the password: the real form and the logged form.
struct SecretArg {
    std::string real;
    std::string logged;
};

// Builds Args and LoggedArgs side by side, so the mask sits exactly where the password does
// (a substring search could not mask a short password, or would mask unrelated text).
class Builder {
public:
    Builder(std::string program, bool gstreamer)
    {
        m_command.Program = std::move(program);
        m_command.UsesGStreamer = gstreamer;
    }
    Builder& add(std::initializer_list<std::string_view> args)
    {
        for (auto a : args) {
            m_command.Args.emplace_back(a);
            m_command.LoggedArgs.emplace_back(a);
        }
        return *this;
    }
    Builder& add(const SecretArg& arg)
    {
        m_command.Args.push_back(arg.real);
        m_command.LoggedArgs.push_back(arg.logged);
        return *this;
    }
    CaptureCommand take() { return std::move(m_command); }

private:
    CaptureCommand m_command;
};

SecretArg icecastTarget(const HarborAddress& harbor, std::string_view password)
{
    auto target = [&](std::string_view pass) {
        return fmt::format("icecast://source:{}@{}:{}{}", pass, harbor.Host, harbor.Port, harbor.Mount);
    };
    return {target(escapeUserInfo(password)), target(kPasswordMask)};
}

void addEncoder(Builder& b, const HarborAddress& harbor, std::string_view password)
{
    b.add({"-ar", "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", "-reservoir", "0", "-f", "mp3"});
    b.add(icecastTarget(harbor, password));
}

// The GStreamer pipeline after its source element.
void addGStreamerTail(Builder& b, const HarborAddress& harbor, std::string_view password)
{
    // shout2send's default address in the engine's own form.
    const std::string ip = harbor.Host == "localhost" ? "127.0.0.1" : harbor.Host;
    b.add({"!", "audioconvert", "!", "audioresample", "!", "audio/x-raw,rate=44100,channels=2", "!", "queue",
           "max-size-time=5000000000", "!", "lamemp3enc", "target=bitrate", "bitrate=128", "!", "shout2send"});
    b.add({fmt::format("ip={}", ip), fmt::format("port={}", harbor.Port), fmt::format("mount={}", harbor.Mount)});
    b.add(SecretArg{fmt::format("password={}", password), fmt::format("password={}", kPasswordMask)});
}

} // namespace

std::string escapeUserInfo(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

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
    return fmt::format("[{}]", fmt::join(command.LoggedArgs, " "));
}

CaptureCommand ffmpegMacOSCommand(const std::string& ffmpeg, const Device& device, const HarborAddress& harbor,
                                  std::string_view password)
{
    Builder b(ffmpeg, false);
    b.add({"-f", "avfoundation", "-i", ":" + device.ID});
    addEncoder(b, harbor, password);
    return b.take();
}

CaptureCommand gstreamerMacOSCommand(const HarborAddress& harbor, std::string_view password)
{
    Builder b("gst-launch-1.0", true);
    b.add({"-e", "osxaudiosrc"});
    addGStreamerTail(b, harbor, password);
    return b.take();
}

CaptureCommand ffmpegLinuxCommand(const std::string& ffmpeg, const Device& device, const HarborAddress& harbor,
                                  std::string_view password)
{
    Builder b(ffmpeg, false);
    b.add({"-f", "pulse", "-i", device.ID});
    addEncoder(b, harbor, password);
    return b.take();
}

CaptureCommand gstreamerLinuxCommand(const Device& device, const HarborAddress& harbor, std::string_view password)
{
    Builder b("gst-launch-1.0", true);
    b.add({"-e", "pulsesrc"});
    b.add({"device=" + device.ID});
    addGStreamerTail(b, harbor, password);
    return b.take();
}

} // namespace orvek::audio
