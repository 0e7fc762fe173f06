// Feeds arbitrary bytes to the event channel's packet logic: every message must give an action
// without crashing, and what it gives must hold together.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ws/socketio.h"

using orvek::ws::Action;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);

    Action a = orvek::ws::parseMessage(input);
    if (a.kind == Action::Kind::Event) {
        // The payload is a piece of the message, and valid JSON on its own.
        if (a.payload.size() > size || input.find(a.payload) == std::string_view::npos)
            __builtin_trap();
        if (!a.payload.empty() && !nlohmann::json::accept(a.payload))
            __builtin_trap();
        // A name that needs no escaping frames into a message that reads back the same.
        bool plain = true;
        for (unsigned char c : a.name)
            plain = plain && c >= 0x20 && c != '"' && c != '\\';
        if (plain) {
            Action back = orvek::ws::parseMessage(orvek::ws::frameEvent(a.name, a.payload.empty() ? "null" : a.payload));
            if (back.kind != Action::Kind::Event || back.name != a.name)
                __builtin_trap();
            if (!a.payload.empty() && back.payload != a.payload)
                __builtin_trap();
        }
    } else if (a.kind == Action::Kind::ParseError) {
        if (a.logLine.rfind("Failed to parse event", 0) != 0)
            __builtin_trap();
    }

    // The same bytes as an API endpoint: the logged address never carries the token.
    static const std::string token = "\x01tok\x02";
    if (auto url = orvek::ws::buildChannelUrl(input, token)) {
        if (url->masked.find("token=***") == std::string::npos || url->masked.find("token=%01tok%02") != std::string::npos)
            __builtin_trap();
        if (url->url.find("token=%01tok%02") == std::string::npos)
            __builtin_trap();
    }
    return 0;
}
