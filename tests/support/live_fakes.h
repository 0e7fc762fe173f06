// Stand-ins for a live session's devices, captures and level meters, shared by the session's
// and the live window's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/device.h"
#include "audio/level.h"
#include "audio/live_session.h"
#include "common/error.h"

namespace orvek::test {

// A device lister whose answer the test sets, from its own thread while the session's threads
// list.
struct FakeDevices {
    class Answer {
    public:
        Answer() = default;
        template <class T>
            requires std::constructible_from<Result<std::vector<audio::Device>>, T>
        Answer(T&& value) : m_value(std::forward<T>(value))
        {
        }
        template <class T>
        Answer& operator=(T&& value)
        {
            std::lock_guard lock(m_mu);
            m_value = std::forward<T>(value);
            return *this;
        }
        Result<std::vector<audio::Device>> get() const
        {
            std::lock_guard lock(m_mu);
            return m_value;
        }

    private:
        mutable std::mutex m_mu;
        Result<std::vector<audio::Device>> m_value = std::vector<audio::Device>{};
    };
    Answer next;
    std::atomic<int> calls = 0;

    std::function<Result<std::vector<audio::Device>>()> lister()
    {
        return [this] {
            ++calls;
            return next.get();
        };
    }
};

// Every capture made, live or stopped.
class FakeCaptures {
public:
    struct Made {
        audio::Device device;
        std::string url, pass;
        audio::LiveShow show;
        bool capturing = false;
        bool stopped = false;
        std::optional<audio::LiveStatus> status; // none: live while capturing
    };

    audio::LiveCaptureFactory factory()
    {
        return [this](const audio::Device& device, const std::string& url, const std::string& pass,
                      const audio::LiveShow& show) {
            std::lock_guard lock(m_shared->mu);
            m_shared->made.push_back({device, url, pass, show});
            return std::make_unique<One>(m_shared, m_shared->made.size() - 1);
        };
    }
    std::vector<Made> made() const
    {
        std::lock_guard lock(m_shared->mu);
        return m_shared->made;
    }
    // What capture i reports from now on, as the engine's answer would make it.
    void setStatus(size_t i, audio::LiveStatus status)
    {
        std::lock_guard lock(m_shared->mu);
        m_shared->made[i].status = std::move(status);
    }
    // Every start from now on fails with why (none: starts succeed).
    void failStarts(std::optional<std::string> why)
    {
        std::lock_guard lock(m_shared->mu);
        m_shared->failStarts = std::move(why);
    }
    size_t capturing() const
    {
        std::lock_guard lock(m_shared->mu);
        size_t n = 0;
        for (const auto& m : m_shared->made)
            n += m.capturing;
        return n;
    }

private:
    struct Shared {
        std::mutex mu;
        std::vector<Made> made;
        std::optional<std::string> failStarts;
    };
    class One : public audio::LiveCapture {
    public:
        One(std::shared_ptr<Shared> s, size_t i) : m_s(std::move(s)), m_i(i) {}
        Status Start() override
        {
            {
                std::lock_guard lock(m_s->mu);
                if (m_s->failStarts)
                    return fail("{}", *m_s->failStarts);
            }
            return set(true, false);
        }
        Status Stop() override { return set(false, true); }
        bool IsCapturing() const override
        {
            std::lock_guard lock(m_s->mu);
            return m_s->made[m_i].capturing;
        }
        audio::LiveStatus GetLiveStatus() const override
        {
            std::lock_guard lock(m_s->mu);
            const Made& m = m_s->made[m_i];
            if (m.status)
                return *m.status;
            return m.capturing ? audio::LiveStatus{audio::LiveState::Live, ""}
                               : audio::LiveStatus{audio::LiveState::Ended, "stopped"};
        }
        // As an engine would: whatever the show's title is while capturing.
        std::string TitleOnAir() const override
        {
            std::lock_guard lock(m_s->mu);
            const Made& m = m_s->made[m_i];
            return m.capturing && m.show.title ? m.show.title->get().first : std::string();
        }

    private:
        Status set(bool capturing, bool stopped)
        {
            std::lock_guard lock(m_s->mu);
            m_s->made[m_i].capturing = capturing;
            m_s->made[m_i].stopped = m_s->made[m_i].stopped || stopped;
            return ok();
        }
        std::shared_ptr<Shared> m_s;
        size_t m_i;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

// Level meters that read what the test sets (none: no level), counting which devices were
// opened and how many meters are alive.
class FakeMeters {
public:
    std::function<std::unique_ptr<audio::LevelMeter>(const audio::Device&)> factory()
    {
        return [s = m_shared](const audio::Device& device) -> std::unique_ptr<audio::LevelMeter> {
            std::lock_guard lock(s->mu);
            s->opened.push_back(device.ID);
            ++s->alive;
            return std::make_unique<One>(s, device.ID);
        };
    }
    std::vector<std::string> opened() const
    {
        std::lock_guard lock(m_shared->mu);
        return m_shared->opened;
    }
    int alive() const
    {
        std::lock_guard lock(m_shared->mu);
        return m_shared->alive;
    }
    // The level of every channel of the meters of device from now on; none: no level.
    void setLevel(const std::string& device, std::optional<audio::ChannelLevel> level)
    {
        std::lock_guard lock(m_shared->mu);
        m_shared->levels[device] = level;
    }

private:
    struct Shared {
        std::mutex mu;
        std::vector<std::string> opened;
        int alive = 0;
        std::map<std::string, std::optional<audio::ChannelLevel>> levels;
    };
    class One : public audio::LevelMeter {
    public:
        One(std::shared_ptr<Shared> s, std::string id) : m_s(std::move(s)), m_id(std::move(id)) {}
        ~One() override
        {
            std::lock_guard lock(m_s->mu);
            --m_s->alive;
        }
        Reading latest() const override
        {
            std::lock_guard lock(m_s->mu);
            auto it = m_s->levels.find(m_id);
            if (it == m_s->levels.end() || !it->second)
                return {};
            return {true, {*it->second, *it->second}, ++m_blocks};
        }

    private:
        std::shared_ptr<Shared> m_s;
        std::string m_id;
        mutable unsigned long long m_blocks = 0;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

// Captures whose Start or Stop can be held, as a real one's is for a connect or its grace period,
// and the order in which they started and stopped. A held step ends when released, or after 5 s
// so that a thread that waited for it shows up as a failure rather than a hang.
class HeldCaptures {
public:
    audio::LiveCaptureFactory factory(audio::LiveCaptureFactory inner)
    {
        return [s = m_s, inner](const audio::Device& d, const std::string& url, const std::string& pass,
                                const audio::LiveShow& show) {
            return std::make_unique<One>(s, d.ID, inner(d, url, pass, show));
        };
    }
    void hold() { set(&Shared::holdStops, true); }
    void holdStarts() { set(&Shared::holdStarts, true); }
    void release()
    {
        set(&Shared::holdStops, false);
        set(&Shared::holdStarts, false);
    }
    bool stopHeld() const
    {
        std::lock_guard lock(m_s->mu);
        return m_s->heldStops > 0;
    }
    bool startHeld() const
    {
        std::lock_guard lock(m_s->mu);
        return m_s->heldStarts > 0;
    }
    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_s->mu);
        return m_s->events;
    }

private:
    struct Shared {
        std::mutex mu;
        std::condition_variable changed;
        bool holdStops = false;
        bool holdStarts = false;
        int heldStops = 0;
        int heldStarts = 0;
        std::vector<std::string> events;

        // Records event, then waits while *holding.
        void pass(std::string event, bool Shared::*holding, int Shared::*held)
        {
            std::unique_lock lock(mu);
            events.push_back(std::move(event));
            ++(this->*held);
            changed.wait_for(lock, std::chrono::seconds(5), [&] { return !(this->*holding); });
            --(this->*held);
        }
    };
    void set(bool Shared::*holding, bool on)
    {
        std::lock_guard lock(m_s->mu);
        m_s.get()->*holding = on;
        m_s->changed.notify_all();
    }
    class One : public audio::LiveCapture {
    public:
        One(std::shared_ptr<Shared> s, std::string id, std::unique_ptr<audio::LiveCapture> inner)
            : m_s(std::move(s)), m_id(std::move(id)), m_inner(std::move(inner))
        {
        }
        Status Start() override
        {
            m_s->pass("start " + m_id, &Shared::holdStarts, &Shared::heldStarts);
            return m_inner->Start();
        }
        Status Stop() override
        {
            m_s->pass("stop " + m_id, &Shared::holdStops, &Shared::heldStops);
            Status stopped = m_inner->Stop();
            std::lock_guard lock(m_s->mu);
            m_s->events.push_back("stopped " + m_id);
            return stopped;
        }
        bool IsCapturing() const override { return m_inner->IsCapturing(); }
        audio::LiveStatus GetLiveStatus() const override { return m_inner->GetLiveStatus(); }

    private:
        std::shared_ptr<Shared> m_s;
        std::string m_id;
        std::unique_ptr<audio::LiveCapture> m_inner;
    };
    std::shared_ptr<Shared> m_s = std::make_shared<Shared>();
};

} // namespace orvek::test
