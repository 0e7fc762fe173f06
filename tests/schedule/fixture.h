// Shared pieces of the schedule tests: a scripted back end, a settable local clock and a
// recorder for change callbacks.
#pragma once


#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/stop_wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "schedule/schedule_sync.h"
#include "support/local_server.h"

namespace orvek::schedule::test {

using nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

inline constexpr const char* kToken = "tok-secret-123";
inline constexpr const char* kStation = "st-1";

// The moment with this local weekday (0 = Sunday) and time of day, in the week of Sunday
// 13 December 2026. Built through mktime so it holds in any time zone.
inline TimePoint localTime(int weekday, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 13 + weekday;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// "Now" as the test sets it; counts the calls, one per evaluation.
class FakeClock {
public:
    void set(TimePoint t) { m_now.store(t.time_since_epoch().count()); }
    int calls() const { return m_calls.load(); }
    TimePoint operator()()
    {
        ++m_calls;
        return TimePoint(TimePoint::duration(m_now.load()));
    }

private:
    std::atomic<TimePoint::rep> m_now{0};
    std::atomic<int> m_calls{0};
};

struct BlockSpec {
    std::string id;
    std::string start = "10:00:00";
    std::string end = "11:00:00";
    json day = nullptr;
    int priority = 1;
    bool enabled = true;
    std::string name = "Block";
};

inline json blockJson(const BlockSpec& b)
{
    return {{"id", b.id},           {"station_id", kStation},  {"name", b.name},
            {"day_of_week", b.day}, {"start_time", b.start},   {"end_time", b.end},
            {"source_type", "playlist"}, {"source_id", "pl-" + b.id}, {"priority", b.priority},
            {"enabled", b.enabled}};
}

inline std::string scheduleBody(const std::vector<BlockSpec>& blocks)
{
    json data = json::array();
    for (const auto& b : blocks)
        data.push_back(blockJson(b));
    return json{{"message", "ok"}, {"data", data}}.dump();
}

// The back end's schedule routes with scripted replies; can hold requests to the list route.
class FakeBackend {
public:
    struct Reply {
        int status = 200;
        std::string body = R"({"data":[]})";
    };

    FakeBackend()
    {
        m_server.server().Get(R"(/api/stations/([^/]+)/schedule(/current|/next)?)",
                              [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        // Playlist fetches (the agent's reaction to a change) stall until release().
        m_server.server().Get(R"(/api/playlists/([^/]+)/tracks)", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock l(m_mutex);
            ++m_playlistRequests;
            m_cv.wait(l, [this] { return m_released; });
            res.status = 503;
        });
        m_server.start();
    }
    ~FakeBackend()
    {
        release();
        m_server.stop(); // joins the handlers before the members they use go away
    }

    std::string url() const { return m_server.url(); }
    void stop() { m_server.stop(); }

    void setSchedule(Reply r) { std::lock_guard l(m_mutex); m_schedule = std::move(r); }
    void setSchedule(const std::vector<BlockSpec>& blocks) { setSchedule(Reply{200, scheduleBody(blocks)}); }
    void setCurrent(Reply r) { std::lock_guard l(m_mutex); m_current = std::move(r); }
    void setNext(Reply r) { std::lock_guard l(m_mutex); m_next = std::move(r); }

    int scheduleRequests() const { std::lock_guard l(m_mutex); return m_scheduleRequests; }
    int playlistRequests() const { std::lock_guard l(m_mutex); return m_playlistRequests; }
    std::vector<std::string> requests() const { std::lock_guard l(m_mutex); return m_requests; }

    // While held, list requests wait until release().
    void hold() { std::lock_guard l(m_mutex); m_holding = true; m_released = false; }
    // Lets held list requests and stalled playlist requests go; later ones wait no more until hold().
    void release()
    {
        std::lock_guard l(m_mutex);
        m_holding = false;
        m_released = true;
        m_cv.notify_all();
    }
    int held() const { std::lock_guard l(m_mutex); return m_held; }
    // List replies with a body sent in full.
    int sent() const { std::lock_guard l(m_mutex); return m_sent; }

private:
    void handle(const httplib::Request& req, httplib::Response& res)
    {
        std::unique_lock l(m_mutex);
        // "GET <path> <station> <authorization>"
        m_requests.push_back(req.path + " " + req.matches[1].str() + " " + req.get_header_value("Authorization"));
        const std::string which = req.matches[2].str();
        Reply reply = which == "/current" ? m_current : which == "/next" ? m_next : m_schedule;
        if (which.empty()) {
            ++m_scheduleRequests;
            if (m_holding) {
                ++m_held;
                m_cv.wait(l, [this] { return !m_holding; });
            }
        }
        res.status = reply.status;
        if (!which.empty() || reply.body.empty()) {
            res.set_content(reply.body, "application/json");
            return;
        }
        // Counted as sent once the last byte is handed to the connection.
        auto body = std::make_shared<std::string>(std::move(reply.body));
        res.set_content_provider(body->size(), "application/json",
                                 [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (!sink.write(body->data() + offset, length))
                                         return false;
                                     if (offset + length == body->size()) {
                                         std::lock_guard done(m_mutex);
                                         ++m_sent;
                                     }
                                     return true;
                                 });
    }

    orvek::test::LocalServer m_server;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    Reply m_schedule, m_current, m_next;
    std::vector<std::string> m_requests;
    int m_scheduleRequests = 0;
    int m_held = 0;
    int m_sent = 0;
    int m_playlistRequests = 0;
    bool m_holding = false;
    bool m_released = false;
};

// Every change callback, in order.
class Recorder {
public:
    ScheduleService::ChangeCallback callback()
    {
        return [this](const std::optional<ScheduleBlock>& b) {
            std::lock_guard l(m_mutex);
            m_calls.push_back(b);
        };
    }
    std::vector<std::optional<ScheduleBlock>> calls() const { std::lock_guard l(m_mutex); return m_calls; }
    size_t count() const { std::lock_guard l(m_mutex); return m_calls.size(); }

private:
    mutable std::mutex m_mutex;
    std::vector<std::optional<ScheduleBlock>> m_calls;
};

// Lets the fake back end go after 20 s: a test whose Stop or destruction waited for a held
// fetch sees fired() and fails instead of hanging.
class Watchdog {
public:
    explicit Watchdog(FakeBackend& backend)
        : m_thread([this, &backend](std::stop_token stop) {
              if (orvek::waitFor(stop, std::chrono::seconds(20))) {
                  m_fired = true;
                  backend.release();
              }
          })
    {
    }
    bool fired() const { return m_fired.load(); }

private:
    std::atomic<bool> m_fired{false};
    std::jthread m_thread; // last: stopped and joined first
};

// Polls until cond holds or the deadline passes (a deadline, not a timing assertion).
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::optional<std::string> idOf(const std::optional<ScheduleBlock>& b)
{
    return b ? std::optional<std::string>(b->ID) : std::nullopt;
}

} // namespace orvek::schedule::test
