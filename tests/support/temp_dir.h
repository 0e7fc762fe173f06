// TempDir and ScopedEnv: a private folder per test and environment overrides undone on exit.
#pragma once

#include <optional>
#include <string>

namespace orvek::test {

// A fresh folder under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Sets (or with nullopt unsets) an environment variable; restores it on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Writes a file whole (test fixtures); aborts the test on failure.
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// A socket listening on 127.0.0.1 on a port the kernel chose (stored in port), closed on exec;
// -1 when that failed. For servers the test runs itself.
int listenOnLoopback(int backlog, int& port);

} // namespace orvek::test
