/*
 * Runs an icecast2 child process from a config written into a temporary folder and reads back its
 * status page over HTTP. Start, stop and restart take one mutex and then call the Locked helpers,
 * which expect it to be held. The status queries take no lock: they share only the atomic port
 * with the lifecycle calls and fetch the page anew each time, so they can run from another thread
 * during a restart. Mounts and titles are picked out of that page by one visitor.
 */
#include "support/icecast.h"

#include <algorithm>
#include <csignal>
#include <thread>

#include <sys/stat.h>

#include <httplib.h>

#include "common/files.h"
#include "support/poll.h"

namespace orvek::test {
namespace {

// Escapes what element text needs. Quotes stay as they are, so the result does not fit an
// attribute value: a&b<c becomes a&amp;b&lt;c.
std::string xmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

IcecastServer::IcecastServer(std::string sourcePassword) : m_password(std::move(sourcePassword)) {}

IcecastServer::~IcecastServer()
{
    stop();
}

std::string IcecastServer::url(const std::string& mount) const
{
    // The port is read at the time of the call: it is 0 before the first start, and a URL kept
    // across another start() can point to the old port.
    return "http://127.0.0.1:" + std::to_string(port()) + mount;
}

std::string IcecastServer::restart()
{
    // Held across both steps, so no other start or stop can come between them.
    std::lock_guard lock(m_lifecycle);
    stopLocked();
    // Stopping leaves m_port alone, so it still names the port just given up.
    return startLocked(port());
}

std::string IcecastServer::start()
{
    std::lock_guard lock(m_lifecycle);
    return startLocked(freePort());
}

std::string IcecastServer::startLocked(int port)
{
    // Set before the process starts, because status() in the polling loop below connects to this
    // port.
    m_port = port;
    // The result of mkdir is ignored because the folder already exists on a restart.
    const std::string logDir = m_dir.path() + "/log";
    ::mkdir(logDir.c_str(), 0755);
    const std::string config = m_dir.path() + "/icecast.xml";
    // The password fills three places: source, relay and, with a suffix, admin, so "pw" gives
    // "pw-admin". It is escaped because a bare & or < would make the XML malformed.
    writeFile(config, fmt::format(R"(<icecast>
  <location>test</location>
  <admin>test@localhost</admin>
  <limits>
    <clients>100</clients>
    <sources>20</sources>
    <queue-size>524288</queue-size>
    <client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout>
    <burst-size>65535</burst-size>
  </limits>
  <authentication>
    <source-password>{0}</source-password>
    <relay-password>{0}</relay-password>
    <admin-user>admin</admin-user>
    <admin-password>{0}-admin</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket>
    <port>{1}</port>
    <bind-address>127.0.0.1</bind-address>
  </listen-socket>
  <fileserve>1</fileserve>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>{2}</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging>
    <accesslog>access.log</accesslog>
    <errorlog>error.log</errorlog>
    <loglevel>3</loglevel>
  </logging>
  <security>
    <chroot>0</chroot>
  </security>
</icecast>
)",
                                  xmlEscape(m_password), port, xmlEscape(logDir)));

    // Nobody reads the child's output, and an unread pipe could fill up and block it. Its messages
    // are taken from error.log instead.
    SpawnOptions options;
    options.stdoutMode = SpawnOptions::Stream::Null;
    options.stderrMode = SpawnOptions::Stream::Null;
    options.killOnDestroy = true;
    auto child = ChildProcess::spawn({"/usr/bin/icecast2", "-c", config}, options);
    if (!child)
        return "cannot start icecast2: " + child.error().message();
    m_process.emplace(std::move(*child));

    // 300 rounds of 50 ms give about 15 s, plus the time the status requests take.
    for (int i = 0; i < 300; ++i) {
        if (status())
            return {};
        // An early exit, such as one over a rejected config, is reported at once instead of after
        // the full wait. If tryWait itself fails, polling goes on.
        if (auto ended = m_process->tryWait(); ended && *ended)
            return "icecast2 ended: " + (**ended).text() + "\n" + errorLog();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The child stays in m_process after this failure, so stop() or the destructor still has to
    // end it.
    return "icecast2 did not answer on port " + std::to_string(port) + "\n" + errorLog();
}

void IcecastServer::stop()
{
    std::lock_guard lock(m_lifecycle);
    stopLocked();
}

void IcecastServer::stopLocked()
{
    // Makes stopping harmless before a start and when repeated, as when the destructor follows an
    // explicit stop().
    if (!m_process)
        return;
    m_process->signal(SIGTERM);
    // Up to 100 waits of 20 ms, so 2 s to exit after SIGTERM. Unlike in the start loop, a failing
    // tryWait ends the wait too.
    for (int i = 0; i < 100; ++i) {
        if (auto ended = m_process->tryWait(); !ended || *ended)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_process.reset();  // kills and reaps if still there
}

std::optional<nlohmann::json> IcecastServer::status() const
{
    httplib::Client client("127.0.0.1", port());
    // Bounds one request, so that a server that accepts but never replies cannot hold up a polling
    // caller for long.
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(5));
    auto res = client.Get("/status-json.xsl");
    if (!res || res->status != 200)
        return std::nullopt;
    // Icecast 2.4 emits invalid JSON for some empty fields ("title": -); keep what parses.
    auto parsed = nlohmann::json::parse(res->body, nullptr, false);
    // With exceptions off, a parse error comes back as a discarded value. It counts as no answer,
    // so the polling callers simply try again.
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

// Each source the status lists, with its mount ("source" is absent, one object or an array).
template <class Visit>
void forEachSource(const std::optional<nlohmann::json>& s, Visit&& visit)
{
    if (!s || !s->contains("icestats"))
        return;
    const auto& stats = (*s)["icestats"];
    if (!stats.contains("source"))
        return;
    auto one = [&](const nlohmann::json& source) {
        if (source.contains("listenurl") && source["listenurl"].is_string()) {
            std::string listen = source["listenurl"];
            auto slash = listen.find('/', listen.find("://") + 3);
            visit(slash == std::string::npos ? listen : listen.substr(slash), source);
        }
    };
    if (stats["source"].is_array())
        for (const auto& source : stats["source"])
            one(source);
    else
        one(stats["source"]);
}

std::vector<std::string> IcecastServer::mounts() const
{
    // Stays empty both when no source is streaming and when the server gave no usable status.
    std::vector<std::string> out;
    forEachSource(status(), [&](std::string mount, const nlohmann::json&) { out.push_back(std::move(mount)); });
    return out;
}

// Icecast's status shows characters beyond Latin-1 as "&#NNNN;": back to UTF-8.
std::string withoutCharacterReferences(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t end = text.compare(i, 2, "&#") == 0 ? text.find(';', i) : std::string::npos;
        // In "&#1071;" the semicolon is 6 places after the ampersand; the limit of 9 leaves room
        // for seven digits. Longer or unterminated sequences are copied byte by byte as plain
        // text.
        if (end == std::string::npos || end - i > 9) {
            out += text[i++];
            continue;
        }
        const unsigned long c = std::stoul(text.substr(i + 2, end - i - 2));
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two UTF-8 bytes: 1071 is 0x42F, which gives 0xD0 and 0xAF.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Three UTF-8 bytes: 8217 is 0x2019, which gives 0xE2, 0x80 and 0x99.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        // Continues behind the semicolon, so decoded text is not decoded twice: "&#38;#65;" ends
        // as "&#65;".
        i = end + 1;
    }
    return out;
}

std::optional<std::string> IcecastServer::titleOf(const std::string& mount) const
{
    std::optional<std::string> title;
    forEachSource(status(), [&](const std::string& listed, const nlohmann::json& source) {
        if (listed == mount)
            title = source.contains("title") && source["title"].is_string()
                        ? withoutCharacterReferences(source["title"].get<std::string>())
                        : "";
    });
    return title;
}

bool IcecastServer::isListed(const std::string& mount) const
{
    // Kept in a variable because the iterator found below must not outlive the vector.
    const auto listed = mounts();
    return std::ranges::find(listed, mount) != listed.end();
}

bool IcecastServer::waitForMount(const std::string& mount, std::chrono::milliseconds timeout) const
{
    // A server that is down reads as not listed, so this can also wait across a restart.
    return eventually([&] { return isListed(mount); }, timeout, std::chrono::milliseconds(100));
}

std::string IcecastServer::errorLog() const
{
    // An unreadable or not yet created log gives an empty text, which lets the failure messages of
    // a start append it unconditionally.
    auto text = files::readFile(m_dir.path() + "/log/error.log");
    return text ? *text : std::string();
}

} // namespace orvek::test
