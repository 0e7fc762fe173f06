#include "monitor/status_query.h"

#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/text.h"
#include "monitor/snapshot.h"

namespace orvek::monitor {

int printStatus(int port, const std::string& dataDir, const std::function<pid_t()>& lockHolder, std::ostream& out,
                std::ostream& err)
{
    std::string why;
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
            auto status = nlohmann::json::parse(reply->body, nullptr, false);
            if (!status.is_object())
                why = fmt::format("127.0.0.1:{} did not answer as an agent does", port);
            else if (status.value("data_dir", std::string()) != dataDir)
                why = fmt::format("127.0.0.1:{} is the status endpoint of the agent of {}", port,
                                  text::outside(status.value("data_dir", std::string())));
            else {
                out << statusLines(status) << std::flush;
                return status.value("on_air", false) ? 0 : 1;
            }
        }
    }
    if (const pid_t holder = lockHolder(); holder > 0) {
        err << fmt::format("OrvekStreamer Agent (pid {}) runs for {}, but {}\n", holder, dataDir, why) << std::flush;
        return 1;
    }
    err << fmt::format("No OrvekStreamer agent is running for {}\n", dataDir) << std::flush;
    return 2;
}

} // namespace orvek::monitor
