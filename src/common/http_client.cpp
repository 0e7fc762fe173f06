/*
 * Sends HTTP requests through one reusable libcurl handle per Client and returns the reply or a
 * described failure. The public send overloads lead to sendWith, which checks the request, takes
 * the lock, sets up the handle and runs the transfer; libcurl then calls onHeader, onBody and
 * onProgress, which share one Transfer on sendWith's stack. exchange adds its own size limit on
 * top by passing a sink. An HTTP status such as 404 is a normal reply here, not an error.
 */
#include "common/http_client.h"

#include <cctype>
#include <mutex>

#include <curl/curl.h>

#include "common/text.h"

namespace orvek::http {
namespace {

constexpr size_t kDefaultMaxBody = 64u << 20;

struct GlobalInit {
    GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// State of a single transfer, reached by the callbacks through their user pointer. At most one of
// the two sinks is set; with neither, the body goes to buffer and maxBody applies.
struct Transfer {
    const BodySink* sink = nullptr;
    const HeadedBodySink* headedSink = nullptr;
    Head head;
    std::string* buffer = nullptr;
    size_t maxBody = kDefaultMaxBody;
    long status = 0;
    std::string statusText;
    bool aborted = false;
    bool tooLarge = false;
    std::stop_token stop;
    CURL* curl = nullptr;
};

// libcurl passes one header line at a time, without a terminating zero. The blank line that ends
// the head holds no colon and is skipped.
size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line per hop of a redirect; keep the last one.
        auto sp = line.find(' ');
        std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n'))
            rest.remove_suffix(1);
        t->statusText = std::string(rest);
        t->status = 0;
        // Builds the code from the first three characters: "404 Not Found" gives 4, 40, 404.
        for (char c : rest.substr(0, 3))
            if (c >= '0' && c <= '9')
                t->status = t->status * 10 + (c - '0');
        // Starting a new Head drops the fields of the previous hop, so the Location of a 302 does
        // not show up beside the final 200.
        t->head = Head{t->status, {}};
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        t->head.fields.emplace_back(std::move(name), std::string(value));
    }
    // Any other count would make libcurl fail the transfer.
    return size * count;
}

// Hands each chunk to the sink, or collects it when there is none. CURL_WRITEFUNC_ERROR ends the
// transfer with CURLE_WRITE_ERROR; aborted and tooLarge tell sendWith which case it was.
size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code)
        t->status = code;
    t->head.status = t->status;
    if (t->sink || t->headedSink) {
        const bool more = t->sink ? (*t->sink)(t->status, std::string_view(data, n))
                                  : (*t->headedSink)(t->head, std::string_view(data, n));
        if (!more) {
            t->aborted = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }
    // Tested before appending, so the buffer stays within the limit: with 8 bytes held and a limit
    // of 10, a chunk of 2 fits and one of 3 fails.
    if (t->buffer->size() + n > t->maxBody) {
        t->tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->buffer->append(data, n);
    return n;
}

// libcurl calls this during the transfer, also while no data arrives, so a stop request is noticed
// on a stalled connection. A nonzero return ends it with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* t = static_cast<Transfer*>(user);
    return t->stop.stop_requested() ? 1 : 0;
}

} // namespace

struct Client::Impl {
    std::chrono::milliseconds timeout;
    size_t maxBody = kDefaultMaxBody;
    std::stop_token stop;
    // Guards the handle, which libcurl does not allow two threads to use at once; mutable because
    // send is const.
    mutable std::mutex mutex;
    CURL* curl = nullptr;
};

Client::Client(std::chrono::milliseconds timeout) : m_impl(std::make_unique<Impl>())
{
    // A function-local static is initialised once even when several threads build their first
    // Client together, and before any handle is created.
    static GlobalInit init;
    m_impl->timeout = timeout;
    m_impl->curl = curl_easy_init();
}

Client::~Client()
{
    if (m_impl->curl)
        curl_easy_cleanup(m_impl->curl);
}

void Client::setStopToken(std::stop_token token) { m_impl->stop = std::move(token); }
void Client::setMaxBodyBytes(size_t bytes) { m_impl->maxBody = bytes; }

Result<Response> Client::send(const Request& request) const { return send(request, BodySink()); }

std::string Head::field(std::string_view name) const
{
    // The comparison is exact and onHeader stores names in lower case, so "Content-Range" would
    // find nothing while "content-range" does.
    for (const auto& [key, value] : fields)
        if (key == name)
            return value;
    return {};
}

Result<Response> Client::send(const Request& request, const HeadedBodySink& sink) const
{
    // An empty std::function becomes a null pointer, which makes onBody buffer the body instead of
    // calling it.
    return sendWith(request, nullptr, sink ? &sink : nullptr);
}

Result<Response> Client::send(const Request& request, const BodySink& sink) const
{
    return sendWith(request, sink ? &sink : nullptr, nullptr);
}

Result<Response> Client::sendWith(const Request& request, const BodySink* sink, const HeadedBodySink* headedSink) const
{
    const std::string method = request.method.empty() ? "GET" : request.method;
    auto failed = [&](std::string_view reason) { return std::unexpected(requestError(method, request.url, reason)); };
    if (text::hasControlCharacter(request.url))
        return failed("invalid control character in URL");
    for (const auto& [name, value] : request.headers)
        if (text::hasControlCharacter(name) || text::hasControlCharacter(value))
            return failed(fmt::format("invalid header field value for \"{}\"", text::forLog(name)));

    // Held until the transfer is over, sink calls included. A sink must therefore not send on the
    // same Client: the mutex is not recursive.
    std::lock_guard lock(m_impl->mutex);
    CURL* curl = m_impl->curl;
    if (!curl)
        return failed("cannot create HTTP handle");
    // Clears the options of the previous request but keeps open connections for reuse. Every
    // option the request needs has to be set again below.
    curl_easy_reset(curl);

    Response response;
    Transfer t;
    t.sink = sink;
    t.headedSink = headedSink;
    t.buffer = &response.body;
    t.maxBody = m_impl->maxBody;
    t.stop = m_impl->stop;
    t.curl = curl;

    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets get the same limit, so a reply cannot lead the client to another scheme
    // such as file.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
    if (m_impl->timeout.count() > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_impl->timeout.count()));

    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
        // Changes only the method word; whether a body goes out depends on the POSTFIELDS options
        // below.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // libcurl keeps this pointer without copying, which works because request outlives the
        // blocking perform call. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (request.method == "POST") {
        // Without fields, libcurl would take a POST body from its read callback, by default
        // standard input.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    }

    curl_slist* headers = nullptr;
    // No "Expect: 100-continue" round trip.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(curl);
    // The handle refers to this list, so it is freed only after perform, and the option is then
    // cleared to leave no pointer to freed memory.
    curl_slist_free_all(headers);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    // The code is 0 when no reply came; the status recorded by the callbacks then stands.
    if (code)
        t.status = code;
    response.status = t.status;
    response.statusText = t.statusText.empty() ? std::to_string(t.status) : t.statusText;
    response.aborted = t.aborted;

    // A sink that returned false counts as success, with aborted set in the response. A body over
    // the limit also ends in CURLE_WRITE_ERROR but leaves aborted false, so it goes on to the
    // error below.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.aborted))
        return response;
    // Prefers libcurl's detailed message; errbuf stays empty when there is none, and the general
    // text for the code is used.
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (t.tooLarge)
        reason = fmt::format("response body larger than {} bytes", t.maxBody);
    else if (rc == CURLE_ABORTED_BY_CALLBACK)
        reason = "request cancelled";
    return failed(reason);
}

// Collects the body through a sink, so the limit here is maxBodyBytes and the client's own body
// limit does not apply.
std::expected<Response, ExchangeError> exchange(const Client& client, const Request& request, size_t maxBodyBytes)
{
    Response reply;
    bool gotBody = false;
    bool tooLarge = false;
    auto sink = [&](long status, std::string_view chunk) {
        gotBody = true;
        reply.status = status;
        if (reply.body.size() + chunk.size() > maxBodyBytes) {
            tooLarge = true;
            return false;
        }
        reply.body.append(chunk);
        return true;
    };
    // The lambda takes a long status, so only the BodySink overload accepts it.
    auto response = client.send(request, sink);
    if (!response)
        return std::unexpected(ExchangeError{gotBody, reply.status, response.error()});
    // Stopping from the sink makes send succeed, so the overrun has to be checked separately.
    if (tooLarge)
        return std::unexpected(
            ExchangeError{true, reply.status, Error(fmt::format("reply body larger than {} bytes", maxBodyBytes))});
    // Needed for a reply without a body, where the sink never ran and reply.status is still 0.
    reply.status = response->status;
    reply.statusText = response->statusText;
    return reply;
}

// The address is redacted before it is made fit for the log, so credentials do not reach the
// message through url.
Error requestError(std::string_view method, std::string_view url, std::string_view reason)
{
    return Error(fmt::format("{} {}: {}", method, text::forLog(text::redactUrl(url)), text::forLog(reason)));
}

std::pair<std::string, std::string> bearer(std::string_view token)
{
    return {"Authorization", fmt::format("Bearer {}", token)};
}

} // namespace orvek::http
