#include "agent/status.h"

#include <nlohmann/json.hpp>

#include "common/timefmt.h"

namespace orvek::agent {

nlohmann::json toJson(const Status& status)
{
    nlohmann::json j = {
        {"connected", status.Connected},
        {"streaming", status.Streaming},
        {"mode", status.Mode},
        {"uptime", status.Uptime},
    };
    if (!status.LastError.empty())
        j["last_error"] = status.LastError;
    j["last_update"] = time::formatRfc3339(status.LastUpdate);
    return j;
}

StatusBoard::StatusBoard() : m_startTime(std::chrono::steady_clock::now())
{
    m_status.LastUpdate = std::chrono::system_clock::now();
}

void StatusBoard::setCallback(StatusCallback callback)
{
    std::unique_lock lock(m_mu);
    m_callback = std::move(callback);
}

void StatusBoard::update(const StatusUpdate& u)
{
    Status copy;
    StatusCallback callback;
    {
        std::unique_lock lock(m_mu);
        if (u.connected)
            m_status.Connected = *u.connected;
        if (u.streaming)
            m_status.Streaming = true;
        if (!u.mode.empty())
            m_status.Mode = u.mode;
        if (!u.lastError.empty())
            m_status.LastError = u.lastError;
        m_status.LastUpdate = std::chrono::system_clock::now();
        copy = m_status;
        callback = m_callback;
    }
    if (callback)
        callback(std::move(copy));
}

Status StatusBoard::snapshot() const
{
    std::shared_lock lock(m_mu);
    Status copy = m_status;
    copy.Uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_startTime).count();
    return copy;
}

void StatusBoard::restartClock()
{
    std::unique_lock lock(m_mu);
    m_startTime = std::chrono::steady_clock::now();
}

} // namespace orvek::agent
