/*
 * Gives tests temporary folders, environment overrides, whole-file access and loopback ports. The
 * two classes make their change in the constructor and undo it in the destructor, so overrides of
 * one variable nest as long as they end in reverse order. The port functions differ in what they
 * hand back: freePort() gives a number whose socket is closed again, while listenOnLoopback()
 * gives an open socket that holds its port and belongs to the caller.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace orvek::test {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp fills in the six X inside the string's own buffer
    // and creates the folder for its owner only.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvek-test-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Make read-only leftovers removable too.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name))
{
    // Copied, because setenv may change the text that getenv points to. m_old stays empty when the
    // variable did not exist, so the destructor then unsets it instead of setting it to "".
    if (const char* old = std::getenv(m_name.c_str()))
        m_old = old;
    if (value)
        ::setenv(m_name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (m_old)
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// A file that cannot be opened gives "", the same as an empty file.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int freePort()
{
    // Binds, asks for the address and closes again. Gives the bound port, or 0 when the bind
    // failed; asking matters for port 0, where the kernel picks the number.
    auto bindable = [](int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return ok ? static_cast<int>(ntohs(addr.sin_port)) : 0;
    };
    // Below the kernel's ephemeral range (32768 and up here): a server told to listen on port 0,
    // or any outgoing connection, never takes the port between this check and its use.
    static std::mutex mu;
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> range(20000, 32000);
    for (int attempt = 0; attempt < 50; ++attempt) {
        int candidate;
        {
            // The generator is shared by all calls and has no locking of its own.
            std::lock_guard lock(mu);
            candidate = range(pick);
        }
        if (int port = bindable(candidate))
            return port;
    }
    // After 50 candidates that could not be bound, the kernel chooses.
    return bindable(0);
}

int listenOnLoopback(int backlog, int& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

} // namespace orvek::test
