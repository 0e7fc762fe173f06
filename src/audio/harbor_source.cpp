/*
 * Opens TCP connections to the engine's live input and speaks just enough HTTP/1.0 to start a
 * source stream or update its title. Both jobs take the same path: fix one deadline, dial, send a
 * request with Basic credentials, read the status line and judge its code. After a 200 the source
 * connection keeps its descriptor, and the audio follows on that same socket; a metadata update
 * uses a separate connection that lasts for one call. While connecting a source, only a 401 or 403
 * answer marks the error as refused.
 */
#include "audio/harbor_source.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace orvek::audio {
namespace {

using Clock = std::chrono::steady_clock;

// A passed deadline gives 0, because poll takes a negative timeout as "wait forever"; with 0 it
// still reports a descriptor that is already ready.
int millisLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

std::unexpected<SourceError> failed(std::string message, bool refused = false)
{
    return std::unexpected(SourceError{refused, Error(std::move(message))});
}

// A connected socket to host:port, trying each address, within the deadline.
std::expected<FileDescriptor, SourceError> dial(const HarborAddress& harbor, Clock::time_point deadline)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(harbor.Port);
    if (int rc = ::getaddrinfo(harbor.Host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return failed(fmt::format("cannot resolve {}: {}", harbor.Host, ::gai_strerror(rc)));
    std::string last = "no address";
    FileDescriptor fd;
    for (addrinfo* a = found; a && !fd; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and the wait can be bounded by poll;
        // close-on-exec keeps the socket out of programs this process starts.
        FileDescriptor socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!socket)
            continue;
        const int s = socket.get();
        int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            // The deadline covers the whole address list, so time spent on one address is gone for
            // the next.
            if (::poll(&p, 1, millisLeft(deadline)) == 1) {
                // Writable only means that the attempt has finished. SO_ERROR tells how it ended,
                // and its value is put in errno so that the shared strerror line below reports it.
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
                rc = err == 0 ? 0 : -1;
                errno = err;
            } else {
                errno = ETIMEDOUT;
            }
        }
        if (rc == 0) {
            fd = std::move(socket);
            break;
        }
        last = std::strerror(errno);
    }
    ::freeaddrinfo(found);
    if (!fd)
        return failed(fmt::format("cannot connect to {}:{}: {}", harbor.Host, harbor.Port, last));
    // Blocking from here on: sends wait for the engine, as the encoder's pipe waits for us.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// send may accept only part of the data, so the loop drops what was taken and goes on; empty data
// succeeds without a call. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
// SIGPIPE that would end the process.
Status sendAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("{}", std::strerror(n < 0 ? errno : EPIPE));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
}

// The status line of the answer's head ("HTTP/1.0 200 OK", then a blank line), within the deadline.
std::expected<std::pair<int, std::string>, SourceError> readStatusLine(int fd, const HarborAddress& harbor,
                                                                       Clock::time_point deadline,
                                                                       std::chrono::milliseconds timeout)
{
    std::string head;
    // The blank line may arrive split over two reads, so the whole head is searched each time.
    // Bare line feeds are accepted as well as CRLF.
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The socket is blocking by now, so recv is called only after poll has reported something
        // to read.
        if (::poll(&p, 1, millisLeft(deadline)) != 1)
            return failed(fmt::format("no answer from {}:{} within {} ms", harbor.Host, harbor.Port, timeout.count()));
        char buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return failed(fmt::format("{}:{} closed the connection without an answer", harbor.Host, harbor.Port));
        head.append(buf, static_cast<size_t>(n));
        // Bounds the memory an endless head can take; the status line is then cut from what has
        // arrived.
        if (head.size() > 16384)
            break;
    }
    std::string status = head.substr(0, head.find_first_of("\r\n"));
    int code = 0;
    // For "HTTP/1.0 200 OK" the first space is at index 8, and atoi reads 200 and stops at the
    // next space. Without a space the code stays 0, which callers treat as any other answer that
    // is not 200.
    if (auto space = status.find(' '); space != std::string::npos)
        code = std::atoi(status.c_str() + space + 1);
    return std::pair{code, std::move(status)};
}

// RFC 3986's unreserved characters stay, every other byte is %XX.
std::string percentEncoded(std::string_view text)
{
    std::string out;
    // The unsigned type keeps bytes above 127 valid for isalnum and two digits wide in hex: "/"
    // becomes %2F, and a UTF-8 "é" becomes %C3%A9.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

} // namespace

std::string basicAuthorization(std::string_view user, std::string_view password)
{
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string in = fmt::format("{}:{}", user, password);
    std::string out = "Basic ";
    // Each three bytes form one 24-bit number, read out as four 6-bit digits. "a:b" is 0x613A62,
    // giving 24, 19, 41, 34, or "YTpi"; the two bytes "a:" give "YTo=", with padding for the
    // missing third byte.
    for (size_t i = 0; i < in.size(); i += 3) {
        // The cast to uint8_t stops a negative char from sign-extending over the other bits.
        uint32_t n = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size())
            n |= static_cast<uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            n |= static_cast<uint8_t>(in[i + 2]);
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kDigits[n & 63] : '=';
    }
    return out;
}

std::expected<HarborSource, SourceError> HarborSource::connect(const HarborAddress& harbor, std::string_view password,
                                                                std::chrono::milliseconds timeout)
{
    // Taken before dialling, so connecting and waiting for the answer share one budget: 400 ms
    // spent dialling out of 1000 leaves at most 600 for the answer.
    const auto deadline = Clock::now() + timeout;
    auto dialled = dial(harbor, deadline);
    if (!dialled)
        return std::unexpected(dialled.error());
    // The source owns the descriptor from here and fd is only borrowed, so each error return below
    // gives the connection up with it.
    HarborSource source(std::move(*dialled));
    const int fd = source.m_fd.get();
    const std::string request = fmt::format("SOURCE {} HTTP/1.0\r\n"
                                            "Host: {}:{}\r\n"
                                            "Authorization: {}\r\n"
                                            "User-Agent: OrvekStreamer\r\n"
                                            "Content-Type: audio/mpeg\r\n"
                                            "Ice-Public: 0\r\n"
                                            "\r\n",
                                            harbor.Mount, harbor.Host, harbor.Port,
                                            basicAuthorization("source", password));
    if (auto sent = sendAll(fd, request); !sent)
        return failed(fmt::format("cannot send to {}:{}: {}", harbor.Host, harbor.Port, sent.error().message()));

    auto status = readStatusLine(fd, harbor, deadline, timeout);
    if (!status)
        return std::unexpected(status.error());
    const int code = status->first;
    if (code == 200)
        return source;
    if (code == 401)
        return failed("the engine's live input refused the password", true);
    // A 403 counts as refused like a 401, but other codes, such as 500, leave the flag false so
    // that a caller can tell them from a refusal.
    return failed(fmt::format("the engine's live input answered \"{}\"", status->second), code == 403);
}

// Returns once the kernel has taken all the bytes, not once the engine has read them. When the
// socket's buffer is full the call blocks, which slows the caller to the engine's pace.
Status HarborSource::send(std::string_view data)
{
    if (auto st = sendAll(m_fd.get(), data); !st)
        return wrap("the engine's live input closed the stream", st.error());
    return ok();
}

Status sendHarborMetadata(const HarborAddress& harbor, std::string_view password, std::string_view title,
                          std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    auto dialled = dial(harbor, deadline);
    // Status has no place for the refused flag, so only the inner error is passed on.
    if (!dialled)
        return std::unexpected(dialled.error().error);
    const int fd = dialled->get();
    // Mount and title are encoded because a raw space would end the request target and a raw "&"
    // would start another query parameter.
    const std::string request = fmt::format("GET /admin/metadata?mount={}&mode=updinfo&song={} HTTP/1.0\r\n"
                                            "Host: {}:{}\r\n"
                                            "Authorization: {}\r\n"
                                            "User-Agent: OrvekStreamer\r\n"
                                            "\r\n",
                                            percentEncoded(harbor.Mount), percentEncoded(title), harbor.Host,
                                            harbor.Port, basicAuthorization("source", password));
    if (auto sent = sendAll(fd, request); !sent)
        return fail("cannot send to {}:{}: {}", harbor.Host, harbor.Port, sent.error().message());
    auto status = readStatusLine(fd, harbor, deadline, timeout);
    if (!status)
        return std::unexpected(status.error().error);
    if (status->first != 200)
        return fail("the engine's live input answered \"{}\"", status->second);
    return ok();
}

// Shuts the connection down without closing the descriptor: a send blocked in another thread wakes
// with an error, while the number stays reserved and cannot be reused under it.
void HarborSource::shutdown()
{
    if (m_fd)
        ::shutdown(m_fd.get(), SHUT_RDWR);
}

} // namespace orvek::audio
