// An engine stand-in for the agent's tests: it records what it is asked to do, and reports what
// a test makes it say, the way the controller hands reports on.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agent/engine.h"
#include "support/temp_dir.h"

namespace orvek::agent {

class FakeEngine final : public Engine {
public:
    explicit FakeEngine(std::string playlistPath) : m_playlistPath(std::move(playlistPath)) {}

    std::atomic<int> starts = 0, restarts = 0, stops = 0, generated = 0, usedKept = 0;
    std::atomic<int> failStarts = 0;  // the next n starts fail
    std::atomic<bool> failRestart = false;
    // Restart holds in its pause between stop and start until cancelled or released.
    std::atomic<bool> holdRestart = false;
    std::atomic<bool> inRestartPause = false;
    std::atomic<bool> releaseRestart = false;
    std::optional<liquidsoap::IcecastConfig> icecast;
    liquidsoap::IcecastConfig keptTarget;
    std::string script;
    double fade = 0;

    void SetFadeDuration(double seconds) override { fade = seconds; }
    void SetLoudness(bool) override {}
    // The script names what it streams to, and says when it was made.
    orvek::Status GenerateConfigWithIcecast(const std::string& station, const std::optional<liquidsoap::IcecastConfig>& ic) override
    {
        ++generated;
        icecast = ic;
        script = fmt::format("# Generated: {}\n# {} to {}:{}{} fade {}\n", ++m_stamp, station,
                             ic ? ic->Host : "localhost", ic ? ic->Port : 8000, ic ? ic->Mount : "/default", fade);
        test::writeFile(GetConfigPath(), script);
        return ok();
    }
    orvek::Status UseScript(const std::string& text, const liquidsoap::IcecastConfig& target) override
    {
        ++usedKept;
        script = text;
        keptTarget = target;
        test::writeFile(GetConfigPath(), script);
        return ok();
    }
    std::string GetConfigPath() const override { return m_playlistPath + ".liq"; }
    orvek::Status Start() override
    {
        if (failStarts > 0) {
            --failStarts;
            return fail("engine would not start");
        }
        if (m_running.exchange(true))
            return fail("liquidsoap is already running");
        fresh();
        ++starts;
        return ok();
    }
    orvek::Status Stop() override
    {
        ++stops;
        m_running = false;
        return ok();
    }
    orvek::Status Restart(std::stop_token cancel) override
    {
        ++restarts;
        m_running = false;
        if (holdRestart) {
            inRestartPause = true;
            while (!cancel.stop_requested() && !releaseRestart)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            inRestartPause = false;
            if (cancel.stop_requested())
                return fail("restart cancelled");
        }
        if (failRestart)
            return fail("failed to restart after 5 retries: boom");
        fresh();
        m_running = true;
        return ok();
    }
    bool IsRunning() const override { return m_running; }
    std::string GetPlaylistPath() const override { return m_playlistPath; }
    liquidsoap::StatusMap GetStatus() const override
    {
        return {{"running", m_running.load()}, {"pid", std::int64_t(4242)}};
    }
    liquidsoap::StatusMap GetHarborConnectionInfo() const override
    {
        return {{"example_url", std::string("http://localhost:8001/live")}, {"mount", std::string("live")}};
    }
    liquidsoap::StatusMap GetIcecastConnectionInfo() const override
    {
        return {{"url", std::string("http://127.0.0.1:8000/stream")}, {"host", std::string("127.0.0.1")},
                {"port", std::int64_t(8000)}, {"mount", std::string("/stream")}, {"username", std::string("source")}};
    }

    void SetOnUnexpectedExit(std::function<void(const std::string&)> callback) override
    {
        std::lock_guard lock(m_exitMu);
        m_onExit = std::move(callback);
    }
    liquidsoap::Signals GetSignals() const override
    {
        std::lock_guard lock(m_reportMu);
        return m_signals;
    }
    void SetOnReport(std::function<void(const liquidsoap::Report&)> callback) override
    {
        std::lock_guard lock(m_callbackMu);
        m_onReport = std::move(callback);
    }
    // The engine says something of itself, as the real one prints it; tagged with the start
    // of the engine that says it, as the controller tags them.
    void report(liquidsoap::ReportKind kind, const std::string& detail = "")
    {
        std::lock_guard callback(m_callbackMu);
        liquidsoap::Report r{kind, detail};
        {
            std::lock_guard lock(m_reportMu);
            r.generation = m_signals.generation;
            liquidsoap::apply(m_signals, r, now());
        }
        if (m_onReport)
            m_onReport(r);
    }
    // Engines started from now on report (the way a generated script makes them), and say at
    // once that their stream reached Icecast.
    std::atomic<bool> reporting = true;
    std::atomic<bool> autoConnect = true;
    // The clock its reports are stamped with (set before the engine starts).
    std::function<liquidsoap::Signals::Clock::time_point()> now = [] { return liquidsoap::Signals::Clock::now(); };
    // The engine dies on its own, as a killed liquidsoap does.
    void crash(const std::string& how = "signal: killed")
    {
        m_running = false;
        std::lock_guard lock(m_exitMu);
        if (m_onExit)
            m_onExit(how);
    }

private:
    std::string m_playlistPath;
    int m_stamp = 0;
    std::atomic<bool> m_running = false;
    std::mutex m_exitMu;
    std::function<void(const std::string&)> m_onExit;
    std::mutex m_callbackMu; // held while a report is handed on, as the controller does
    mutable std::mutex m_reportMu;
    liquidsoap::Signals m_signals;
    std::uint64_t m_generation = 0; // guarded by m_reportMu
    std::function<void(const liquidsoap::Report&)> m_onReport;

    void fresh()
    {
        {
            std::lock_guard lock(m_reportMu);
            m_signals = liquidsoap::Signals{.reporting = reporting, .generation = ++m_generation, .startedAt = now()};
        }
        if (reporting && autoConnect)
            report(liquidsoap::ReportKind::OutputConnected);
    }
};

} // namespace orvek::agent
