// The agent's Status and the one place that changes it. Every update goes through
// StatusBoard::update, which applies the update rules, stamps the time and hands a copy to the
// status callback after the lock is released, on the updating thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace orvek::agent {

struct Status {
    bool Connected = false;
    bool Streaming = false;
    std::string Mode = "stopped"; // "stopped", "auto" or "live"
    int64_t Uptime = 0;           // whole seconds; set only in the copies GetStatus hands out
    std::string LastError;        // never cleared
    std::chrono::system_clock::time_point LastUpdate;
};

// connected, streaming, mode, uptime, last_error (left out when empty), last_update (RFC 3339).
nlohmann::json toJson(const Status& status);

using StatusCallback = std::function<void(Status)>;

// What one change asks for; an empty field leaves the status as it is.
struct StatusUpdate {
    std::optional<bool> connected;
    bool streaming = false; // true sets it; nothing ever clears it
    std::string mode;
    std::string lastError;
};

class StatusBoard {
public:
    StatusBoard();

    void setCallback(StatusCallback callback);
    void update(const StatusUpdate& u);
    // A copy with Uptime counted from the latest restartClock (or creation).
    Status snapshot() const;
    void restartClock();

private:
    mutable std::shared_mutex m_mu; // guards m_status, m_startTime and m_callback
    Status m_status;
    std::chrono::steady_clock::time_point m_startTime;
    StatusCallback m_callback;
};

} // namespace orvek::agent
