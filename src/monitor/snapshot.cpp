/*
 * Reads the agent into a Snapshot and renders that as a verdict, as JSON bodies and as Prometheus
 * text. The JSON and metrics renderers take their on-air answer from verdictOf, so they agree for
 * the same snapshot. statusLines works from JSON instead of a Snapshot, so that it can print what
 * another process answered; the keys it looks up must match the ones statusJson writes.
 */
#include "monitor/snapshot.h"

#include <unistd.h>

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "common/files.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "common/version.h"
#include "config/data_layout.h"

namespace orvek::monitor {
namespace {

using agent::EnginePhase;
using agent::RunPhase;

// Engine errors come from Icecast and Liquidsoap: kept to one plain line.
std::string plain(const std::string& text) { return text::forLog(text); }

// The engine's error is added only for the phases that can follow a failure: unreachable,
// restarting and failed. With no error text the reason ends without a stray colon.
std::string engineReason(const agent::AgentState& s)
{
    const std::string why = s.EngineError.empty() ? "" : ": " + plain(s.EngineError);
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a phase is added. OnAir has no reason and falls out to the empty string.
    switch (s.Engine) {
    case EnginePhase::Down:
        return "engine down";
    case EnginePhase::Starting:
        return "engine starting";
    case EnginePhase::Waiting:
        return "waiting for the streaming configuration";
    case EnginePhase::Connecting:
        return "engine connecting to Icecast";
    case EnginePhase::Unreachable:
        return "not reaching Icecast" + why;
    case EnginePhase::Restarting:
        return "engine restarting" + why;
    case EnginePhase::Failed:
        return "engine failed" + why;
    case EnginePhase::OnAir:
        break;
    }
    return "";
}

double seconds(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

} // namespace

Snapshot takeSnapshot(const agent::Agent& agent, std::string stationID)
{
    // Initializers run in the order written, so the clock is read after the state. verdictOf
    // measures dead air up to this time.
    return Snapshot{
        .state = agent.GetState(),
        .counters = agent.GetCounters(),
        .version = std::string(kVersion),
        .stationID = std::move(stationID),
        .dataDir = config::DataLayout().dataDir(),
        .pid = static_cast<long>(::getpid()),
        .at = std::chrono::system_clock::now(),
    };
}

// The order of the tests decides which reason wins: the run phase first, then the engine, then
// silence. A stopping agent is therefore "stopping" even while its engine is on air, and a
// starting one can already be on air.
Verdict verdictOf(const Snapshot& snap)
{
    const agent::AgentState& s = snap.state;
    switch (s.Run) {
    case RunPhase::Stopped:
        return {false, "stopped"};
    case RunPhase::Stopping:
        return {false, "stopping"};
    case RunPhase::Starting:
    case RunPhase::Running:
        break;
    }
    if (s.Engine != EnginePhase::OnAir) {
        // An engine that is down is normal early in a start, so it reads as "starting" and not as
        // "engine down". Any later engine phase gives its own reason, such as "engine connecting
        // to Icecast".
        if (s.Run == RunPhase::Starting && s.Engine == EnginePhase::Down)
            return {false, s.FirstPass ? "starting: downloading the first track" : "starting"};
        return {false, engineReason(s)};
    }
    if (s.SilentSince) {
        // The cast drops the fraction, so 12.9 s counts as 12 s. Both times are wall-clock times:
        // if the clock is set back, the difference can be negative, and it is then shown as zero.
        const auto silent = std::chrono::duration_cast<std::chrono::seconds>(snap.at - *s.SilentSince);
        return {false, fmt::format("dead air for {}", time::formatDuration(std::max(silent, std::chrono::seconds(0))))};
    }
    return {true, ""};
}

nlohmann::json healthJson(const Snapshot& s)
{
    const Verdict v = verdictOf(s);
    nlohmann::json out = {{"status", v.onAir ? "on air" : "off air"}};
    // The key is left out while on air; statusJson differs here and carries an empty reason.
    if (!v.onAir)
        out["reason"] = v.reason;
    out["engine"] = agent::toString(s.state.Engine);
    out["mode"] = s.state.Status.Mode;
    out["channel"] = agent::toString(s.state.Channel);
    return out;
}

nlohmann::json statusJson(const Snapshot& s)
{
    const Verdict v = verdictOf(s);
    // last_pass starts as null and becomes an object only after a pass has ended, which is how
    // statusLines tells "none yet" from a pass that found nothing.
    nlohmann::json out = {
        {"on_air", v.onAir},
        {"reason", v.reason},
        {"run", agent::toString(s.state.Run)},
        {"engine", agent::toString(s.state.Engine)},
        {"mode", s.state.Status.Mode},
        {"channel", agent::toString(s.state.Channel)},
        {"offline", s.state.Offline},
        {"sign_in_refused", s.state.SignInRefused},
        {"live_connected", s.counters.LiveConnected},
        {"station_id", s.stationID},
        {"version", s.version},
        {"pid", s.pid},
        {"data_dir", s.dataDir},
        {"last_pass", nullptr},
    };
    // Seconds are rounded to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
    if (const auto& pass = s.counters.LastPass)
        out["last_pass"] = {{"ended", time::formatRfc3339(pass->Ended)},
                            {"seconds", std::round(pass->Seconds * 10) / 10},
                            {"tracks", pass->Tracks},
                            {"verified", pass->Verified},
                            {"missing", pass->Missing}};
    return out;
}

std::string statusLines(const nlohmann::json& st)
{
    // st has to be a JSON object: value falls back to its default for a missing key, but throws
    // when called on anything else. printStatus checks this before it calls.
    auto text = [&](const char* key) { return plain(st.value(key, std::string())); };
    std::string out = fmt::format("OrvekStreamer Agent v{} (pid {}), station {}\n", text("version"),
                                  st.value("pid", 0L), text("station_id"));
    if (st.value("on_air", false))
        out += "On air: yes\n";
    else
        out += fmt::format("On air: no ({})\n", text("reason"));
    out += fmt::format("Phase: {}, engine {}, mode {}\n", text("run"), text("engine"), text("mode"));
    std::string channel = text("channel");
    // When both flags are set, only the refused sign-in is shown.
    if (st.value("sign_in_refused", false))
        channel += " (sign-in refused: check the API key and secret)";
    else if (st.value("offline", false))
        channel += " (on air without the back end)";
    out += fmt::format("Channel: {}\n", channel);
    // The contains test comes first because operator[] on a const object must not be given a
    // missing key. The conditional yields a temporary, which the reference keeps alive to the end
    // of the function.
    const auto& pass = st.contains("last_pass") ? st["last_pass"] : nlohmann::json();
    if (pass.is_object())
        out += fmt::format("Last sync: {} ({}s), {} tracks, {} verified, {} missing\n",
                           plain(pass.value("ended", std::string())), pass.value("seconds", 0.0),
                           pass.value("tracks", 0), pass.value("verified", 0), pass.value("missing", 0));
    else
        out += "Last sync: none yet\n";
    out += fmt::format("Live: {}\n", st.value("live_connected", false) ? "connected" : "not connected");
    return out;
}

std::string metricsText(const Snapshot& s)
{
    std::string out;
    // Writes the HELP line, the TYPE line and one sample, so orvek_on_air ends in "orvek_on_air
    // 1". The value may be a number or text already formatted, and labels bring their own braces.
    // Help text goes out unescaped, so it must hold no line break or backslash.
    auto metric = [&](std::string_view name, std::string_view type, std::string_view help, auto value,
                      std::string_view labels = {}) {
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{}{} {}\n", name, help, name, type, name, labels, value);
    };
    const agent::Counters& c = s.counters;
    const Verdict v = verdictOf(s);
    metric("orvek_on_air", "gauge", "1 while the stream is at Icecast and not dead air.", v.onAir ? 1 : 0);
    metric("orvek_dead_air", "gauge", "1 while the stream is dead air.", s.state.SilentSince ? 1 : 0);
    // Formatted beforehand to fix three decimals: 12.5 goes out as 12.500.
    metric("orvek_dead_air_seconds_total", "counter", "Dead air on the stream so far.",
           fmt::format("{:.3f}", c.DeadAirSeconds));
    metric("orvek_engine_starts_total", "counter", "Engine processes started.", c.EngineStarts);
    metric("orvek_engine_restarts_total", "counter", "Engine restarts after it ended or stopped responding.",
           c.EngineRestarts);
    metric("orvek_channel_up", "gauge", "1 while the event channel to the back end is up.",
           s.state.Channel == agent::ChannelPhase::Connected ? 1 : 0);
    metric("orvek_channel_rebuilds_total", "counter", "Event channels built again after one went down.",
           c.ChannelRebuilds);
    metric("orvek_sign_ins_total", "counter", "Sign-ins the back end accepted.", c.SignIns);
    metric("orvek_last_heartbeat_timestamp_seconds", "gauge",
           "When the back end last took a heartbeat (0: not yet).",
           fmt::format("{:.3f}", c.LastHeartbeat ? seconds(*c.LastHeartbeat) : 0.0));
    // Before the first pass, a default MediaPass supplies the figures. The timestamp below tests
    // LastPass itself, so its 0 reliably means that no pass has ended.
    const agent::MediaPass pass = c.LastPass.value_or(agent::MediaPass{});
    metric("orvek_media_tracks_verified", "gauge", "Tracks of the station's list here and verified at the last pass.",
           pass.Verified);
    metric("orvek_media_tracks_missing", "gauge", "Tracks of the station's list missing at the last pass.",
           pass.Missing);
    metric("orvek_media_last_pass_timestamp_seconds", "gauge", "When the last media pass ended (0: none yet).",
           fmt::format("{:.3f}", c.LastPass ? seconds(pass.Ended) : 0.0));
    metric("orvek_media_last_pass_duration_seconds", "gauge", "How long the last media pass took.",
           fmt::format("{:.3f}", pass.Seconds));
    metric("orvek_media_downloaded_bytes_total", "counter", "Media file bytes received.", c.BytesDownloaded);
    metric("orvek_live_connected", "gauge", "1 while a live source is connected to the engine.",
           c.LiveConnected ? 1 : 0);
    // The value is a constant 1 and the version travels in the label. Doubled braces are fmt's
    // escape for single ones, so version 1.0.0 gives orvek_build_info{version="1.0.0"} 1.
    metric("orvek_build_info", "gauge", "The agent's version.", 1,
           fmt::format("{{version=\"{}\"}}", s.version));
    return out;
}

} // namespace orvek::monitor
