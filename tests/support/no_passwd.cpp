/*
 * Replaces getpwuid_r for the whole test process: while a flag is set it finds no entry, otherwise
 * it forwards to the next definition.
 */
#include "support/no_passwd.h"

#include <dlfcn.h>
#include <pwd.h>

#include <atomic>

namespace {
std::atomic<bool> g_hidden{false};
}

// Linked into the test executable, this definition comes before libc's.
extern "C" int getpwuid_r(uid_t uid, struct passwd* pwd, char* buf, size_t buflen, struct passwd** result)
{
    if (g_hidden.load()) {
        *result = nullptr;
        // Zero with a null result means "no such entry" in POSIX, as opposed to a failed lookup.
        return 0;
    }
    using Fn = int (*)(uid_t, struct passwd*, char*, size_t, struct passwd**);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getpwuid_r"));
    return real(uid, pwd, buf, buflen, result);
}

namespace orvek::test {

NoPasswdEntry::NoPasswdEntry() { g_hidden = true; }
NoPasswdEntry::~NoPasswdEntry() { g_hidden = false; }

} // namespace orvek::test
