// Device listings of both backends, the search for ffmpeg, and the capture command lines.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/capture_command.h"
#include "audio/device.h"
#include "audio/harbor_source.h"
#include "support/temp_dir.h"

namespace orvek::audio {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The last two fields are fixed at 44100 and 2, the rate and channel count that the ffmpeg command
// lines below request with -ar and -ac, so a test spells out just the ID, name and default flag.
Device dev(std::string id, std::string name, bool isDefault)
{
    return Device{std::move(id), std::move(name), isDefault, 44100, 2};
}

TEST(DeviceListingTest, MacOSListingTakesTheAudioSectionOnly)
{
    // Indexes 0 and 1 occur in both sections, so the audio heading, not the index, has to decide
    // what is taken. The lines after the third microphone are noise: one lacks the prefix, one has
    // no index and one is ffmpeg's closing error.
    const std::string listing = R"([AVFoundation indev @ 0x7f8] AVFoundation video devices:
[AVFoundation indev @ 0x7f8] [0] FaceTime HD Camera
[AVFoundation indev @ 0x7f8] [1] Capture screen 0
[AVFoundation indev @ 0x7f8] AVFoundation audio devices:
[AVFoundation indev @ 0x7f8] [0] Built-in Microphone
[AVFoundation indev @ 0x7f8] [1] External USB Mic
[AVFoundation indev @ 0x7f8] [2] Mic] extra
a line without the prefix [9] Ghost
[AVFoundation indev @ 0x7f8] no index here
: Input/output error
)";
    // A name ends at its first closing bracket, so "[2] Mic] extra" gives "Mic". The listing marks
    // no default, and the first audio entry gets the flag.
    EXPECT_THAT(parseMacOSDeviceListing(listing),
                ElementsAre(dev("0", "Built-in Microphone", true), dev("1", "External USB Mic", false),
                            dev("2", "Mic", false)));
    // Without an audio heading the result is an empty list, even though an indexed camera line is
    // present.
    EXPECT_TRUE(parseMacOSDeviceListing("[AVFoundation indev @ 0x1] AVFoundation video devices:\n"
                                        "[AVFoundation indev @ 0x1] [0] Camera\n")
                    .empty());
}

TEST(DeviceListingTest, LinuxListingPutsRealInputsBeforeMonitors)
{
    // As ffmpeg prints it for a PulseAudio server with two sinks and one real input.
    const std::string listing = "Auto-detected sources for pulse:\n"
                                "  probe.monitor [Monitor of ProbeSink] (none)\n"
                                "  mic2.monitor [Monitor of Mic [USB]] (none)\n"
                                "* alsa_input.usb-mic [Ünïcode Mikrofon [Pro]] (none)\n"
                                "  alsa_input.pci [Built-in Audio Analog Stereo] (audio)\n";
    // The leading asterisk marks the default source. Names here may contain brackets, so "Monitor
    // of Mic [USB]" must survive whole, unlike in the macOS listing, where the first closing
    // bracket ends the name.
    auto devices = parseLinuxDeviceListing(listing);
    ASSERT_TRUE(devices) << devices.error().message();
    // Monitors move behind the real inputs while the order within each group stays as listed:
    // usb-mic before pci, then probe before mic2. The default flag comes from the asterisk, not
    // from the position.
    EXPECT_THAT(*devices, ElementsAre(dev("alsa_input.usb-mic", "Ünïcode Mikrofon [Pro]", true),
                                      dev("alsa_input.pci", "Built-in Audio Analog Stereo", false),
                                      dev("probe.monitor", "Monitor of ProbeSink", false),
                                      dev("mic2.monitor", "Monitor of Mic [USB]", false)));

    // A heading with no sources is a success with an empty list, which keeps "nothing plugged in"
    // distinct from the unreachable server below.
    auto none = parseLinuxDeviceListing("Auto-detected sources for pulse:\n");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto noServer = parseLinuxDeviceListing(
        "Auto-detected sources for pulse:\nCannot list sources: Generic error in an external library\n");
    ASSERT_FALSE(noServer);
    EXPECT_EQ(noServer.error().message(), "no sound server: Cannot list sources: Generic error in an external library");
}

TEST(FindFFmpegTest, ProgramFolderThenPathThenFixedPlaces)
{
    test::TempDir dir;
    // Makes a folder holding a stub named ffmpeg and returns the stub's path. The explicit chmod
    // gives it execute permission regardless of the umask.
    auto makeExe = [&](const std::string& folder) {
        ::mkdir(dir.file(folder).c_str(), 0755);
        std::string path = dir.file(folder + "/ffmpeg");
        test::writeFile(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), 0755);
        return path;
    };
    const std::string beside = makeExe("app");
    const std::string onPath = makeExe("bin");
    const std::string fixed = makeExe("opt");
    const std::string missing = dir.file("nowhere/ffmpeg");

    // All three places hold a stub, so this result proves the precedence of the program folder.
    EXPECT_EQ(findFFmpegIn(dir.file("app"), dir.file("bin"), {fixed}).value(), beside);
    // The folder "empty" is never created. The search must pass over it both as program folder and
    // as first PATH entry, then go on to the entry after the colon.
    EXPECT_EQ(findFFmpegIn(dir.file("empty"), dir.file("empty") + ":" + dir.file("bin"), {fixed}).value(), onPath);
    // With no program folder known and nothing on the path, the fixed places are tried in order,
    // and a nonexistent first one does not end the search.
    EXPECT_EQ(findFFmpegIn(std::nullopt, dir.file("empty"), {missing, fixed}).value(), fixed);

    auto none = findFFmpegIn(std::nullopt, dir.file("empty"), {missing});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "ffmpeg not found in PATH or common locations — install it from https://ffmpeg.org/download.html or "
              "place ffmpeg next to the agent executable");
}

TEST(HarborAddressTest, ParsesTheAddressTheCallerGives)
{
    struct Case {
        std::string url;
        // An empty value means the address must be refused.
        std::optional<HarborAddress> want;
    };
    // The accepted rows show the defaults: no port gives 8001, no path gives /live, and the scheme
    // may be left out. The refused rows are port 0, a port above 65535, an empty host and a space
    // in the path.
    const Case cases[] = {
        {"http://localhost:8001/live", HarborAddress{"localhost", 8001, "/live"}},
        {"http://localhost:9123/live", HarborAddress{"localhost", 9123, "/live"}},
        {"http://127.0.0.1/studio", HarborAddress{"127.0.0.1", 8001, "/studio"}},
        {"localhost:9000", HarborAddress{"localhost", 9000, "/live"}},
        {"http://localhost:0/live", std::nullopt},
        {"http://localhost:99999/live", std::nullopt},
        {"http://:8001/live", std::nullopt},
        {"http://localhost:8001/li ve", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parseHarborURL(c.url);
        if (c.want) {
            ASSERT_TRUE(got) << c.url << ": " << got.error().message();
            EXPECT_EQ(*got, *c.want) << c.url;
        } else {
            EXPECT_FALSE(got) << c.url;
        }
    }
    // Zero stands for "no port set" here and yields 8001, whereas parseHarborURL refuses an
    // explicit port 0.
    EXPECT_EQ(harborURLForPort(0), "http://localhost:8001/live");
    EXPECT_EQ(harborURLForPort(8123), "http://localhost:8123/live");
}

// The programs encode to their standard output; no address and no password in their arguments.
TEST(CaptureCommandTest, ExactArgumentsEncodingToStandardOutput)
{
    const Device usb = dev("3", "USB Mic", false);
    const Device pulse = dev("alsa_input.usb-mic", "USB Mic", false);
    // These follow the input in the expected line because ffmpeg applies options to the next file
    // named, here pipe:1, its standard output.
    const std::vector<std::string> encoder{"-ar",  "44100",      "-ac", "2",
                                           "-c:a", "libmp3lame", "-b:a", "128k",
                                           "-reservoir", "0",    "-flush_packets", "1",
                                           "-f",   "mp3",        "pipe:1"};
    auto withEncoder = [&](std::vector<std::string> input) {
        input.insert(input.end(), encoder.begin(), encoder.end());
        return input;
    };
    // The head ends with the source element and its properties, so the tail opens with the "!"
    // that links it to the next element. The queue limit is in nanoseconds: 5000000000 is 5
    // seconds.
    auto gstTail = [](std::vector<std::string> head) {
        std::vector<std::string> tail{"!", "audioconvert", "!", "audioresample", "!",
                                      "audio/x-raw,rate=44100,channels=2", "!", "queue", "max-size-time=5000000000",
                                      "!", "lamemp3enc", "target=bitrate", "bitrate=128", "!", "fdsink", "fd=1"};
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        std::string name;
        CaptureCommand got;
        std::string program;
        std::vector<std::string> args;
    };
    // In ":3" the part before the colon, avfoundation's video device, is left empty so that audio
    // alone is captured. The pulsesrc times are in microseconds: 20000 is 20 ms and 100000 is 100
    // ms.
    const Case cases[] = {
        {"ffmpeg macOS", ffmpegMacOSCommand("/opt/ffmpeg", usb), "/opt/ffmpeg",
         withEncoder({"-f", "avfoundation", "-i", ":3"})},
        {"ffmpeg Linux", ffmpegLinuxCommand("/usr/bin/ffmpeg", pulse), "/usr/bin/ffmpeg",
         withEncoder({"-f", "pulse", "-fragment_size", "9600", "-i", "alsa_input.usb-mic"})},
        {"gst macOS", gstreamerMacOSCommand(), "gst-launch-1.0", gstTail({"-q", "-e", "osxaudiosrc"})},
        {"gst Linux", gstreamerLinuxCommand(pulse), "gst-launch-1.0",
         gstTail({"-q", "-e", "pulsesrc", "device=alsa_input.usb-mic", "latency-time=20000", "buffer-time=100000"})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.Program, c.program) << c.name;
        // Whole vectors are compared, so a reordered argument fails as well as a changed one.
        EXPECT_EQ(c.got.Args, c.args) << c.name;
    }
    // The logged form joins the arguments with spaces inside brackets and leaves out the program.
    EXPECT_EQ(loggedArguments(ffmpegLinuxCommand("ffmpeg", pulse)),
              "[-f pulse -fragment_size 9600 -i alsa_input.usb-mic -ar 44100 -ac 2 -c:a libmp3lame -b:a 128k -reservoir 0 -flush_packets 1 -f mp3 pipe:1]");
}

TEST(CaptureCommandTest, PlatformChoiceNamesTheChosenDevice)
{
    const Device chosen = dev("alsa_input.usb-mic", "USB Mic", false);
    // The flag picks the program: true gives GStreamer, where the ID is part of a device=
    // property, and false gives ffmpeg, where the ID is an argument of its own.
    auto gst = captureCommand(chosen, true);
    ASSERT_TRUE(gst);
    EXPECT_TRUE(gst->UsesGStreamer);
    EXPECT_THAT(gst->Args, ::testing::Contains("device=alsa_input.usb-mic"));
    auto ff = captureCommand(chosen, false);
    ASSERT_TRUE(ff) << ff.error().message();
    EXPECT_FALSE(ff->UsesGStreamer);
    EXPECT_THAT(ff->Args, ::testing::Contains("alsa_input.usb-mic"));
}

// The source request's credentials.
TEST(HarborSourceTest, BasicAuthorization)
{
    EXPECT_EQ(basicAuthorization("source", "hackme"), "Basic c291cmNlOmhhY2ttZQ==");
    // Slash, at sign, percent sequence and space must reach the encoder unchanged; "%41" is not
    // decoded to "A". The three pairs also cover padding: 13 bytes end in "==", while 21 and 3
    // bytes need none.
    EXPECT_EQ(basicAuthorization("source", "live/p@ss%41 x"), "Basic c291cmNlOmxpdmUvcEBzcyU0MSB4");
    EXPECT_EQ(basicAuthorization("a", "b"), "Basic YTpi");
}

} // namespace
} // namespace orvek::audio
