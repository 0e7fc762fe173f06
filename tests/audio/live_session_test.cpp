// The live session without a window: its start (the saved or first device, metered before it is
// captured), what it says of the capture, a device switch, a lost input, failures, and its end,
// with the turn-taking of starts and stops across sessions held at its steps by stand-in captures.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/live_session.h"
#include "common/files.h"
#include "common/logger.h"
#include "config/config.h"
#include "support/live_fakes.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace orvek::audio {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;
using Light = LiveView::Light;

const std::vector<Device> kDevices = {
    {"mic.a", "Mic A"},
    {"mic.b", "Mic B", true},
    {"line.c", "Line C"},
};

config::Config station()
{
    config::Config c = config::DefaultConfig();
    c.Profiles = {{"Main", "https://main.example", "st-main", "key-main", "secret-main", "live-main"}};
    c.ActiveProfile = "Main";
    c.LiquidsoapPort = 9123;
    return c;
}

// What a window draws of a view: the parts a table compares.
struct Shown {
    Light light;
    std::string headline, status;
    bool canRetry;

    bool operator==(const Shown&) const = default;
};

Shown shown(const LiveView& v)
{
    return {v.light, v.headline, v.status, v.canRetry};
}

void PrintTo(const Shown& s, std::ostream* os)
{
    *os << static_cast<int>(s.light) << " " << s.headline << " | " << s.status << (s.canRetry ? " | retry" : "");
}

class LiveSessionTest : public ::testing::Test {
protected:
    test::TempDir home;
    test::FakeDevices devices{kDevices};
    test::FakeCaptures captures;
    test::FakeMeters meters;
    test::HeldCaptures held;
    std::shared_ptr<config::SharedConfig> cfg = std::make_shared<config::SharedConfig>(station());
    config::AudioSettings settings{.RecordingFolder = home.path() + "/shows"};
    std::atomic<Clock::rep> clock{0};
    log::Capture logs;

    // The last view the session's change callback saw, as a window would draw it.
    std::mutex changedMu;
    std::optional<LiveView> lastChanged;
    std::atomic<LiveSession*> current{nullptr};

    LiveSession::Deps deps()
    {
        LiveSession::Deps d;
        d.listDevices = devices.lister();
        d.newCapture = held.factory(captures.factory());
        d.newMeter = [make = meters.factory()](const Device& device) { return std::shared_ptr<LevelMeter>(make(device)); };
        d.loadSettings = [this] { return settings; };
        d.wallClock = [] { return std::chrono::system_clock::now(); };
        d.now = [this] { return Clock::time_point(Clock::duration(clock.load())); };
        d.startDelay = 0ms;
        d.switchPause = 0ms;
        d.changed = [this] {
            if (LiveSession* s = current.load()) {
                LiveView v = s->view();
                v.meter.reset(); // a window's meter view alone keeps it
                std::lock_guard lock(changedMu);
                lastChanged = std::move(v);
            }
        };
        return d;
    }
    std::unique_ptr<LiveSession> make(LiveSession::Deps d)
    {
        {
            std::lock_guard lock(changedMu);
            lastChanged.reset();
        }
        auto s = std::make_unique<LiveSession>(cfg, std::move(d));
        current = s.get();
        return s;
    }
    // A started session, once its first capture runs.
    std::unique_ptr<LiveSession> started()
    {
        auto s = make(deps());
        s->start();
        EXPECT_TRUE(test::eventually([&] { return captures.capturing() == 1; }));
        return s;
    }
    // Destroys s, which joins its threads: everything it started has finished.
    void finish(std::unique_ptr<LiveSession>& s)
    {
        held.release();
        current = nullptr;
        s.reset();
    }
    std::optional<LiveView> changedView()
    {
        std::lock_guard lock(changedMu);
        return lastChanged;
    }
    bool switchDone(const LiveSession& s)
    {
        return test::eventually([&] { return s.view().canChangeDevice; });
    }
    void advance(std::chrono::seconds by) { clock += std::chrono::duration_cast<Clock::duration>(by).count(); }

    void TearDown() override { EXPECT_EQ(meters.alive(), 0) << "a level meter outlived its session"; }
};

TEST_F(LiveSessionTest, StartsTheSavedOrFirstDeviceMeteredBeforeItIsCaptured)
{
    struct Case {
        std::string saved;
        const char* captured;
        const char* name;
        const char* log;
    };
    const Case cases[] = {
        {"", "mic.a", "Mic A", "[Live] No saved device, using first available device"},
        {"Line C", "line.c", "Line C", "[Live] ✓ Found saved device at index 2: Line C (ID=line.c)"},
        {"Nowhere", "mic.a", "Mic A", "[Live] ⚠ Saved device 'Nowhere' not found, using first device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        settings.DefaultDeviceName = c.saved;
        std::vector<std::string> meteredAtStart;
        auto d = deps();
        d.newCapture = [&, inner = d.newCapture](const Device& dev, const std::string& u, const std::string& p,
                                                 const LiveShow& show) {
            meteredAtStart = meters.opened();
            return inner(dev, u, p, show);
        };
        auto s = make(d);
        EXPECT_EQ(shown(s->view()), (Shown{Light::Waiting, "STARTING…", "", false}));
        EXPECT_EQ(s->view().device, std::nullopt);
        s->start();
        ASSERT_TRUE(test::eventually([&] { return captures.capturing() == 1; }));

        const auto made = captures.made().back();
        EXPECT_EQ(made.device.ID, c.captured);
        EXPECT_EQ(made.url, "http://localhost:9123/live");
        EXPECT_EQ(made.pass, "live-main"); // the live input's own password, not the API secret
        EXPECT_EQ(meteredAtStart.back(), c.captured);
        EXPECT_TRUE(logs.contains(c.log)) << logs.text();
        EXPECT_TRUE(logs.contains("  [1] ID=mic.b, Name=Mic B, Default=true"));
        EXPECT_TRUE(logs.contains(std::string("[Live] Started broadcasting from: ") + c.name));

        const LiveView v = s->view();
        EXPECT_EQ(shown(v), (Shown{Light::OnAir, "YOU ARE LIVE", std::string("On air from ") + c.name, false}));
        EXPECT_EQ(v.device, c.name);
        EXPECT_NE(v.meter, nullptr);
        EXPECT_EQ(v.duration, 0s);
        EXPECT_EQ(v.show, "⏺ Recording 00:00:00 · 0.0 MB");
        ASSERT_TRUE(changedView());
        EXPECT_EQ(changedView()->device, c.name) << "a window is told of the chosen device";
        advance(3725s);
        EXPECT_EQ(s->view().duration, 3725s);
        finish(s);
    }
}

// One state at a time, and what the engine has, never more: a lost input waits for it, and a
// refused or ended stream is never shown as live.
TEST_F(LiveSessionTest, SaysWhatTheCaptureReports)
{
    auto s = started();
    struct Step {
        LiveStatus status;
        Shown shown;
    };
    const Step steps[] = {
        {{LiveState::Starting, ""}, {Light::Waiting, "STARTING…", "⏳ Starting live session... (about 3 seconds)", false}},
        {{LiveState::Live, ""}, {Light::OnAir, "YOU ARE LIVE", "On air from Mic A", false}},
        {{LiveState::InputLost, "Mic A"}, {Light::Waiting, "INPUT LOST", "Input lost: Mic A — waiting for it", false}},
        {{LiveState::Reconnecting, "the input is back"},
         {Light::Waiting, "RECONNECTING…", "⚠️ the input is back — trying again", false}},
        {{LiveState::Live, ""}, {Light::OnAir, "YOU ARE LIVE", "On air from Mic A", false}},
        {{LiveState::Ended, "the engine's live input refused the password"},
         {Light::Off, "NOT LIVE", "❌ Live session ended: the engine's live input refused the password", true}},
    };
    for (const auto& step : steps) {
        captures.setStatus(0, step.status);
        EXPECT_EQ(shown(s->view()), step.shown);
    }
    // The input lost is still the show: its recording and duration go on.
    captures.setStatus(0, {LiveState::InputLost, "Mic A"});
    advance(5s);
    EXPECT_EQ(s->view().duration, 5s);
    EXPECT_TRUE(s->view().show.has_value());
    finish(s);
}

TEST_F(LiveSessionTest, FailuresSayWhyAndAStartThatFailedCanBeTriedAgain)
{
    struct Case {
        Result<std::vector<Device>> listing;
        std::optional<std::string> startFails;
        Shown shown;
        const char* log;
    };
    const Case cases[] = {
        {fail("ffmpeg not found"), std::nullopt, {Light::Waiting, "STARTING…", "❌ Failed to list devices: ffmpeg not found", false},
         "[Live] Failed to list audio devices: ffmpeg not found"},
        {std::vector<Device>{}, std::nullopt, {Light::Waiting, "STARTING…", "❌ No audio devices found", false},
         "[Live] No audio devices found"},
        {kDevices, "device busy", {Light::Off, "NOT LIVE", "❌ Failed to start: device busy", true},
         "[Live] Failed to start capture: device busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        devices.next = c.listing;
        captures.failStarts(c.startFails);
        auto s = make(deps());
        s->start();
        ASSERT_TRUE(test::eventually([&] { return logs.contains(c.log); }));
        ASSERT_TRUE(test::eventually([&] { return changedView() && shown(*changedView()) == c.shown; }));
        EXPECT_EQ(shown(s->view()), c.shown);
        EXPECT_EQ(captures.capturing(), 0u);
        if (c.startFails) {
            captures.failStarts(std::nullopt);
            s->retry();
            ASSERT_TRUE(switchDone(*s));
            EXPECT_EQ(captures.capturing(), 1u);
            EXPECT_EQ(captures.made().back().device.ID, "mic.a") << "the same device again";
            EXPECT_EQ(shown(s->view()), (Shown{Light::OnAir, "YOU ARE LIVE", "On air from Mic A", false}));
        }
        finish(s);
        logs.clear();
    }
}

// The old capture stops before the new one starts (both would want the harbor); meanwhile the
// session says so and takes no second switch. The show goes on: one recording, one title.
TEST_F(LiveSessionTest, ASwitchStopsTheOldCaptureFirstAndKeepsTheShow)
{
    auto s = started();
    s->setTitle("Morning Show");
    advance(61s);
    held.hold();
    s->switchTo(1);
    LiveView v = s->view();
    EXPECT_EQ(shown(v), (Shown{Light::Waiting, "STOPPING…", "⏳ Switching to Mic B…", false}));
    EXPECT_FALSE(v.canChangeDevice);
    EXPECT_EQ(v.device, "Mic B");
    EXPECT_THAT(meters.opened(), ElementsAre("mic.a", "mic.b"));
    ASSERT_TRUE(test::eventually([&] { return held.stopHeld(); }));
    // The capture being stopped is not shown, whatever it says.
    captures.setStatus(0, {LiveState::Ended, "stopped"});
    EXPECT_EQ(shown(s->view()).headline, "STOPPING…");
    EXPECT_EQ(captures.made().size(), 1u) << "a capture started while the old one was stopping";

    held.release();
    ASSERT_TRUE(switchDone(*s));
    EXPECT_THAT(held.events(), ElementsAre("start mic.a", "stop mic.a", "stopped mic.a", "start mic.b"));
    const auto made = captures.made();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1].show.recording, made[0].show.recording);
    EXPECT_EQ(made[1].show.title, made[0].show.title);
    EXPECT_EQ(made[1].show.title->get().first, "Morning Show");
    v = s->view();
    EXPECT_EQ(shown(v), (Shown{Light::OnAir, "YOU ARE LIVE", "On air from Mic B", false}));
    EXPECT_EQ(v.duration, 0s) << "the duration is the new capture's";
    EXPECT_EQ(s->currentDevice(), 1);
    EXPECT_TRUE(logs.contains("[Live] Switched to device: Mic B"));
    EXPECT_TRUE(test::eventually([&] { return changedView() && shown(*changedView()) == shown(v); }))
        << "a window is told the switch is done";

    // A refreshed listing is what the next switch picks from; a failed one keeps the last.
    devices.next = std::vector<Device>{{"usb.d", "USB D"}};
    std::atomic<int> listings{0};
    s->refreshDevices([&](const Result<std::vector<Device>>&) { ++listings; });
    ASSERT_TRUE(test::eventually([&] { return listings == 1; }));
    devices.next = fail("sound server gone");
    s->refreshDevices([&](const Result<std::vector<Device>>& r) { listings += r ? 1 : 10; });
    ASSERT_TRUE(test::eventually([&] { return listings == 11; }));
    ASSERT_EQ(s->devices().size(), 1u);
    captures.failStarts("no such device");
    s->switchTo(0);
    ASSERT_TRUE(switchDone(*s));
    EXPECT_EQ(captures.made().back().device.ID, "usb.d");
    EXPECT_EQ(shown(s->view()), (Shown{Light::Off, "NOT LIVE", "❌ Failed: no such device", true}));
    EXPECT_TRUE(logs.contains("[Live] Failed to switch device: no such device"));
    finish(s);
}

// The end stops the capture and then names the recording; one by the presenter is logged.
TEST_F(LiveSessionTest, TheEndStopsTheCaptureAndNamesTheRecording)
{
    for (const bool byUser : {true, false}) {
        SCOPED_TRACE(byUser);
        logs.clear();
        auto s = started();
        const auto recording = captures.made().back().show.recording;
        ASSERT_NE(recording, nullptr);
        const std::string part = recording->progress().Path;
        EXPECT_TRUE(part.starts_with(home.path() + "/shows/Station st-main/") && part.ends_with(".mp3.part")) << part;
        recording->write(std::string(1000, 'x'));
        s->end(byUser);
        EXPECT_EQ(s->view().meter, nullptr) << "the meter goes with the session";
        s->end(byUser); // once
        finish(s);
        EXPECT_EQ(captures.capturing(), 0u);
        EXPECT_TRUE(recording->progress().Finished);
        EXPECT_FALSE(files::exists(part));
        EXPECT_TRUE(files::exists(part.substr(0, part.size() - 5)));
        EXPECT_EQ(logs.contains("[Live] Stopping live broadcast..."), true);
        EXPECT_EQ(logs.contains("[Live] Live broadcasting stopped by user"), byUser);
    }
}

// A session started while the last one's capture still stops waits for that stop.
TEST_F(LiveSessionTest, ASessionStartsOnlyOnceTheLastOnesCaptureHasStopped)
{
    auto first = started();
    held.hold();
    first->end(true);
    ASSERT_TRUE(test::eventually([&] { return held.stopHeld(); }));
    auto second = make(deps());
    second->start();
    // Its device is chosen (and metered) before it waits for its turn.
    ASSERT_TRUE(test::eventually([&] { return meters.opened().size() == 2u; }));
    EXPECT_EQ(captures.made().size(), 1u) << "a capture started while the old one was stopping";
    held.release();
    ASSERT_TRUE(test::eventually([&] { return captures.capturing() == 1u && captures.made().size() == 2u; }));
    EXPECT_THAT(held.events(), ElementsAre("start mic.a", "stop mic.a", "stopped mic.a", "start mic.a"));
    finish(second);
    first.reset();
}

// An end that comes before the capture is the session's keeps none: before the start has run,
// nothing is captured; while the capture starts, it is stopped once started.
TEST_F(LiveSessionTest, AnEndBeforeTheCaptureIsKeptLeavesNoneRunning)
{
    {
        SCOPED_TRACE("before the start runs");
        std::deque<std::function<void(std::stop_token)>> queued;
        auto d = deps();
        d.spawn = [&](std::function<void(std::stop_token)> work) { queued.push_back(std::move(work)); };
        auto s = make(d);
        s->start();
        s->end(false);
        for (auto& work : queued)
            std::jthread(std::move(work)).join(); // one at a time, in the order asked for
        EXPECT_TRUE(captures.made().empty());
        EXPECT_TRUE(meters.opened().empty());
        EXPECT_FALSE(files::exists(home.path() + "/shows"));
        finish(s);
    }
    {
        SCOPED_TRACE("while the capture starts");
        held.holdStarts();
        auto s = make(deps());
        s->start();
        ASSERT_TRUE(test::eventually([&] { return held.startHeld(); }));
        captures.made().at(0).show.recording->write(std::string(1000, 'x'));
        s->end(true);
        held.release();
        finish(s);
        ASSERT_EQ(captures.made().size(), 1u);
        EXPECT_TRUE(captures.made()[0].stopped);
        EXPECT_EQ(captures.capturing(), 0u);
        EXPECT_FALSE(logs.contains("[Live] Started broadcasting from"));
        EXPECT_TRUE(captures.made()[0].show.recording->progress().Finished);
    }
}

} // namespace
} // namespace orvek::audio
