/*
 * Formats log lines and hands each one to the outputs and to the live captures. One shared Sink
 * holds the file, the configured flag and the taps under a mutex; write keeps that mutex from the
 * choice of format to the last tap, so lines from different threads do not interleave and captures
 * see them in output order. A Capture registers a pointer to its tap when built and takes it out
 * when destroyed.
 */
#include "common/logger.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/timefmt.h"

namespace orvek::log {
namespace {

struct Sink {
    std::mutex mutex;
    std::FILE* file = nullptr;
    bool configured = false;
    std::vector<std::function<void(std::string_view)>*> taps;
};

// Built on first use, so logging already works while other static objects are being constructed.
Sink& sink()
{
    static Sink s;
    return s;
}

std::string_view baseName(std::string_view path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool writeAll(std::FILE* out, std::string_view text)
{
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size())
        return false;
    return std::fflush(out) == 0;
}

// A counter rather than a flag, so Muted objects can nest: the thread's lines flow again when the
// last one is gone.
thread_local int t_muted = 0;

} // namespace

Muted::Muted() { ++t_muted; }
Muted::~Muted() { --t_muted; }

struct Capture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> tap;
};

void write(const std::source_location& where, std::string_view message)
{
    if (t_muted > 0)
        return;
    std::string line = time::formatLogStamp(std::chrono::system_clock::now());
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.configured)
        line += fmt::format(" {}:{}: ", baseName(where.file_name()), where.line());
    else
        line += ' ';
    line += message;
    if (line.empty() || line.back() != '\n')
        line += '\n';

    if (s.configured) {
        // Each output on its own: a standard output that fails (a full disk, a closed pipe)
        // must not cost the file its lines.
        writeAll(stdout, line);
        if (s.file)
            writeAll(s.file, line);
    } else {
        writeAll(stderr, line);
    }
    // Taps get the message alone, without the stamp and without one trailing line break.
    std::string_view bare = message;
    if (!bare.empty() && bare.back() == '\n')
        bare.remove_suffix(1);
    // Taps run under the sink's mutex, which is not recursive, so a tap must not log.
    for (auto* tap : s.taps)
        (*tap)(bare);
}

void fatal(const std::source_location& where, std::string_view message)
{
    write(where, message);
    // _Exit runs no destructors or atexit handlers and may leave buffers unwritten, so open output
    // streams are flushed first.
    std::fflush(nullptr);
    std::_Exit(1);
}

void setFileOutput(std::FILE* file)
{
    std::lock_guard lock(sink().mutex);
    sink().file = file;
    sink().configured = true;
}

void reset()
{
    std::lock_guard lock(sink().mutex);
    sink().file = nullptr;
    sink().configured = false;
}

Capture::Capture() : m_state(new State)
{
    m_state->tap = [state = m_state](std::string_view message) {
        std::lock_guard lock(state->mutex);
        state->lines.emplace_back(message);
    };
    std::lock_guard lock(sink().mutex);
    sink().taps.push_back(&m_state->tap);
}

Capture::~Capture()
{
    {
        // write holds this mutex while it runs taps, so once the pointer is out no thread can
        // still be inside the tap and the state can be deleted.
        std::lock_guard lock(sink().mutex);
        auto& taps = sink().taps;
        taps.erase(std::remove(taps.begin(), taps.end(), &m_state->tap), taps.end());
    }
    delete m_state;
}

std::vector<std::string> Capture::lines() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->lines;
}

std::string Capture::text() const
{
    std::string out;
    // Works on the copy from lines(). The last message gets a line break too: "a" and "b" give
    // "a\nb\n".
    for (const auto& l : lines()) {
        out += l;
        out += '\n';
    }
    return out;
}

bool Capture::contains(std::string_view fragment) const
{
    std::lock_guard lock(m_state->mutex);
    return std::any_of(m_state->lines.begin(), m_state->lines.end(),
                       [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

void Capture::clear()
{
    std::lock_guard lock(m_state->mutex);
    m_state->lines.clear();
}

} // namespace orvek::log
