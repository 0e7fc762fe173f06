// One media file's transfer from its address to its place in the media folder: resumed after a
// cut from what the last attempt left, verified whole before it takes the track's name, and
// within a rate shared by every transfer of a pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"

namespace orvek::media {

// A download rate shared by transfers (bytes a second, 0: none): each takes its bytes in turn
// and waits until the line has carried them.
class RateLimit {
public:
    explicit RateLimit(uint64_t bytesPerSecond) : m_rate(static_cast<double>(bytesPerSecond)) {}
    // Waits until n more bytes are due; false when stop came first.
    bool take(size_t n, std::stop_token stop);

private:
    using Clock = std::chrono::steady_clock;
    const double m_rate;
    std::mutex m_mu;
    Clock::time_point m_free{}; // when the line has carried what was taken so far
};

struct TransferOptions {
    std::chrono::milliseconds fileTimeout{0};                   // a whole transfer; zero: none
    std::chrono::milliseconds stallTimeout = std::chrono::minutes(2); // no data this long; zero: never
    // A transfer that ended early is taken up again after each of these waits, in the same call.
    std::vector<std::chrono::milliseconds> retryAfter{std::chrono::seconds(1), std::chrono::seconds(4)};
    RateLimit* limit = nullptr;
    // The most the file may hold (0: no bound): a body that goes on past it is given up, so a
    // server that never ends its answer cannot hold a transfer or fill the disk.
    uint64_t maxBytes = 0;
    std::function<void(size_t)> onReceived; // each piece received, on the transfer's thread
};

// The bound for a file whose track announced size bytes: that and a little more (only the
// checksum decides what is right); a size not announced (0 or less) still gets a ceiling.
uint64_t transferCap(int64_t announced);

// Where a transfer keeps a partial file and what it needs to go on with it (the content it is
// for, the server's validators, the byte count; never the address, which may be a signed one): beside the track's name, both ending in ".tmp", which
// the media folder's listing leaves out.
std::string partialPath(const std::string& localPath);
std::string resumeStatePath(const std::string& localPath);

// Fetches url to localPath, going on from a partial file of the same content (the checksum)
// with a range request when the server still has the same file (If-Range on its ETag or
// Last-Modified), else from the first byte. Only a file whose SHA-256 equals checksum takes the
// name; a mismatch discards the partial data. A transfer cut short (by the network or by stop)
// keeps its partial file for the next attempt.
Status fetchFile(const std::string& url, const std::string& localPath, const std::string& checksum,
                 std::stop_token stop, const TransferOptions& options);

} // namespace orvek::media
