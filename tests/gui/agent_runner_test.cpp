// The desktop's agent runner over a stand-in agent: one start at a time, a stop that cuts a
// start short, and views that are always the agent's latest.
#include "gui/agent_runner.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logger.h"
#include "desktop_fakes.h"
#include "qt_app.h"

namespace orvek::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Busy = gui::AgentRunner::Busy;

class AgentRunnerTest : public ::testing::Test {
public:
    std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
    log::Capture logs;
    std::unique_ptr<gui::AgentRunner> runner = std::make_unique<gui::AgentRunner>(agent);

    bool idle() { return runner->view().busy == Busy::None; }
    void TearDown() override
    {
        agent->holdStart(false);
        runner.reset();
        settle();
    }
};

TEST_F(AgentRunnerTest, OneStartAtATimeAndAFailureIsNotASuccess)
{
    agent->holdStart(true);
    runner->start();
    ASSERT_TRUE(eventuallyUi([&] { return agent->GetState().Run == agent::RunPhase::Starting; }));
    runner->start(); // the tray's Start while the window's runs
    EXPECT_TRUE(logs.contains("Agent is already starting"));
    EXPECT_EQ(runner->view().busy, Busy::Starting);
    agent->failNextStart("authentication failed: 401");
    agent->holdStart(false);
    ASSERT_TRUE(eventuallyUi([&] { return idle(); }));
    EXPECT_THAT(agent->calls(), ElementsAre("Start"));
    EXPECT_EQ(runner->view().startError, "authentication failed: 401");
    EXPECT_FALSE(logs.contains("✓ Agent started successfully"));
    EXPECT_TRUE(logs.contains("❌ Failed to start agent: authentication failed: 401"));
}

TEST_F(AgentRunnerTest, StopCutsAStartShortOrDropsOneNotBegun)
{
    agent->holdStart(true);
    runner->start();
    ASSERT_TRUE(eventuallyUi([&] { return agent->GetState().Run == agent::RunPhase::Starting; }));
    const auto began = std::chrono::steady_clock::now();
    runner->stop();
    ASSERT_TRUE(eventuallyUi([&] { return idle(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_FALSE(agent->IsRunning());
    EXPECT_EQ(runner->view().startError, "") << "a start stopped on purpose is no failure";
    EXPECT_THAT(agent->calls(), ElementsAre("Stop"));

    // Shut down while a start hangs: the agent is stopped at once and the worker joined.
    runner->start();
    ASSERT_TRUE(eventuallyUi([&] { return agent->GetState().Run == agent::RunPhase::Starting; }));
    runner->shutdown();
    EXPECT_FALSE(agent->IsRunning());
    runner->start(); // takes no more work
    pumpFor(100ms);
    EXPECT_THAT(agent->calls(), ElementsAre("Stop", "Stop"));
}

// Notifications arrive from several threads in any order; whoever draws reads the view then,
// which is the agent's state at that moment, never an older copy.
TEST_F(AgentRunnerTest, AViewIsAlwaysTheLatest)
{
    int redraws = 0;
    QObject::connect(runner.get(), &gui::AgentRunner::changed, [&] { ++redraws; });
    agent::AgentState down;
    down.Engine = agent::EnginePhase::Restarting;
    agent::AgentState up;
    up.Engine = agent::EnginePhase::OnAir;
    agent->setState(down);
    agent->setState(up); // a late copy of "down" may still be on its way: it carries nothing
    ASSERT_TRUE(eventuallyUi([&] { return redraws > 0; }));
    pumpFor(50ms);
    EXPECT_EQ(runner->view().state.Engine, agent::EnginePhase::OnAir);
    EXPECT_LE(redraws, 2); // queued redraws collapse
}

} // namespace
} // namespace orvek::test
