// The engine against the real programs: a fixture that starts liquidsoap streaming into a
// private icecast2 (shared by the tests that need a running engine).
#pragma once

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/child_process.h"
#include "common/files.h"
#include "liquidsoap/controller.h"
#include "support/icecast.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/tone.h"

namespace orvek::liquidsoap {

using namespace std::chrono_literals;

// Liquidsoap needs several seconds to start, more on a busy machine.
constexpr auto kEngineTimeout = 90s;

struct Output {
    ExitStatus status;
    std::string text;  // stdout and stderr
};

// Runs a program to its end (killed after timeout), collecting its output.
inline Output run(const std::vector<std::string>& argv, std::chrono::seconds timeout = 60s)
{
    auto r = runCombinedOutput(argv, timeout);
    if (!r)
        return {{false, 127, false}, r.error().message()};
    return {r->status, std::move(r->output)};
}

// Polls the engine (its log, its status) every 100 ms until condition holds or timeout passes.
template <class Pred>
bool pollUntil(Pred&& condition, std::chrono::milliseconds timeout)
{
    return test::eventually(std::forward<Pred>(condition), timeout, 100ms);
}

class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (::geteuid() == 0)
            return;
        s_icecast = new test::IcecastServer();
        s_startError = s_icecast->start();
    }
    static void TearDownTestSuite()
    {
        delete s_icecast;
        s_icecast = nullptr;
    }

    void SetUp() override
    {
        if (::geteuid() == 0)
            GTEST_SKIP() << "liquidsoap refuses to run as root: run these tests as an unprivileged user "
                            "(scripts/test does so when started as root)";
        ASSERT_EQ(s_startError, "") << "icecast2 did not start";
        config::Config c = config::DefaultConfig();
        c.MediaCacheDir = dir.path() + "/data/media";
        c.LogDir = dir.path() + "/data/logs";
        c.LiquidsoapPort = test::freePort();
        c.Profiles = {{"Main", "https://api.example.test", "itest", "key", "api-secret", "live-secret"}};
        c.ActiveProfile = "Main";
        shared = std::make_shared<config::SharedConfig>(c);
        controller = std::make_unique<Controller>(shared);
        static int counter = 0;
        mount = "/itest-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    }

    void TearDown() override
    {
        controller.reset();
        if (HasFailure() && files::exists(logPath()))
            std::cerr << "---- liquidsoap.log ----\n" << files::readFile(logPath()).value_or("") << "\n";
    }

    IcecastConfig target() const
    {
        return {"127.0.0.1", s_icecast->port(), "source", s_icecast->sourcePassword(), mount};
    }
    int harborPort() const
    {
        return shared->read([](const config::Config& c) { return c.LiquidsoapPort; });
    }
    std::string logPath() const { return dir.path() + "/data/logs/liquidsoap.log"; }
    std::string engineLog() const { return files::readFile(logPath()).value_or(""); }
    bool logShows(const std::string& fragment, std::chrono::milliseconds timeout = kEngineTimeout)
    {
        return pollUntil([&] { return engineLog().find(fragment) != std::string::npos; }, timeout);
    }
    bool mountListed() const { return s_icecast->isListed(mount); }

    // Starts the engine on a freshly generated script and waits for the stream to be live.
    void startStreaming()
    {
        ASSERT_TRUE(controller->GenerateConfigWithIcecast("Integration Station", target()));
        ASSERT_TRUE(controller->Start());
        ASSERT_TRUE(s_icecast->waitForMount(mount, kEngineTimeout)) << "mount never appeared";
    }

    std::string makeTone(const std::string& name, int frequency)
    {
        std::string path = dir.path() + "/" + name;
        EXPECT_TRUE(test::makeTone(path, frequency, 4));
        return path;
    }

    static inline test::IcecastServer* s_icecast = nullptr;
    static inline std::string s_startError;

    test::TempDir dir;
    std::shared_ptr<config::SharedConfig> shared;
    std::unique_ptr<Controller> controller;
    std::string mount;
};

} // namespace orvek::liquidsoap
