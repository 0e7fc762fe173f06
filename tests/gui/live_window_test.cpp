// The live window with stand-in devices and captures: one window and one capture at a time,
// the saved-or-first device, closing, switching devices, the running duration, one state on the
// window, and stops and meters that never hold the UI thread.
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <QComboBox>
#include <QEventLoop>
#include <QTimer>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/logger.h"
#include "desktop_fakes.h"
#include "gui/agent_runner.h"
#include "gui/background.h"
#include "gui/level_meter_view.h"
#include "gui/live_window.h"
#include "gui/mainwindow.h"
#include "qt_app.h"
#include "settings_fixture.h"

namespace orvek::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// Positions matter here: switchTo() and the switch window's list go by index 0, 1 and 2. Mic B
// alone carries the default mark, so a test can tell the first device from the default one.
const std::vector<audio::Device> kDevices = {
    {"mic.a", "Mic A"},
    {"mic.b", "Mic B", true},
    {"line.c", "Line C"},
};

// A meter whose reading thread is stuck in a read its source does not answer (as a suspended
// source leaves it) until released, or for 5 s; letting it go waits for that read, as a real
// meter's end does.
class StalledMeter : public audio::LevelMeter {
public:
    // Held through a shared_ptr by the test, the meter and the meter's thread, so that the test
    // can still ask isAlive() after the meter is gone. mu guards all three flags.
    struct Source {
        std::mutex mu;
        std::condition_variable changed;
        bool released = false;
        bool reading = false;
        bool alive = false;

        // The flag stays set, so a release that comes before the thread starts waiting is not
        // lost: the wait checks the flag first.
        void release()
        {
            std::lock_guard lock(mu);
            released = true;
            changed.notify_all();
        }
        bool isReading()
        {
            std::lock_guard lock(mu);
            return reading;
        }
        // Turns false only at the end of the meter's destructor, after its thread has been joined.
        bool isAlive()
        {
            std::lock_guard lock(mu);
            return alive;
        }
    };
    // Both flags are set before the constructor returns, so a test that sees the meter in place
    // also sees it reading. The new thread cannot pass its own lock until this one is let go.
    explicit StalledMeter(std::shared_ptr<Source> s) : m_s(std::move(s))
    {
        std::lock_guard lock(m_s->mu);
        m_s->alive = m_s->reading = true;
        // The thread holds its own copy of the pointer and does not touch the meter object.
        m_thread = std::thread([s = m_s] {
            std::unique_lock lock(s->mu);
            // The wait gives up the mutex, so isReading() and release() can get in meanwhile. The
            // 5 s limit keeps a failed test from hanging in the destructor's join.
            s->changed.wait_for(lock, 5s, [&] { return s->released; });
            s->reading = false;
        });
    }
    ~StalledMeter() override
    {
        // The join has to come before the lock: the thread needs mu to leave its wait, so joining
        // with mu held would deadlock.
        m_thread.join();
        std::lock_guard lock(m_s->mu);
        m_s->alive = false;
    }
    Reading latest() const override { return {}; }

private:
    std::shared_ptr<Source> m_s;
    std::thread m_thread;
};

// How long an event posted to the UI thread before step waited to run, step included.
template <class Step>
std::chrono::milliseconds uiWaitAround(Step&& step)
{
    // Taken before the event is queued, so the result includes the step. A step that blocks the UI
    // thread for 400 ms keeps the queued call from running and gives at least 400 ms.
    const auto posted = Clock::now();
    std::optional<Clock::time_point> ran;
    QTimer::singleShot(0, [&] { ran = Clock::now(); });
    step();
    EXPECT_TRUE(eventuallyUi([&] { return ran.has_value(); }));
    // If the event did not run, the expectation above has already failed; the time so far is
    // returned instead of reading an empty optional.
    return std::chrono::duration_cast<std::chrono::milliseconds>(ran.value_or(Clock::now()) - posted);
}

// 3725 s is 1 x 3600 + 2 x 60 + 5, hence 01:02:05. Past 99 hours the field grows to three digits
// instead of starting again.
TEST(LiveDuration, HoursAreNotWrapped)
{
    EXPECT_EQ(gui::formatDuration(0s), "Duration: 00:00:00");
    EXPECT_EQ(gui::formatDuration(3725s), "Duration: 01:02:05");
    EXPECT_EQ(gui::formatDuration(100h + 59min + 59s), "Duration: 100:59:59");
}

class LiveWindowTest : public ::testing::Test {
public:
    TempDir home;
    // Declared after home because it takes its path from it; on the way out the variable is put
    // back before the folder object goes.
    ScopedEnv homeEnv{"HOME", home.path()};
    std::shared_ptr<config::SharedConfig> cfg = std::make_shared<config::SharedConfig>(threeProfiles());
    FakeDevices devices;
    FakeCaptures captures;
    FakeMeters meters;
    // Handed out as the saved device's name; empty stands for no saved device.
    std::string savedName;
    config::AudioSettings audioSettings{.RecordingFolder = home.path() + "/shows"};
    // The time as a bare tick count, moved only by advance(). It is atomic so that any thread may
    // read it, and shared so that the closure in deps() does not depend on the fixture's lifetime.
    std::shared_ptr<std::atomic<Clock::rep>> clock = std::make_shared<std::atomic<Clock::rep>>(0);
    log::Capture logs;

    // Builds the window's dependencies with pauses of milliseconds. A test that needs time between
    // opening and starting passes a longer startDelay.
    gui::LiveDeps deps(std::chrono::milliseconds startDelay = 10ms)
    {
        gui::LiveDeps d;
        d.listDevices = devices.lister();
        d.newCapture = captures.factory();
        d.newMeter = meters.factory();
        // Runs at each load and works on a copy, so the saved name is added without changing
        // audioSettings.
        d.loadSettings = [this] {
            config::AudioSettings s = audioSettings;
            s.DefaultDeviceName = savedName;
            return s;
        };
        d.startDelay = startDelay;
        d.tick = 10ms;
        d.switchPause = 1ms;
        d.now = [c = clock] { return Clock::time_point(Clock::duration(c->load())); };
        return d;
    }
    // The label follows only when the window next redraws, so callers wait for the new text with
    // eventuallyUi().
    void advance(std::chrono::seconds s) { *clock += std::chrono::duration_cast<Clock::duration>(s).count(); }

    // Only visible windows count: a closed one can stay among the top-level widgets until it is
    // destroyed.
    std::vector<gui::LiveWindow*> liveWindows()
    {
        std::vector<gui::LiveWindow*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* live = dynamic_cast<gui::LiveWindow*>(w); live && live->isVisible())
                out.push_back(live);
        return out;
    }

    // Waits for exactly one running capture, so an earlier capture must have ended before this is
    // called again; otherwise the old one would satisfy the wait. A failed wait is recorded, and
    // the window is returned all the same.
    gui::LiveWindow* openLive()
    {
        devices.next = kDevices;
        gui::LiveWindow* w = gui::ShowLiveWindow(cfg, deps());
        EXPECT_TRUE(eventuallyUi([&] { return captures.capturing() == 1; }));
        return w;
    }

    QString text(QWidget* w, const char* name) { return child<QLabel>(w, name)->text(); }

    // Switches the open window to device index, as the switch window does.
    void switchTo(gui::LiveWindow* w, int index)
    {
        // Opens the switch window that the lines below operate. click() runs its handler before it
        // returns, so the switch has been asked for by the end of this helper, though its work
        // goes on in the background.
        w->onChangeDevice();
        // A fatal failure here leaves only this helper, not the test that called it.
        ASSERT_NE(w->switchWindow(), nullptr);
        child<QComboBox>(w->switchWindow(), "deviceSelect")->setCurrentIndex(index);
        child<QPushButton>(w->switchWindow(), "switchBtn")->click();
    }

    // The order matters: closing starts the last stops, joining waits for them, and settling runs
    // what they queued for the UI thread. Only then do the counts say whether something was left
    // behind.
    void TearDown() override
    {
        closeAllWindows();
        gui::joinBackground(); // as the application's quit does
        settle();
        EXPECT_EQ(captures.capturing(), 0u) << "a capture outlived its window";
        EXPECT_EQ(meters.alive(), 0) << "a level meter outlived its window";
    }
};

TEST_F(LiveWindowTest, CapturesTheSavedOrFirstDeviceToTheConfiguredHarbor)
{
    // The port reappears in the expected URL, which shows that the address is built from the
    // configuration.
    cfg->modify([](config::Config& c) { c.LiquidsoapPort = 9123; });
    struct Case {
        std::string saved;
        const char* captured;
        const char* log;
    };
    // A saved name must equal the device's name. "Line C" matches at index 2, while "Mic B
    // (Default)" is how the switch window lists mic.b and matches nothing. The fallback is then
    // the first device, mic.a, not the one marked default.
    const Case cases[] = {
        {"", "mic.a", "[Live] No saved device, using first available device"},
        {"Line C", "line.c", "[Live] ✓ Found saved device at index 2: Line C (ID=line.c)"},
        {"Mic B (Default)", "mic.a", "[Live] ⚠ Saved device 'Mic B (Default)' not found, using first device"},
        {"Nowhere", "mic.a", "[Live] ⚠ Saved device 'Nowhere' not found, using first device"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        savedName = c.saved;
        logs.clear();
        gui::LiveWindow* w = openLive();
        // The record of captures grows over the whole test, so each case must add exactly one.
        ASSERT_EQ(captures.made().size(), ++n);
        const auto made = captures.made().back();
        EXPECT_EQ(made.device.ID, c.captured);
        EXPECT_EQ(made.url, "http://localhost:9123/live");
        EXPECT_EQ(made.pass, "live-main"); // the live input's own password, not the API secret
        EXPECT_TRUE(logs.contains(c.log)) << logs.text();
        EXPECT_TRUE(logs.contains("[Live] Found 3 audio devices:"));
        EXPECT_TRUE(logs.contains("  [1] ID=mic.b, Name=Mic B, Default=true"));
        // A capture can be running before the window has redrawn, so the text is waited for.
        ASSERT_TRUE(eventuallyUi([&] { return text(w, "statusLabel") == QString::fromStdString("On air from " + made.device.Name); }));
        EXPECT_EQ(text(w, "deviceLabel"), QString::fromStdString(made.device.Name));
        w->close();
        // The next openLive() waits for one running capture and would accept this one if it were
        // still stopping.
        EXPECT_TRUE(eventuallyUi([&] { return captures.capturing() == 0u; }));
    }
}

// The input level: the chosen device is metered before its capture starts, the meter follows a
// switch and keeps running while live, a device without a level shows "no level" quietly, and
// the meter goes with the window.
TEST_F(LiveWindowTest, MetersTheInputBeforeAndWhileLive)
{
    // Peak and RMS differ, and so do the two devices, so a reading shown below can come from one
    // source only.
    meters.setLevel("mic.a", audio::ChannelLevel{.peakDb = -9, .rmsDb = -12});
    meters.setLevel("mic.b", audio::ChannelLevel{.peakDb = -27, .rmsDb = -30});
    devices.next = kDevices;
    auto deps = this->deps();
    std::vector<std::string> meteredAtStart;
    // Notes which meters had been opened at the moment a capture is made, then passes the call on.
    // Finding mic.a in that list proves that metering came first.
    deps.newCapture = [&, make = captures.factory()](const audio::Device& d, const std::string& u, const std::string& p,
                                                     const audio::LiveShow& show) {
        meteredAtStart = meters.opened();
        return make(d, u, p, show);
    };
    QPointer<gui::LiveWindow> w = gui::ShowLiveWindow(cfg, deps);
    ASSERT_TRUE(eventuallyUi([&] { return captures.capturing() == 1; }));
    EXPECT_THAT(meteredAtStart, ElementsAre("mic.a"));
    auto* view = child<gui::LevelMeterView>(w, "levelMeter");
    ASSERT_TRUE(eventuallyUi([&] { return view->hasLevel(); }));
    // The one level set for the device is shown as two channels.
    ASSERT_EQ(view->display().channels().size(), 2u);
    EXPECT_FLOAT_EQ(view->display().channels()[0].rmsDb, -12);
    EXPECT_FLOAT_EQ(view->display().channels()[0].peakDb, -9);
    EXPECT_EQ(text(w, "liveLabel"), "YOU ARE LIVE");

    switchTo(w, 1);
    // Waiting for hasLevel() alone would not do, since the view could still hold mic.a's -12. The
    // value -30 can only come from mic.b.
    ASSERT_TRUE(eventuallyUi([&] {
        return view->hasLevel() && !view->display().channels().empty() && view->display().channels()[0].rmsDb == -30;
    }));
    // This is a history, not the meters now open: each device was opened once, in this order.
    EXPECT_THAT(meters.opened(), ElementsAre("mic.a", "mic.b"));
    // The old meter is let go in the background, so both may exist for a moment after the switch.
    EXPECT_TRUE(eventuallyUi([&] { return meters.alive() == 1; }));

    // An empty level stands for a device that no longer gives one. The view must drop the last
    // reading, with no dialog and with the capture still running.
    meters.setLevel("mic.b", std::nullopt); // the device stopped giving levels
    ASSERT_TRUE(eventuallyUi([&] { return !view->hasLevel(); }));
    EXPECT_TRUE(openDialogs().empty());
    EXPECT_EQ(captures.capturing(), 1u) << "the meter must never stop the capture";

    w->close();
    EXPECT_TRUE(eventuallyUi([&] { return meters.alive() == 0; }));
}

// What the meter widget itself costs while it shows a new reading at every poll.
TEST(LevelMeterViewCost, PollingAndPaintingWhileMetering)
{
    FakeMeters meters;
    meters.setLevel("x", audio::ChannelLevel{.peakDb = -6, .rmsDb = -12});
    gui::LevelMeterView view;
    view.resize(360, 40);
    view.show();
    view.setMeter(meters.factory()(audio::Device{.ID = "x"}));
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto frames = view.frames();
    const auto started = Clock::now();
    // A measurement window of three seconds in a real event loop (no polling of the test's own).
    QEventLoop loop;
    QTimer::singleShot(3s, &loop, &QEventLoop::quit);
    loop.exec();
    ::getrusage(RUSAGE_SELF, &after);
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    // Joins the two parts of a timeval: 1 s and 250000 µs give 1.25.
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    // User plus system time spent between the two samples. With 0.03 s of it over 3 s of wall
    // time, the line below prints 1 % of one core.
    const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);
    std::cerr << "[ measured ] level meter widget: " << 100.0 * cpu / wall << " % of one core, "
              << static_cast<double>(view.frames() - frames) / wall << " repaints/s\n";
    // Only the repainting is checked; the processor share is printed without a limit, as it
    // depends on the machine.
    EXPECT_GT(view.frames(), frames);
}

TEST_F(LiveWindowTest, SecondPressFocusesTheOpenWindow)
{
    auto agent = std::make_shared<FakeAgent>();
    // onGoLive() refuses while the agent is stopped, so the agent has to be running first.
    agent->setRunning(true);
    gui::MainWindow::Options o;
    o.live = deps();
    o.trayAvailable = [] { return true; };
    gui::MainWindow main(cfg, std::make_shared<gui::AgentRunner>(agent), std::move(o));
    devices.next = kDevices;
    // The two presses come with no turn of the event loop between them, so the second must find
    // the window before its capture has started.
    main.onGoLive();
    main.onGoLive();
    ASSERT_TRUE(eventuallyUi([&] { return captures.capturing() == 1; }));
    // Ten times the start delay of 10 ms: a second window or capture would have shown itself by
    // the time of the counts.
    pumpFor(100ms);
    EXPECT_EQ(liveWindows().size(), 1u);
    EXPECT_EQ(captures.made().size(), 1u);
    EXPECT_TRUE(logs.contains("[Live] Focusing existing live window"));
}

TEST_F(LiveWindowTest, ClosedWithinItsFirstHalfSecondStartsNothing)
{
    devices.next = kDevices;
    // The window is closed while its 300 ms delay is still running. Pumping for 600 ms, twice that
    // delay, gives a start that was not cancelled time to appear.
    gui::LiveWindow* w = gui::ShowLiveWindow(cfg, deps(300ms));
    w->close();
    pumpFor(600ms);
    EXPECT_TRUE(captures.made().empty());
    EXPECT_TRUE(liveWindows().empty());
    // The next press opens a new window.
    openLive();
    EXPECT_EQ(liveWindows().size(), 1u);
}

TEST_F(LiveWindowTest, StopLiveAndTheCloseButtonEndTheCapture)
{
    gui::LiveWindow* w = openLive();
    child<QPushButton>(w, "stopLiveBtn")->click();
    // The window goes at once, within the click; the capture ends later in the background and is
    // waited for.
    EXPECT_TRUE(liveWindows().empty());
    EXPECT_TRUE(eventuallyUi([&] { return captures.capturing() == 0u; }));
    EXPECT_TRUE(eventuallyUi([&] { return logs.contains("[Live] Live broadcasting stopped by user"); }));
    EXPECT_TRUE(logs.contains("[Live] Stopping live broadcast..."));

    w = openLive();
    w->close(); // the title bar's close
    EXPECT_TRUE(eventuallyUi([&] { return captures.capturing() == 0u; }));
    // One capture for each opening: neither way of closing started another.
    EXPECT_EQ(captures.made().size(), 2u);
}

// The window says what the engine has, in one state at a time: live only once it took the
// stream (and then the starting line is gone); a refusal, or a capture that could not come back,
// ends in the reason and an offer to try again.
TEST_F(LiveWindowTest, ShowsWhatTheEngineHas)
{
    using audio::LiveState;
    gui::LiveWindow* w = openLive();
    auto* retry = child<QPushButton>(w, "retryBtn");
    struct Step {
        audio::LiveStatus status;
        const char* label;
        const char* statusText;
        bool retry;
    };
    // The steps go back to Live after each trouble, to show that no reason or label from the step
    // before remains. The status text means something different by state: a reason for
    // Reconnecting and Ended, the device's name for InputLost.
    const Step steps[] = {
        {{LiveState::Starting, ""}, "STARTING…", "⏳ Starting live session... (about 3 seconds)", false},
        {{LiveState::Live, ""}, "YOU ARE LIVE", "On air from Mic A", false},
        {{LiveState::Reconnecting, "the capture program ended (signal: killed)"}, "RECONNECTING…",
         "⚠️ the capture program ended (signal: killed) — trying again", false},
        {{LiveState::Live, ""}, "YOU ARE LIVE", "On air from Mic A", false},
        {{LiveState::InputLost, "Mic A"}, "INPUT LOST", "Input lost: Mic A — waiting for it", false},
        {{LiveState::Reconnecting, "the input is back"}, "RECONNECTING…", "⚠️ the input is back — trying again", false},
        {{LiveState::Live, ""}, "YOU ARE LIVE", "On air from Mic A", false},
        {{LiveState::Ended, "The engine did not take the live stream: the engine's live input refused the password"},
         "NOT LIVE", "❌ Live session ended: The engine did not take the live stream: the engine's live input refused the password",
         true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.statusText);
        // Index 0 is the first capture made, the only one until Try Again is pressed.
        captures.setStatus(0, step.status);
        // Only the status line is waited for. The label and the button are read straight after it,
        // so all three must change in the same redraw.
        ASSERT_TRUE(eventuallyUi([&] { return text(w, "statusLabel") == step.statusText; }));
        EXPECT_EQ(text(w, "liveLabel"), step.label);
        EXPECT_EQ(retry->isVisible(), step.retry);
    }
    // Try Again starts a new capture of the same device.
    retry->click();
    // Two made but one running: the ended capture no longer counts.
    ASSERT_TRUE(eventuallyUi([&] { return captures.made().size() == 2u && captures.capturing() == 1; }));
    EXPECT_EQ(captures.made()[1].device.ID, captures.made()[0].device.ID);
    EXPECT_FALSE(retry->isVisible());
}

// The session is one show: one recording (in the station's folder, ".part" until the window
// closes) and one title, kept across a device switch; the window shows what was written and the
// title the engine took.
TEST_F(LiveWindowTest, TheShowIsRecordedAndTitledAcrossASwitch)
{
    gui::LiveWindow* w = openLive();
    // A copy of the show, kept to compare with the second capture's and to read the recording
    // after the window has closed.
    const auto first = captures.made().at(0).show;
    ASSERT_NE(first.recording, nullptr);
    const std::string part = first.recording->progress().Path;
    // rfind() with position 0 tests for a prefix: the path must begin with the configured folder
    // and the station's own subfolder.
    EXPECT_EQ(part.rfind(home.path() + "/shows/Station st-main/", 0), 0u) << part;
    EXPECT_TRUE(part.ends_with(".mp3.part")) << part;
    // 1,500,000 bytes show as 1.5 MB, so a megabyte is a million bytes here; with 1,048,576 it
    // would read 1.4.
    first.recording->write(std::string(1'500'000, 'x'));
    EXPECT_TRUE(eventuallyUi([&] { return text(w, "showLabel") == "⏺ Recording 00:00:00 · 1.5 MB"; }))
        << text(w, "showLabel").toStdString();

    // The spaces around the title are dropped before it is passed on.
    child<QLineEdit>(w, "showTitleEdit")->setText("  Morning Show ");
    ASSERT_TRUE(eventuallyUi([&] { return first.title->get().first == "Morning Show"; }));
    EXPECT_TRUE(eventuallyUi([&] { return text(w, "showLabel").endsWith("\nTitle on air: Morning Show"); }))
        << text(w, "showLabel").toStdString();

    switchTo(w, 2);
    ASSERT_TRUE(eventuallyUi([&] { return captures.made().size() == 2u && captures.capturing() == 1; }));
    // Compares the pointers, not the contents: the second capture must go on with the very same
    // recording and title objects.
    EXPECT_EQ(captures.made()[1].show.recording, first.recording);
    EXPECT_EQ(captures.made()[1].show.title, first.title);

    w->close();
    // The recording is finished after the close, so this is waited for before looking at the
    // files.
    ASSERT_TRUE(eventuallyUi([&] { return first.recording->progress().Finished; }));
    EXPECT_FALSE(files::exists(part));
    // The last five characters are ".part"; without them the name ends in ".mp3", which is what
    // the finished file is called.
    EXPECT_TRUE(files::exists(part.substr(0, part.size() - 5)));
}

TEST_F(LiveWindowTest, ARecordingTurnedOffIsNotMade)
{
    audioSettings.RecordShows = false;
    gui::LiveWindow* w = openLive();
    EXPECT_EQ(captures.made().at(0).show.recording, nullptr);
    EXPECT_EQ(text(w, "showLabel"), "");
    // Not even the folder is created when there is nothing to record.
    EXPECT_FALSE(files::exists(home.path() + "/shows"));
}

TEST_F(LiveWindowTest, ListingFailuresStayInTheWindow)
{
    // The listing can be an error or a success without devices. The two are told apart in the
    // window and in the log, and neither starts a capture.
    struct Case {
        Result<std::vector<audio::Device>> listing;
        const char* status;
        const char* log;
    };
    const Case cases[] = {
        {fail("ffmpeg not found"), "❌ Failed to list devices: ffmpeg not found",
         "[Live] Failed to list audio devices: ffmpeg not found"},
        {std::vector<audio::Device>{}, "❌ No audio devices found", "[Live] No audio devices found"},
    };
    for (const auto& c : cases) {
        devices.next = c.listing;
        gui::LiveWindow* w = gui::ShowLiveWindow(cfg, deps());
        ASSERT_TRUE(eventuallyUi([&] { return text(w, "statusLabel") == QString::fromUtf8(c.status); }));
        EXPECT_TRUE(logs.contains(c.log));
        // No device was chosen, so the label keeps the text it opened with.
        EXPECT_EQ(text(w, "deviceLabel"), "Loading...");
        w->onChangeDevice();
        EXPECT_EQ(w->switchWindow(), nullptr) << "nothing to switch to";
        // Only one live window exists at a time, so this one must be gone before the next case
        // opens its own.
        w->close();
        settle();
    }
    EXPECT_TRUE(captures.made().empty());
}

TEST_F(LiveWindowTest, SwitchWithNothingSelectedTakesTheFirstDeviceAndRestartsTheDuration)
{
    // Starting from index 2 makes the fall back to the first device visible as a change.
    savedName = "Line C";
    gui::LiveWindow* w = openLive();
    advance(3725s);
    ASSERT_TRUE(eventuallyUi([&] { return text(w, "durationLabel") == "Duration: 01:02:05"; }));

    w->onChangeDevice();
    QWidget* sw = w->switchWindow();
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->windowTitle(), "Change Input Device");
    auto* select = child<QComboBox>(sw, "deviceSelect");
    EXPECT_EQ(select->currentIndex(), 2) << "the device being captured";
    std::vector<QString> entries;
    for (int i = 0; i < select->count(); ++i)
        entries.push_back(select->itemText(i));
    // "(Default)" is added for display from the device's mark; the device's own name is just "Mic
    // B".
    EXPECT_THAT(entries, ElementsAre("Mic A", "Mic B (Default)", "Line C"));
    EXPECT_EQ(select->placeholderText(), "(Select one)");

    // An index of -1 clears the combo box's selection.
    select->setCurrentIndex(-1);
    child<QPushButton>(sw, "switchBtn")->click();
    // The switch runs off the UI thread and says so meanwhile (its end is drawn by a queued call).
    EXPECT_FALSE(child<QPushButton>(w, "changeDeviceBtn")->isEnabled());
    settle();
    EXPECT_EQ(w->switchWindow(), nullptr);
    ASSERT_TRUE(eventuallyUi([&] { return child<QPushButton>(w, "changeDeviceBtn")->isEnabled(); }));
    auto made = captures.made();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_TRUE(made[0].stopped);
    EXPECT_EQ(made[1].device.ID, "mic.a");
    EXPECT_EQ(captures.capturing(), 1u);
    EXPECT_EQ(text(w, "deviceLabel"), "Mic A");
    EXPECT_EQ(text(w, "statusLabel"), "On air from Mic A");
    EXPECT_TRUE(logs.contains("[Live] Switched to device: Mic A"));
    ASSERT_TRUE(eventuallyUi([&] { return text(w, "durationLabel") == "Duration: 00:00:00"; }));
    advance(61s);
    ASSERT_TRUE(eventuallyUi([&] { return text(w, "durationLabel") == "Duration: 00:01:01"; }));
}

TEST_F(LiveWindowTest, RefreshReplacesTheListAndCancelKeepsTheCapture)
{
    gui::LiveWindow* w = openLive();
    w->onChangeDevice();
    QWidget* sw = w->switchWindow();
    ASSERT_NE(sw, nullptr);
    auto* select = child<QComboBox>(sw, "deviceSelect");

    // The listing runs off the UI thread; Refresh is off until it is done.
    auto* refresh = child<QPushButton>(sw, "refreshBtn");
    auto listed = [&] { return eventuallyUi([&] { return refresh->isEnabled(); }); };
    // A failed refresh keeps the three entries already listed and is reported in the log.
    devices.next = fail("sound server gone");
    refresh->click();
    EXPECT_FALSE(refresh->isEnabled());
    ASSERT_TRUE(listed());
    EXPECT_EQ(select->count(), 3);
    EXPECT_TRUE(logs.contains("[Live] Failed to refresh devices: sound server gone"));

    devices.next = std::vector<audio::Device>{{"usb.d", "USB D"}, {"mic.a", "Mic A"}};
    refresh->click();
    ASSERT_TRUE(listed());
    ASSERT_EQ(select->count(), 2);
    // After a refresh the first entry is selected, although mic.a, the device being captured, now
    // stands second.
    EXPECT_EQ(select->currentIndex(), 0);
    // Picks another entry and then cancels, so that a choice applied without Switch would show up
    // as a second capture.
    select->setCurrentIndex(1);
    child<QPushButton>(sw, "cancelBtn")->click();
    settle();
    EXPECT_EQ(w->switchWindow(), nullptr);
    EXPECT_EQ(captures.made().size(), 1u);

    // The refreshed list outlives the cancelled window. Its first entry is usb.d, where the list
    // before had mic.a.
    w->onChangeDevice();
    child<QPushButton>(w->switchWindow(), "switchBtn")->click();
    ASSERT_TRUE(eventuallyUi([&] { return captures.made().size() == 2u; }));
    EXPECT_EQ(captures.made()[1].device.ID, "usb.d") << "the refreshed list's entry";
}

// A stop takes seconds (a grace period, a connect): Stop Live, the title bar's close and a
// switch return at once and the UI thread keeps answering while it runs; the window says a
// switch is stopping; and no capture starts, in this window or the next one, before the old one
// has stopped, as both would want the harbor.
TEST_F(LiveWindowTest, AStopThatTakesSecondsNeverHoldsTheWindow)
{
    struct Case {
        const char* action;
        const char* next; // the device captured after the stop
    };
    for (const Case& c : {Case{"Stop Live", "mic.a"}, Case{"close", "mic.a"}, Case{"switch", "mic.b"}}) {
        SCOPED_TRACE(c.action);
        // Made anew for each case, so the counts and events below start from nothing.
        FakeCaptures made;
        HeldCaptures held;
        devices.next = kDevices;
        auto d = deps();
        d.newCapture = held.factory(made.factory());
        QPointer<gui::LiveWindow> w = gui::ShowLiveWindow(cfg, d);
        ASSERT_TRUE(eventuallyUi([&] { return made.capturing() == 1; }));
        ASSERT_TRUE(eventuallyUi([&] { return text(w, "liveLabel") == "YOU ARE LIVE"; }));

        // From here a stop blocks until release(). If the UI thread waited for it, the test could
        // not get as far as releasing it.
        held.hold();
        const auto waited = uiWaitAround([&] {
            // The action is a plain C string; wrapping one side in std::string compares the text
            // and not the pointers.
            if (c.action == std::string("Stop Live"))
                child<QPushButton>(w, "stopLiveBtn")->click();
            else if (c.action == std::string("close"))
                w->close();
            else
                switchTo(w, 1);
        });
        EXPECT_LT(waited, 100ms);
        // The checks that follow are only worth making once the stop is really under way.
        ASSERT_TRUE(eventuallyUi([&] { return held.stopHeld(); }));
        if (c.action == std::string("switch")) {
            EXPECT_EQ(text(w, "liveLabel"), "STOPPING…");
            EXPECT_EQ(text(w, "statusLabel"), "⏳ Switching to Mic B…");
            EXPECT_FALSE(child<QPushButton>(w, "changeDeviceBtn")->isEnabled());
        } else {
            EXPECT_TRUE(liveWindows().empty());
            w = gui::ShowLiveWindow(cfg, d); // opened again while the old capture stops
        }
        // Well past the 10 ms start delay, so a new capture that did not wait for the old one
        // would already be counted.
        pumpFor(100ms);
        EXPECT_EQ(made.made().size(), 1u) << "a capture started while the old one was stopping";
        EXPECT_EQ(text(w, "liveLabel"), c.action == std::string("switch") ? "STOPPING…" : "STARTING…");

        held.release();
        ASSERT_TRUE(eventuallyUi([&] { return made.made().size() == 2u && made.capturing() == 1u; }));
        // The order is the point: "stopped" comes before the next "start", so the two captures do
        // not overlap.
        EXPECT_THAT(held.events(), ElementsAre("start mic.a", "stop mic.a", "stopped mic.a", std::string("start ") + c.next));
        ASSERT_TRUE(eventuallyUi([&] { return text(w, "liveLabel") == "YOU ARE LIVE"; }));
        w->close();
        // Background work may still use held and made, which end with this turn of the loop, so it
        // is waited for here.
        gui::joinBackground();
        EXPECT_EQ(made.capturing(), 0u);
        settle();
    }
}

// A meter whose source has stalled mid-read is let go (by a switch, or with the window) without
// the UI thread waiting for that read; it goes once the read ends.
TEST_F(LiveWindowTest, AStalledMeterIsLetGoWithoutWaiting)
{
    for (const std::string action : {"switch", "close"}) {
        SCOPED_TRACE(action);
        auto source = std::make_shared<StalledMeter::Source>();
        devices.next = kDevices;
        auto d = deps();
        d.newMeter = [source, fake = meters.factory()](const audio::Device& device) -> std::unique_ptr<audio::LevelMeter> {
            if (device.ID == "mic.a")
                return std::make_unique<StalledMeter>(source);
            return fake(device);
        };
        gui::LiveWindow* w = gui::ShowLiveWindow(cfg, d);
        ASSERT_TRUE(eventuallyUi([&] { return captures.capturing() == 1; }));
        // The meter must be in the view first, or there would be nothing stalled to let go.
        ASSERT_TRUE(eventuallyUi([&] { return child<gui::LevelMeterView>(w, "levelMeter")->hasMeter(); }));

        const auto waited = uiWaitAround([&] {
            if (action == "switch")
                switchTo(w, 1);
            else
                w->close();
        });
        EXPECT_LT(waited, 100ms);
        // The read is still stuck, so the short wait above was not due to the read having ended.
        EXPECT_TRUE(source->isReading()) << "the UI thread waited for the stalled read";
        if (action == "switch") {
            // The switch reaches mic.b although the old meter's read has not yet ended.
            ASSERT_TRUE(eventuallyUi([&] { return captures.made().back().device.ID == "mic.b"; }));
        }

        source->release();
        // Turns false only after the meter's destructor has joined its thread, which shows that
        // the meter was destroyed and not just forgotten.
        EXPECT_TRUE(eventuallyUi([&] { return !source->isAlive(); }));
        closeAllWindows();
        // The next turn waits for one running capture, so this turn's must have ended by then.
        gui::joinBackground();
    }
}

} // namespace
} // namespace orvek::test
