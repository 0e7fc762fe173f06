#include "media/transfer.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.h"
#include "common/http_client.h"
#include "common/json_util.h"
#include "common/stop_wait.h"
#include "common/timefmt.h"
#include "media/checksum.h"

namespace orvek::media {
namespace {

using Clock = std::chrono::steady_clock;

// What a cut transfer needs to go on: the content it is for, the server's validators, and how
// many bytes of the partial file are good. Not the address: it may carry a signature.
struct ResumeState {
    std::string checksum;
    std::string etag;
    std::string lastModified;
    int64_t bytes = 0;
};

std::optional<ResumeState> loadState(const std::string& path)
{
    auto text = files::readFile(path);
    if (!text)
        return std::nullopt;
    auto doc = json::parseObject(*text, "resume state");
    if (!doc || doc->is_null())
        return std::nullopt;
    ResumeState s;
    if (!json::readFields(*doc, {{"checksum", &s.checksum},
                                 {"etag", &s.etag},
                                 {"last_modified", &s.lastModified},
                                 {"bytes", &s.bytes}}))
        return std::nullopt;
    return s;
}

void saveState(const std::string& path, const ResumeState& s)
{
    json::OrderedJson doc = json::OrderedJson::object();
    doc["checksum"] = s.checksum;
    doc["etag"] = s.etag;
    doc["last_modified"] = s.lastModified;
    doc["bytes"] = s.bytes;
    // Without it the partial file is simply not taken up again.
    (void)files::writeFileAtomic(path, json::dump(doc), 0644);
}

void dropPartial(const std::string& localPath)
{
    ::unlink(partialPath(localPath).c_str());
    ::unlink(resumeStatePath(localPath).c_str());
}

// The first byte of "bytes FIRST-LAST/TOTAL"; -1 when it does not read so.
int64_t rangeStart(const std::string& contentRange)
{
    if (!contentRange.starts_with("bytes "))
        return -1;
    int64_t n = 0;
    size_t i = 6;
    for (; i < contentRange.size() && contentRange[i] >= '0' && contentRange[i] <= '9'; ++i)
        n = n * 10 + (contentRange[i] - '0');
    return i > 6 && i < contentRange.size() && contentRange[i] == '-' ? n : -1;
}

enum class Outcome { Done, Retry, Fail };

struct Attempt {
    Outcome outcome;
    Status status;
};

Attempt attempt(const std::string& url, const std::string& localPath, const std::string& checksum,
                std::stop_token stop, const TransferOptions& options)
{
    const std::string tmpPath = partialPath(localPath);
    const std::string statePath = resumeStatePath(localPath);

    // Go on from the partial file only when it is of this content and the server can tell us
    // whether it still has the same file.
    int64_t keep = 0;
    std::string validator;
    if (auto state = loadState(statePath); state && state->checksum == checksum && state->bytes > 0) {
        validator = !state->etag.empty() ? state->etag : state->lastModified;
        struct stat st {};
        if (!validator.empty() && ::stat(tmpPath.c_str(), &st) == 0 && st.st_size >= state->bytes)
            keep = state->bytes;
    }
    http::Request request;
    request.url = url;
    if (keep > 0)
        request.headers = {{"Range", fmt::format("bytes={}-", keep)}, {"If-Range", validator}};
    else
        ::unlink(statePath.c_str());

    // No total time-out by default (a large file on a slow line may take long), but a transfer
    // that stops moving is given up after the stall time-out.
    std::stop_source cancel;
    std::stop_callback onStop(stop, [&] { cancel.request_stop(); });
    std::atomic<Clock::rep> lastProgress{Clock::now().time_since_epoch().count()};
    std::atomic<bool> stalled{false};
    std::jthread watchdog;
    if (options.stallTimeout > std::chrono::milliseconds::zero()) {
        const auto limit = options.stallTimeout;
        const auto every = std::min<std::chrono::milliseconds>(limit / 4 + std::chrono::milliseconds(1),
                                                               std::chrono::seconds(1));
        watchdog = std::jthread([&, limit, every](std::stop_token end) {
            while (waitFor(end, every)) {
                if (Clock::now() - Clock::time_point(Clock::duration(lastProgress.load())) >= limit) {
                    stalled = true;
                    cancel.request_stop();
                    return;
                }
            }
        });
    }

    std::unique_ptr<HashedTempFile> tmp;
    std::optional<Error> fileError;
    bool otherPart = false; // a 206 for a range other than the one asked for
    ResumeState state{checksum, {}, {}, 0};
    uint64_t size = 0; // of the partial file, as far as it has come
    http::HeadedBodySink sink = [&](const http::Head& head, std::string_view chunk) {
        lastProgress = Clock::now().time_since_epoch().count();
        if (!tmp) {
            Result<std::unique_ptr<HashedTempFile>> opened = fail("no file");
            if (head.status == 206) {
                if (keep == 0 || rangeStart(head.field("content-range")) != keep) {
                    otherPart = true;
                    return false;
                }
                opened = HashedTempFile::resume(tmpPath, static_cast<uint64_t>(keep));
                state.bytes = keep;
                size = static_cast<uint64_t>(keep);
            } else if (head.status == 200) {
                // Not resumed (no range asked for, or the file changed): from the first byte.
                opened = HashedTempFile::create(tmpPath);
            } else {
                return false;
            }
            if (!opened) {
                fileError = opened.error();
                return false;
            }
            tmp = std::move(*opened);
            state.etag = head.field("etag");
            state.lastModified = head.field("last-modified");
            // Weak validators cannot vouch for the bytes: such a file is fetched whole next time.
            if (state.etag.starts_with("W/"))
                state.etag.clear();
            if (!state.etag.empty() || !state.lastModified.empty())
                saveState(statePath, state);
            else
                ::unlink(statePath.c_str());
        }
        if (options.maxBytes > 0 && size + chunk.size() > options.maxBytes) {
            fileError = Error(fmt::format("download larger than the track's announced size (more than {} bytes)",
                                          options.maxBytes));
            return false;
        }
        size += chunk.size();
        if (options.limit && !options.limit->take(chunk.size(), cancel.get_token()))
            return false;
        if (auto r = tmp->append(chunk); !r) {
            fileError = r.error();
            return false;
        }
        if (options.onReceived)
            options.onReceived(chunk.size());
        return true;
    };

    http::Client client(options.fileTimeout);
    client.setStopToken(cancel.get_token());
    auto reply = client.send(request, sink);
    if (watchdog.joinable()) {
        watchdog.request_stop();
        watchdog.join();
    }
    if (stalled && (!reply || reply->aborted))
        reply = std::unexpected(http::requestError(
            "GET", url, fmt::format("no data received for {}", time::formatDuration(options.stallTimeout))));

    if (fileError) {
        if (tmp)
            tmp->discard();
        ::unlink(statePath.c_str());
        return {Outcome::Fail, std::unexpected(*fileError)};
    }
    if (otherPart) {
        dropPartial(localPath);
        return {Outcome::Retry, fail("the server sent another part of the file than the one asked for")};
    }
    // Aborted by the sink for its status is answered below; by stop or a stall, it was cut short.
    if (!reply || (reply->aborted && cancel.stop_requested())) {
        // Cut short: what came is kept for the next attempt, when the server gave a validator.
        if (tmp && (!state.etag.empty() || !state.lastModified.empty())) {
            state.bytes = static_cast<int64_t>(tmp->leave());
            saveState(statePath, state);
        } else if (tmp) {
            tmp->discard();
        }
        return {Outcome::Retry, reply ? fail("download cancelled") : std::unexpected(reply.error())};
    }
    if (reply->status == 416) { // the part kept is no longer the start of the server's file
        dropPartial(localPath);
        return {Outcome::Retry, fail("download returned status 416")};
    }
    if (reply->status != 200 && reply->status != 206) {
        if (tmp)
            tmp->discard();
        return {Outcome::Fail, fail("download returned status {}", reply->status)};
    }
    if (!tmp) { // an empty body still makes a file
        auto created = HashedTempFile::create(tmpPath);
        if (!created)
            return {Outcome::Fail, std::unexpected(created.error())};
        tmp = std::move(*created);
    }
    auto digest = tmp->finish();
    ::unlink(statePath.c_str());
    if (!digest) {
        tmp->discard();
        return {Outcome::Fail, std::unexpected(digest.error())};
    }
    if (*digest != checksum) {
        tmp->discard();
        return {Outcome::Fail, fail("checksum verification failed")};
    }
    if (::rename(tmpPath.c_str(), localPath.c_str()) != 0) {
        int err = errno;
        tmp->discard();
        return {Outcome::Fail, std::unexpected(files::systemError("rename", tmpPath + " " + localPath, err))};
    }
    tmp->keep();
    return {Outcome::Done, ok()};
}

} // namespace

bool RateLimit::take(size_t n, std::stop_token stop)
{
    if (m_rate <= 0)
        return true;
    Clock::time_point until;
    {
        std::lock_guard lock(m_mu);
        const auto now = Clock::now();
        if (m_free < now)
            m_free = now;
        m_free += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(n) / m_rate));
        until = m_free;
    }
    const auto wait = until - Clock::now();
    return wait <= Clock::duration::zero() ? !stop.stop_requested() : waitFor(stop, wait);
}

uint64_t transferCap(int64_t announced)
{
    constexpr uint64_t kMargin = 64 << 10;
    constexpr uint64_t kUnannounced = uint64_t{4} << 30;
    if (announced <= 0)
        return kUnannounced;
    const auto size = static_cast<uint64_t>(announced);
    return size + size / 100 + kMargin;
}

std::string partialPath(const std::string& localPath)
{
    return localPath + ".tmp";
}

std::string resumeStatePath(const std::string& localPath)
{
    return localPath + ".resume.tmp";
}

Status fetchFile(const std::string& url, const std::string& localPath, const std::string& checksum,
                 std::stop_token stop, const TransferOptions& options)
{
    for (size_t retry = 0;; ++retry) {
        Attempt a = attempt(url, localPath, checksum, stop, options);
        if (a.outcome != Outcome::Retry || retry >= options.retryAfter.size() ||
            !waitFor(stop, options.retryAfter[retry]))
            return a.status;
    }
}

} // namespace orvek::media
