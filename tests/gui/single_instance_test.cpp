// A second launch asks the running window to show itself over the data folder's local socket.
#include <future>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "gui/single_instance.h"
#include "qt_app.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace orvek::test {
namespace {

// showRunningDesktop blocks, so it runs on a thread while this one serves the socket.
bool askFromAnotherThread(const std::string& dataDir)
{
    auto asked = std::async(std::launch::async, [&] { return gui::showRunningDesktop(dataDir); });
    while (asked.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents();
    return asked.get();
}

TEST(HandOverTest, TheRunningWindowIsShownOnRequest)
{
    TempDir dir;
    int shown = 0;
    {
        gui::HandOverServer server(dir.path(), [&] { ++shown; });
        ASSERT_TRUE(server.isListening());
        EXPECT_TRUE(askFromAnotherThread(dir.path()));
        EXPECT_EQ(shown, 1);
        EXPECT_TRUE(askFromAnotherThread(dir.path()));
        EXPECT_EQ(shown, 2);
    }
    // Nobody listening: the launch is told so and goes its own way.
    EXPECT_FALSE(askFromAnotherThread(dir.path()));

    // A socket file left by a crashed predecessor does not stop the next holder.
    {
        gui::HandOverServer stale(dir.path(), [] {});
        ASSERT_TRUE(stale.isListening());
    }
    writeFile(dir.path() + "/desktop.sock", "");
    gui::HandOverServer next(dir.path(), [&] { ++shown; });
    EXPECT_TRUE(next.isListening());
    EXPECT_TRUE(askFromAnotherThread(dir.path()));
    EXPECT_EQ(shown, 3);
}

} // namespace
} // namespace orvek::test
