/*
 * Turns configuration values into the text of a Liquidsoap script, and later compares or patches
 * such text. renderScript hands one ScriptText to the section writers in turn, and each appends
 * whole lines. The order of sections counts, because later ones use names that earlier ones
 * define, such as fade_duration, dead_air, live and auto. Configuration strings enter as engine
 * expressions through stringLiteral or as comment text through commentText, both of which rely on
 * utf8Length. withLiveInput finds its lines by their opening text, so the writers and that
 * function must agree on the wording and on one argument per line.
 */
#include "liquidsoap/script.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "liquidsoap/reports.h"

namespace orvek::liquidsoap {
namespace {

constexpr std::string_view kStationURL = "https://orvekstreamer.com";
// writeHeader writes this and sameScript skips lines that begin with it, so a script stamped with
// another prefix compares as different even when the rest is equal.
constexpr std::string_view kGeneratedPrefix = "# Generated: ";

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there does not start one.
size_t utf8Length(std::string_view s, size_t i)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80)
        return 1;
    size_t n;
    char32_t cp;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII, and the last
    // range ends at F4 because F5 and above would lie past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // gives 0 and no read past it.
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 80 A8 starts as 0x2, becomes 0x80 and ends as
        // 0x2028.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Two-byte overlong forms need no test here, since the lead byte range has already shut them
    // out. E0 80 80 decodes to 0, which is below 0x800, and is refused.
    bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (overlong || surrogate || cp > 0x10FFFF)
        return 0;
    return n;
}

// U+0085, U+2028 and U+2029 end lines for some readers.
bool isLineSeparator(std::string_view seq)
{
    return seq == "\xC2\x85" || seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9";
}

// Makes the text between the quotes of a literal; the caller adds the quotes. It does not deal
// with "#{", which stringLiteral has to split before it calls this.
std::string escapeBody(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size();) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        size_t n = utf8Length(value, i);
        // Ordinary multi-byte characters are copied whole, so accented names stay readable in the
        // script.
        if (n > 1 && !isLineSeparator(value.substr(i, n))) {
            out.append(value.substr(i, n));
            i += n;
            continue;
        }
        if (n == 0 || n > 1) {
            // Invalid UTF-8 (the engine rejects the whole file) or a line separator: byte escapes.
            size_t count = n == 0 ? 1 : n;
            for (size_t k = 0; k < count; ++k)
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[i + k]));
            // A bad byte moves on by one only, so decoding starts afresh at the next byte: FF 41
            // becomes \xff followed by A. A separator is stepped over whole: U+2028 becomes
            // \xe2\x80\xa8.
            i += count;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Control characters without a short form above, and DEL, are written as two hex
            // digits: 0x1B becomes \x1b.
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\x{:02x}", c);
            else
                out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

// Only a finite positive length reaches a script; anything else would not parse or not fade.
double effectiveFade(double seconds)
{
    // Zero, negative values, NaN and infinity all become 1.5.
    return std::isfinite(seconds) && seconds > 0 ? seconds : 1.5;
}

// A threshold the engine can compare with: a finite level at or below full scale.
double effectiveThreshold(double db)
{
    // 0 is still accepted, while 3 or NaN becomes -50.
    return std::isfinite(db) && db <= 0 ? db : -50.0;
}

// The engine call that prints one report line.
std::string report(ReportKind kind)
{
    return fmt::format("report(\"{}\")", reportName(kind));
}

// The helper report() spells the same name out in its format string, so the two have to change
// together.
constexpr std::string_view kReportFunction = "report";

// The live input's lines, as rendered and as rewritten at each start.
constexpr std::string_view kLiveInputComment[] = {"# Live input: this computer's own capture only",
                                                   "# Live input: live sources from other computers too"};
// Serves both to write the bind line and to recognise it in withLiveInput, hence the opening
// parenthesis at its end.
constexpr std::string_view kBindSetting = "settings.harbor.bind_addrs.set(";
constexpr std::string_view kHarborInput = "live = input.harbor(";

// How much the harbor holds before it plays a source: this computer's own capture comes
// steadily and is live again soon after it connects; a source over a network needs room for
// its jitter.
struct HarborBuffer {
    // Seconds kept as script text, because they are pasted in unchanged and need their decimal
    // point there. In both pairs max stays above buffer.
    std::string_view buffer, max;
};
HarborBuffer harborBuffer(bool remote)
{
    return remote ? HarborBuffer{"1.5", "5.0"} : HarborBuffer{"0.5", "2.0"};
}

std::string bindLine(bool remote)
{
    return fmt::format("{}[\"{}\"])", kBindSetting, remote ? "0.0.0.0" : "127.0.0.1");
}

} // namespace

// Cuts the value between each '#' and the '{' after it, escapes the pieces one by one and joins
// them: a#{b becomes ("a#" ^ "{b"). The parentheses let the result stand wherever a single literal
// could, for instance in front of another ^.
std::string stringLiteral(std::string_view value)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty value. Such a
    // value skips the loop and comes out as an empty pair of quotes.
    for (size_t i = 0; i + 1 < value.size(); ++i) {
        if (value[i] == '#' && value[i + 1] == '{') {
            // The '#' ends this piece and the '{' begins the next. Both are ASCII, so the cut does
            // not fall inside a multi-byte character.
            parts.push_back(value.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    parts.push_back(value.substr(start));
    if (parts.size() == 1)
        return "\"" + escapeBody(value) + "\"";
    std::string out = "(";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k)
            out += " ^ ";
        out += "\"" + escapeBody(parts[k]) + "\"";
    }
    return out + ")";
}

// A line break in a station name would otherwise end the comment and leave the rest of the name to
// be read as script code. A character is replaced by one byte or copied, so the result is never
// longer than the input.
std::string commentText(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size();) {
        size_t n = utf8Length(value, i);
        if (n == 0) {
            out += '?';
            ++i;
        } else if (n > 1) {
            if (isLineSeparator(value.substr(i, n)))
                out += ' ';
            else
                out.append(value.substr(i, n));
            i += n;
        } else {
            unsigned char c = static_cast<unsigned char>(value[i]);
            out += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
            ++i;
        }
    }
    return out;
}

namespace {

// The script as it is written, a line at a time.
struct ScriptText {
    std::string text;

    // Takes the line without its line break. A break inside the argument would upset
    // withLiveInput, which works line by line.
    void line(std::string_view l)
    {
        text.append(l);
        text += '\n';
    }

    // Reports a source's dead air (silent for the dead-air time) and its end (sound again, for
    // minNoise seconds when given).
    void watchSilence(std::string_view source, std::string_view minNoise, ReportKind silent, ReportKind sound)
    {
        // The result is bound to the source's own name again, so whatever the script says about
        // that name further down refers to the watched source.
        line(fmt::format("{} = blank.detect(", source));
        line("  max_blank=dead_air,");
        if (!minNoise.empty())
            line(fmt::format("  min_noise={},", minNoise));
        line("  threshold=dead_air_threshold,");
        line("  track_sensitive=false,");
        line(fmt::format("  on_noise=fun () -> {},", report(sound)));
        // The handler for silence and the source are the unlabelled arguments of blank.detect, so
        // the handler has to come before the source.
        line(fmt::format("  fun () -> {},", report(silent)));
        line(fmt::format("  {}", source));
        line(")");
    }
};

// The one test for whether dead air is on; a negative time counts as off. writeReports defines
// dead_air and dead_air_threshold under this test, so any section that uses them has to ask it
// too, or the script names undefined variables.
bool watchesDeadAir(const LiquidsoapConfig& c)
{
    return c.DeadAirSeconds > 0;
}

void writeHeader(ScriptText& s, const LiquidsoapConfig& c)
{
    s.line("#!/usr/bin/liquidsoap");
    s.line("");
    s.line("# OrvekStreamer Liquidsoap Configuration");
    s.line(fmt::format("# Station: {} ({})", commentText(c.StationName), commentText(c.StationID)));
    // The stamp has a line to itself so that sameScript can leave it out without losing anything
    // else.
    s.line(fmt::format("{}{}", kGeneratedPrefix, commentText(c.GeneratedAt)));
    s.line("");
}

// The engine's log, its audio format, where the live input listens, and the fade length.
void writeSettings(ScriptText& s, const LiquidsoapConfig& c)
{
    s.line("# ===== SETTINGS =====");
    s.line("# Every setting uses its own set() call: the one form that Liquidsoap");
    s.line("# 2.1 through 2.3 and later all accept.");
    s.line("# Engine log file");
    s.line("settings.log.file.set(true)");
    s.line(fmt::format("settings.log.file.path.set({})", stringLiteral(c.LogPath)));
    s.line("settings.log.level.set(3)");
    s.line("# Frame and buffer settings for smooth playback");
    s.line("settings.frame.audio.samplerate.set(44100)");
    s.line("settings.frame.audio.channels.set(2)");
    // The flag serves as the index: false picks the first text, true the second. The comment must
    // stay directly above the bind line, since withLiveInput looks for it only there.
    s.line(kLiveInputComment[c.HarborRemote]);
    s.line(bindLine(c.HarborRemote));
    s.line("");

    s.line("# Fade duration for smooth transitions (seconds)");
    // One decimal is always written, because the engine tells floats from integers by the point: 2
    // becomes 2.0.
    s.line(fmt::format("fade_duration = {:.1f}", effectiveFade(c.FadeDuration)));
    s.line("");
}

// The report function, and the dead-air values the silence watches use.
void writeReports(ScriptText& s, const LiquidsoapConfig& c)
{
    s.line("# ===== REPORTS =====");
    s.line("# What the engine does, one line each on its standard output for the agent that runs it");
    // Stands before the inputs and outputs because their handlers call it.
    s.line(fmt::format("def {}(event)", kReportFunction));
    s.line(fmt::format("  print({} ^ event)", stringLiteral(kReportPrefix)));
    s.line("end");
    if (watchesDeadAir(c)) {
        s.line("# Dead air: this long below the threshold (seconds, dBFS)");
        // The dot after the whole number makes it a float for the engine: 20 gives "dead_air =
        // 20.".
        s.line(fmt::format("dead_air = {}.", c.DeadAirSeconds));
        s.line(fmt::format("dead_air_threshold = {:.1f}", effectiveThreshold(c.DeadAirThresholdDB)));
    }
    s.line("");
}

// The harbor, and with dead air watched, a silent live source stripped.
void writeLiveInput(ScriptText& s, const LiquidsoapConfig& c)
{
    s.line("# ===== INPUTS =====");
    s.line("# Live input via Harbor (for DJ software or microphone streaming)");
    // Has to begin exactly as kHarborInput does, or withLiveInput does not find the input. For the
    // same reason each argument below has its own line and the closing parenthesis stands alone.
    s.line("live = input.harbor(");
    s.line("  \"live\",");
    s.line(fmt::format("  port={},", c.HarborPort));
    s.line(fmt::format("  password={},", stringLiteral(c.HarborPassword)));
    const HarborBuffer buffer = harborBuffer(c.HarborRemote);
    s.line(fmt::format("  buffer={},", buffer.buffer));
    s.line(fmt::format("  max={},", buffer.max));
    s.line("  # The show's title comes as UTF-8");
    s.line("  metadata_charset=\"UTF-8\",");
    s.line(fmt::format("  on_connect=fun (_) -> {},", report(ReportKind::LiveConnected)));
    s.line(fmt::format("  on_disconnect=fun () -> {}", report(ReportKind::LiveDisconnected)));
    s.line(")");
    if (watchesDeadAir(c)) {
        s.line("# A live source silent for the dead-air time hands back to automation until it has had");
        s.line("# sound for 3 seconds");
        // The detector is put inside the strip that follows, so it still hears the silent source
        // that the strip withholds. Both ask for 3 seconds of sound, so the report and the return
        // to live go by the same measure.
        s.watchSilence("live", "3.", ReportKind::LiveSilent, ReportKind::LiveSound);
        s.line("live = blank.strip(id=\"live\", max_blank=dead_air, min_noise=3., threshold=dead_air_threshold, "
               "track_sensitive=false, live)");
    }
}

// Automation: the playlist (at each track's gain, silent tracks skipped), the filler when it
// cannot play, and the crossfade between its tracks.
void writeAutomation(ScriptText& s, const LiquidsoapConfig& c)
{
    // The playlist passes through optional stages: gain, then skipping and stripping. Each stage
    // takes the one before it by name, so the name used further down depends on which stages were
    // written.
    const bool deadAir = watchesDeadAir(c);
    s.line("# Automation playlist, re-read whenever the file changes on disk");
    s.line("playlist_source = playlist(");
    s.line(fmt::format("  {},", stringLiteral(c.PlaylistPath)));
    s.line("  mode=\"randomize\",");
    s.line("  reload_mode=\"watch\"");
    s.line(")");
    // The source the rest of automation hears: the playlist, at each track's own gain.
    const char* played = "playlist_source";
    if (c.Loudness) {
        s.line("# Each track at the gain its playlist entry carries (liq_amplify): every track equally loud");
        // The factor 1. holds for tracks whose entry carries no liq_amplify. The gain comes before
        // the silence watch, which therefore measures the level as it is played.
        s.line("playlist_gained = amplify(override=\"liq_amplify\", 1., playlist_source)");
        played = "playlist_gained";
    }
    if (deadAir) {
        s.line("# A track silent for the dead-air time is skipped");
        s.line("playlist_skipping = blank.detect(");
        s.line("  max_blank=dead_air,");
        s.line("  threshold=dead_air_threshold,");
        // The skip goes to playlist_source itself, not to the gained or watched source around it.
        s.line(fmt::format("  fun () -> begin {}; playlist_source.skip() end,", report(ReportKind::TrackSkipped)));
        s.line(fmt::format("  {}", played));
        s.line(")");
        s.line("# Still silent 2 seconds after a skip (the next track silent too): the filler plays until a");
        s.line("# track has sound");
        // The two extra seconds give the skip its chance first: with dead_air at 20, the track is
        // skipped at 20 seconds and the filler takes over at 22. track_sensitive=false lets the
        // count run on across the skip.
        s.line("playlist_checked = blank.strip(max_blank=dead_air + 2., min_noise=1., threshold=dead_air_threshold, "
               "track_sensitive=false, playlist_skipping)");
    }
    s.line("# Filler audio for when the playlist cannot play");
    s.line(fmt::format("fallback_audio = single({})", stringLiteral(c.FallbackPath)));
    s.line("# Automation: the playlist, or the filler at once when the playlist cannot play");
    // playlist_checked exists only when dead air is watched; otherwise the fallback takes the last
    // stage that was written.
    s.line(fmt::format("auto_base = fallback(track_sensitive=false, [{}, fallback_audio])",
                       deadAir ? "playlist_checked" : played));
    s.line("# Crossfade between automation tracks");
    s.line("auto = crossfade(duration=fade_duration, auto_base)");
    s.line("");
}

// Has to come after the fade length is defined and before the source selection, which names this
// function twice. With normalisation each of the two sources would be mixed in at half its level.
void writeTransitions(ScriptText& s)
{
    s.line("# ===== TRANSITIONS =====");
    s.line("# Outgoing source fades out while the incoming one fades in, mixed without normalisation");
    s.line("def crossfade_transition(a, b)");
    s.line("  add(");
    s.line("    normalize=false,");
    s.line("    [fade.out(duration=fade_duration, a), fade.in(duration=fade_duration, b)]");
    s.line("  )");
    s.line("end");
    s.line("");
}

// Live or automation, never failing; the stream's own dead air and the sign of life.
void writeSourceSelection(ScriptText& s, const LiquidsoapConfig& c)
{
    s.line("# ===== SOURCE SELECTION =====");
    s.line("# Live whenever a live source is connected, else automation; crossfade both ways (the outgoing");
    s.line("# source is heard only for the fade)");
    s.line("radio = switch(");
    s.line("  track_sensitive=false,");
    s.line("  transition_length=fade_duration,");
    s.line("  transitions=[crossfade_transition, crossfade_transition],");
    // The first choice whose condition holds wins, so live comes first and the constant true makes
    // automation the rest. With dead air watched, live is by now the stripped source, which is not
    // ready while silent, and that is what hands back to automation.
    s.line("  [({source.is_ready(live)}, live), ({true}, auto)]");
    s.line(")");
    s.line("# Never fail: silence stands in when nothing can play");
    s.line("radio = mksafe(radio)");
    if (watchesDeadAir(c)) {
        s.line("# Dead air on the stream itself, and its end");
        // Wrapped around the source after mksafe, so the silence that stands in for a failed
        // source counts as dead air too. No minimum is given for the sound that ends it.
        s.watchSilence("radio", "", ReportKind::OutputSilent, ReportKind::OutputSound);
    }
    s.line("# A sign of life every second with the streaming clock's time: an engine whose clock stopped");
    s.line("# (its output blocked) goes on running threads but reports the same time");
    // Built by hand rather than with report(), because the event is put together while the engine
    // runs: the kind's name, a blank and the time.
    s.line(fmt::format("thread.run(every=1., fun () -> {}(\"{} \" ^ string_of(source.time(radio))))", kReportFunction,
                       reportName(ReportKind::Alive)));
    s.line("");
}

void writeIcecastOutput(ScriptText& s, const LiquidsoapConfig& c)
{
    s.line("# ===== OUTPUT TO ICECAST =====");
    s.line("# Station stream: MP3 at 128 kbps to the Icecast mount");
    s.line("output.icecast(");
    s.line("  %ffmpeg(format=\"mp3\", %audio(codec=\"libmp3lame\", b=\"128k\")),");
    s.line(fmt::format("  host={},", stringLiteral(c.IcecastHost)));
    s.line(fmt::format("  port={},", c.IcecastPort));
    s.line(fmt::format("  user={},", stringLiteral(c.IcecastUsername)));
    s.line(fmt::format("  password={},", stringLiteral(c.IcecastPassword)));
    s.line(fmt::format("  mount={},", stringLiteral(c.IcecastMount)));
    s.line(fmt::format("  name={},", stringLiteral(c.StationName)));
    // The name is joined on before escaping, so the whole description becomes one expression.
    s.line(fmt::format("  description={},", stringLiteral("OrvekStreamer - " + c.StationName)));
    s.line(fmt::format("  url={},", stringLiteral(kStationURL)));
    s.line("  genre=\"Various\",");
    s.line("  public=false,");
    s.line(fmt::format("  on_connect=fun () -> {},", report(ReportKind::OutputConnected)));
    s.line(fmt::format("  on_disconnect=fun () -> {},", report(ReportKind::OutputDisconnected)));
    // Runs of line breaks in the error become one blank, since a report has to stay on one line.
    // The 3. at the end is the handler's result, the seconds to wait before connecting again.
    s.line(fmt::format("  on_error=fun (e) -> begin {}(\"{} \" ^ string.replace(pattern=\"[\\r\\n]+\", fun (_) -> \" \", e)); 3. end,",
                       kReportFunction, reportName(ReportKind::OutputError)));
    s.line("  radio");
    s.line(")");
}

} // namespace

std::string renderScript(const LiquidsoapConfig& c)
{
    ScriptText s;
    writeHeader(s, c);
    writeSettings(s, c);
    writeReports(s, c);
    writeLiveInput(s, c);
    writeAutomation(s, c);
    writeTransitions(s);
    writeSourceSelection(s, c);
    writeIcecastOutput(s, c);
    // A member of a local is not moved by a plain return, so without std::move the whole text
    // would be copied.
    return std::move(s.text);
}

bool scriptReports(std::string_view script)
{
    // Looks for the prefix as it is, which works as long as stringLiteral writes it into the
    // script unescaped and unsplit.
    return script.find(kReportPrefix) != std::string_view::npos;
}

bool sameScript(std::string_view a, std::string_view b)
{
    // The lines of a script, with the stamp's left out.
    auto lines = [](std::string_view text) {
        // The views point into the two arguments and are needed only until the comparison is done.
        // A missing line break at the very end makes no difference: "a" and "a\n" both give one
        // line.
        std::vector<std::string_view> out;
        while (!text.empty()) {
            const size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            if (!line.starts_with(kGeneratedPrefix))
                out.push_back(line);
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
        return out;
    };
    return lines(a) == lines(b);
}

// Splits the script into lines, replaces those it recognises and joins them again. Lines are
// recognised by how they begin after their indentation, so commented-out settings are passed over.
// A script with neither a bind line nor a harbor input comes back unchanged.
std::string withLiveInput(std::string_view script, const LiveInput& input)
{
    std::vector<std::string> lines;
    for (std::string_view rest = script; !rest.empty();) {
        const size_t end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    auto indentOf = [](const std::string& l) { return l.substr(0, l.find_first_not_of(" \t")); };
    // The view points into the line itself and is void once that line is replaced, so the tests on
    // it have to come before the assignment.
    auto trimmed = [](const std::string& l) {
        const size_t at = l.find_first_not_of(" \t");
        return at == std::string::npos ? std::string_view() : std::string_view(l).substr(at);
    };
    bool bound = false;
    // The number of lines stands for "not found".
    size_t harbor = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view t = trimmed(lines[i]);
        if (t.starts_with(kBindSetting)) {
            lines[i] = indentOf(lines[i]) + bindLine(input.Remote);
            // Only a comment directly above is brought up to date, so that it does not contradict
            // the new address.
            if (i > 0 && trimmed(lines[i - 1]).starts_with("# Live input:"))
                lines[i - 1] = indentOf(lines[i - 1]) + std::string(kLiveInputComment[input.Remote]);
            bound = true;
        } else if (t.starts_with(kHarborInput) && harbor == lines.size()) {
            harbor = i;
            // Its arguments, one a line, up to the closing parenthesis.
            for (size_t k = i + 1; k < lines.size() && trimmed(lines[k]) != ")"; ++k) {
                const std::string_view arg = trimmed(lines[k]);
                // Kept as it was found, because the last argument has no comma. It points at a
                // literal, so it outlives the line that is replaced below.
                const std::string_view comma = arg.ends_with(',') ? "," : "";
                if (arg.starts_with("port="))
                    lines[k] = fmt::format("{}port={}{}", indentOf(lines[k]), input.Port, comma);
                else if (arg.starts_with("password="))
                    lines[k] = fmt::format("{}password={}{}", indentOf(lines[k]), stringLiteral(input.Password), comma);
                else if (arg.starts_with("buffer="))
                    lines[k] = fmt::format("{}buffer={}{}", indentOf(lines[k]), harborBuffer(input.Remote).buffer, comma);
                else if (arg.starts_with("max="))
                    lines[k] = fmt::format("{}max={}{}", indentOf(lines[k]), harborBuffer(input.Remote).max, comma);
            }
        }
    }
    // Done after the loop, because inserting earlier would shift the indices it works with. The
    // setting goes in front of the input it applies to.
    if (!bound && harbor < lines.size()) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(harbor),
                     {std::string(kLiveInputComment[input.Remote]), bindLine(input.Remote)});
    }
    std::string out;
    out.reserve(script.size() + 128);
    for (size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        // The last line gets a line break only if the script ended with one.
        if (i + 1 < lines.size() || script.ends_with('\n'))
            out += '\n';
    }
    return out;
}

} // namespace orvek::liquidsoap
