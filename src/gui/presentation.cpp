/*
 * Turns one agent view and the current time into texts, a light and button states. Control falls
 * through a ladder in present(): stopping, then starting, then not running each fill the result
 * and return early, so only a running agent reaches the second half. There the channel sets the
 * light, status and tray texts first, and the loudness progress and engine state are then appended
 * to them, so that order has to stay. The helpers above it format counts, countdowns and engine
 * figures, and fall back to an empty string or "--" when there is nothing to show. Nothing is kept
 * between calls.
 */
#include "gui/presentation.h"

#include <fmt/format.h>

#include "common/timefmt.h"
#include "gui/widgets.h"

namespace orvek::gui {
namespace {

const QString kNoValue = QStringLiteral("--");

// A missing key and a value of another type both give "--", so the caller needs no check of its
// own.
QString stringValue(const liquidsoap::StatusMap& map, const char* key)
{
    auto it = map.find(key);
    if (it == map.end())
        return kNoValue;
    if (auto* s = std::get_if<std::string>(&it->second))
        return qs(*s);
    return kNoValue;
}

// Counts as running only if the map is there, holds "running", and that value is a bool set to
// true. The type is tested before std::get, which would throw on another type.
bool engineRunning(const std::optional<liquidsoap::StatusMap>& engine)
{
    if (!engine)
        return false;
    auto it = engine->find("running");
    return it != engine->end() && std::holds_alternative<bool>(it->second) && std::get<bool>(it->second);
}

// " in 4s" while the moment is ahead, nothing once it has come.
std::string countdown(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now)
{
    if (at <= now)
        return "";
    // The added 999 ms round a part of a second up: 3.2 s ahead becomes 4.199 s and reads " in
    // 4s", while exactly 4 s still reads " in 4s".
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at - now + std::chrono::milliseconds(999)).count();
    return fmt::format(" in {}s", seconds);
}

// "20s", "1m5s": how long since a moment that has passed.
std::string elapsed(std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point now)
{
    // The system clock can be set back, which would put the moment ahead of now; the span is then
    // held at zero rather than going negative.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::max(now - since, std::chrono::system_clock::duration::zero()));
    return time::formatDuration(seconds);
}

// Progress of the first media pass only. An empty result tells present() to use its plain starting
// texts, as does a total that is still zero.
std::string syncing(const agent::AgentState& s)
{
    if (!s.FirstPass || s.MediaTotal <= 0)
        return "";
    return fmt::format("Syncing media {}/{}", grouped(s.MediaDone), grouped(s.MediaTotal));
}

} // namespace

std::string grouped(long long n)
{
    // The sign is taken off here and put back at the end, so the grouping counts digits alone:
    // -123456 gives "-123,456", with no comma after the minus.
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits left are a multiple of three. For 5000 that is at i
        // = 1, with three left, giving "5,000"; i > 0 keeps a three-digit number from starting
        // with one.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

// Each branch sets only what differs from the defaults of Presentation: grey light, Start on, Stop
// and Live off. A new early return has to fill both tray texts itself, since nothing after it
// runs.
Presentation present(const AgentRunner::View& view, std::chrono::system_clock::time_point now)
{
    using Light = Presentation::Light;
    using Busy = AgentRunner::Busy;
    const agent::AgentState& s = view.state;
    Presentation p;
    p.uptime = p.bandwidth = p.streamed = kNoValue;

    // Tested before everything else, so a stop that is under way shows even if the agent still
    // counts as running. Stop and Live keep their default of off, so no button is enabled here.
    if (view.busy == Busy::Stopping || s.Run == agent::RunPhase::Stopping) {
        p.light = Light::Amber;
        p.status = QStringLiteral("Stopping...");
        p.mode = QStringLiteral("Stopped");
        p.startEnabled = false;
        p.trayTitle = QStringLiteral("⏳ Stopping...");
        p.trayState = QStringLiteral("Stopping");
        return p;
    }
    // Covers the runner's own start or restart and the agent's starting phase, which can still
    // hold once the runner is no longer busy.
    if (view.busy == Busy::Starting || view.busy == Busy::Restarting || s.Run == agent::RunPhase::Starting) {
        const std::string sync = syncing(s);
        p.light = Light::Amber;
        p.status = QStringLiteral("Starting...");
        p.mode = sync.empty() ? QStringLiteral("Stopped") : qs(sync);
        p.startEnabled = false;
        p.stopEnabled = true; // cancels the start
        p.trayTitle = qs(sync.empty() ? "⏳ Starting..." : "⏳ " + sync);
        p.trayState = QStringLiteral("Starting");
        return p;
    }
    if (!view.running) {
        // A refused sign-in goes before startError, so the operator reads the reason and not the
        // general "Error". Start stays enabled in all the cases where the agent is not running.
        if (s.SignInRefused) {
            p.light = Light::Red;
            p.status = qs(std::string(agent::kSignInRefused));
            p.mode = QStringLiteral("Stopped");
            p.trayTitle = QStringLiteral("🔴 Sign-in refused");
            p.trayState = QStringLiteral("Sign-in refused");
            return p;
        }
        if (!view.startError.empty()) {
            p.light = Light::Red;
            p.status = QStringLiteral("Error");
            p.mode = qs("Failed: " + view.startError);
        } else {
            p.status = QStringLiteral("Disconnected");
            p.mode = QStringLiteral("Stopped");
        }
        p.trayTitle = QStringLiteral("⚫ Disconnected");
        p.trayState = QStringLiteral("Disconnected");
        return p;
    }

    // From here the agent is running, whatever its channel or engine is doing, so Stop and Live
    // are on even while offline.
    p.startEnabled = false;
    p.stopEnabled = true;
    p.liveEnabled = true;
    if (s.SignInRefused) {
        // Refused is not an outage: the operator has to act.
        p.light = Light::Red;
        p.status = qs(std::string(agent::kSignInRefused));
        p.trayTitle = QStringLiteral("🔴 Sign-in refused");
        p.trayState = QStringLiteral("Sign-in refused");
    } else if (s.Offline) {
        // The countdown brings its own leading space, and " now" has one for the same reason: the
        // text ends in "retrying in 4s" or "retrying now".
        const std::string next = countdown(s.ChannelRetryAt, now);
        p.light = Light::Amber;
        p.status = qs("On air from the local library — back end unreachable, retrying" +
                      (next.empty() ? std::string(" now") : next));
        p.trayTitle = QStringLiteral("🟠 Back end unreachable");
        p.trayState = QStringLiteral("Back end unreachable");
    } else {
        switch (s.Channel) {
        case agent::ChannelPhase::Connected:
            if (!s.HeartbeatError.empty()) {
                // The channel is up but the back end does not take our heartbeats.
                p.light = Light::Amber;
                p.status = qs("Heartbeat failed: " + s.HeartbeatError);
                p.trayTitle = QStringLiteral("🟠 Heartbeat failing");
                p.trayState = QStringLiteral("Heartbeat failing");
                break;
            }
            p.light = Light::Green;
            p.status = QStringLiteral("Connected");
            p.trayTitle = QStringLiteral("🟢 Connected");
            p.trayState = QStringLiteral("Connected");
            break;
        case agent::ChannelPhase::Reconnecting:
        case agent::ChannelPhase::Connecting: {
            const std::string next = countdown(s.ChannelRetryAt, now);
            p.light = Light::Amber;
            p.status = qs(next.empty() ? "Reconnecting…" : "Reconnecting… next try" + next);
            p.trayTitle = QStringLiteral("🟠 Reconnecting…");
            p.trayState = QStringLiteral("Reconnecting");
            break;
        }
        // The light is left at its default grey.
        case agent::ChannelPhase::Down:
            p.status = QStringLiteral("Disconnected");
            p.trayTitle = QStringLiteral("⚫ Disconnected");
            p.trayState = QStringLiteral("Disconnected");
            break;
        }
    }

    // Appended to whichever status was chosen above, so it has to come after the channel's
    // branches.
    if (s.LoudnessTotal > 0)
        p.status += qs(fmt::format(" — Measuring loudness {}/{}", grouped(s.LoudnessDone), grouped(s.LoudnessTotal)));

    // Stays empty only when the engine is on air and not silent; that case sets the mode itself.
    // Any text put here is a problem or a passing state, and the block after the switch shows it
    // in the mode and both tray texts.
    std::string engine;
    switch (s.Engine) {
    case agent::EnginePhase::OnAir:
        // Silence is tested before the mode, so a silent live show reads "Silent for 20s" and not
        // "Live".
        if (s.SilentSince) {
            engine = "Silent for " + elapsed(*s.SilentSince, now);
        } else if (s.Status.Mode == "live") {
            p.mode = QStringLiteral("🔴 Live");
            p.trayTitle += QStringLiteral(" - 🔴 Live");
        } else {
            p.mode = QStringLiteral("Automated");
            p.trayTitle += QStringLiteral(" - 📻 Auto");
        }
        break;
    case agent::EnginePhase::Restarting:
        // Only the start of the error text picks between the two wordings; the countdown adds " in
        // 4s" or, once the moment has come, nothing.
        engine = (s.EngineError.starts_with("Engine not responding") ? "Engine not responding — restarting"
                                                                     : "Engine down — restarting") +
                 countdown(s.EngineRetryAt, now);
        break;
    case agent::EnginePhase::Connecting:
        engine = "Connecting to Icecast...";
        break;
    case agent::EnginePhase::Unreachable:
        engine = "Not reaching Icecast: " + s.EngineError;
        break;
    case agent::EnginePhase::Waiting:
        engine = "Waiting for the streaming configuration";
        break;
    case agent::EnginePhase::Failed:
        engine = "Engine failed: " + s.EngineError;
        break;
    case agent::EnginePhase::Starting:
        engine = "Engine starting...";
        break;
    case agent::EnginePhase::Down:
        engine = "Engine down";
        break;
    }
    if (!engine.empty()) {
        p.mode = qs(engine);
        p.trayTitle += qs(" - ⚠️ " + engine);
        // A silent engine is still on air, so the tooltip keeps it apart from the phases where no
        // stream goes out.
        p.trayState += s.Engine == agent::EnginePhase::OnAir ? QStringLiteral(", silent") : QStringLiteral(", off air");
    }

    // A true result also means view.engine holds a map, which the lines below dereference.
    // Otherwise the three figures stay at "--".
    if (engineRunning(view.engine)) {
        p.uptime = stringValue(*view.engine, "uptime_formatted");
        p.streamed = stringValue(*view.engine, "total_streamed_formatted");
        // Shown unless the map holds "bitrate_kbps" as a 64-bit integer; a value of another type
        // leaves this text in place.
        p.bandwidth = QStringLiteral("128 kbps");
        if (auto it = view.engine->find("bitrate_kbps"); it != view.engine->end())
            if (auto* kbps = std::get_if<std::int64_t>(&it->second))
                p.bandwidth = qs(fmt::format("{} kbps", *kbps));
    }
    return p;
}

} // namespace orvek::gui
