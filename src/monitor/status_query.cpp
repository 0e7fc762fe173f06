/*
 * Asks a local status endpoint for the agent's state and prints it, or says why no answer could be
 * used. A check that fails leaves its reason in why and falls through to the end, where the lock
 * holder decides: with one, the reason is printed and the result is 1; without one, it is 2.
 */
#include "monitor/status_query.h"

#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/text.h"
#include "monitor/snapshot.h"

namespace orvek::monitor {
namespace {

// What another program answers is read as it comes: a key of the wrong type is a key missing.
std::string textOf(const nlohmann::json& status, const char* key)
{
    auto it = status.find(key);
    return it != status.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long pidOf(const nlohmann::json& status)
{
    // The 0 for a missing pid can match no agent, since the caller also requires a holder above 0.
    auto it = status.find("pid");
    return it != status.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

} // namespace

int printStatus(int port, const std::string& dataDir, const std::function<pid_t()>& lockHolder, std::ostream& out,
                std::ostream& err)
{
    std::string why;
    // Read once, before the request, so the pid comparison and the closing message speak of the
    // same process.
    const pid_t holder = lockHolder();
    if (port <= 0) {
        why = "its status endpoint is off (status_port is 0 in config.json)";
    } else {
        http::Client client(std::chrono::seconds(3));
        auto reply = client.send({.url = fmt::format("http://127.0.0.1:{}/status", port)});
        if (!reply) {
            why = fmt::format("it does not answer on 127.0.0.1:{}: {}", port, reply.error());
        } else if (reply->status != 200) {
            why = fmt::format("127.0.0.1:{} answered {}", port, reply->statusText);
        } else {
            // The last argument turns exceptions off: a body that is not JSON gives a discarded
            // value, which fails the is_object test.
            auto status = nlohmann::json::parse(reply->body, nullptr, false);
            // The folder is compared before the pid, so another folder's agent on this port is
            // named by its folder. The comparison is of exact text.
            if (!status.is_object())
                why = fmt::format("127.0.0.1:{} did not answer as an agent does", port);
            else if (textOf(status, "data_dir") != dataDir)
                why = fmt::format("127.0.0.1:{} is the status endpoint of the agent of {}", port,
                                  text::forLog(textOf(status, "data_dir")));
            // Any program may listen on a free port and answer the same: only the process that
            // holds the folder's lock is its agent.
            else if (holder <= 0 || pidOf(status) != holder)
                why = fmt::format("127.0.0.1:{} answered for pid {}, which does not hold the data folder's lock",
                                  port, pidOf(status));
            else {
                out << statusLines(status) << std::flush;
                auto onAir = status.find("on_air");
                // Only a boolean true gives 0; a missing or odd on_air counts as not on air.
                return onAir != status.end() && onAir->is_boolean() && onAir->get<bool>() ? 0 : 1;
            }
        }
    }
    if (holder > 0) {
        err << fmt::format("OrvekStreamer Agent (pid {}) runs for {}, but {}\n", holder, dataDir, why) << std::flush;
        return 1;
    }
    // The reason in why is dropped here, as no agent exists for it to explain.
    err << fmt::format("No OrvekStreamer agent is running for {}\n", dataDir) << std::flush;
    return 2;
}

} // namespace orvek::monitor
