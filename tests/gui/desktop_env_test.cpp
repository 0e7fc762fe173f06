// The shared desktop helpers: the hop to the UI thread and URL parsing.
#include <thread>

#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/ui_post.h"
#include "gui/desktop_env.h"
#include "qt_app.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace orvek::test {
namespace {

TEST(PostToUiTest, RunsTheStepOnTheUiThreadLater)
{
    Qt::HANDLE ranOn = nullptr;
    bool ran = false;
    std::thread worker([&] { gui::postToUi([&] { ranOn = QThread::currentThreadId(); ran = true; }); });
    // The worker has finished, but this thread has handled no events yet, so a posted step cannot
    // have run at the next check.
    worker.join();
    EXPECT_FALSE(ran) << "ran on the worker, not posted";
    // No event loop is running in the test, so the queued step is delivered only by these
    // processEvents calls.
    EXPECT_TRUE(eventually([&] {
        QCoreApplication::processEvents();
        return ran;
    }));
    EXPECT_EQ(ranOn, QThread::currentThreadId());
}

TEST(PostToUiTest, DroppedWhenItsTargetIsGone)
{
    bool ran = false;
    auto* target = new QObject;
    gui::postToUi(target, [&] { ran = true; });
    // The target dies while the step is still queued; settling afterwards gives a wrongly kept
    // step its chance to run.
    delete target;
    settle();
    EXPECT_FALSE(ran);
}

TEST(ParseUrlTest, ValidAndInvalid)
{
    auto good = gui::parseURL("https://api.example.com//dashboard/stations/st 1");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->host(), "api.example.com");
    // A space in the host, a port above 65535 and an unclosed IPv6 bracket are refused, while the
    // double slash and space in the path above are accepted.
    for (const char* bad : {"http://exa mple.com/", "https://host:99999999/", "http://[::1/"}) {
        auto r = gui::parseURL(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_THAT(r.error().message(), ::testing::StartsWith("invalid URL: ")) << bad;
    }
}

TEST(GetConfigPathTest, TheDataDirectorysFileWhateverTheStart)
{
    TempDir home;
    ScopedEnv env("HOME", home.path());
    EXPECT_EQ(gui::getConfigPath(), home.path() + "/.orvek-streamer/config.json");
}

} // namespace
} // namespace orvek::test
