// NoPasswdEntry: while alive, this process's password database lookups by uid find nothing,
// so with HOME unset the home directory "cannot be determined" (tests of that fallback).
#pragma once

namespace orvek::test {

class NoPasswdEntry {
public:
    NoPasswdEntry();
    ~NoPasswdEntry();
    NoPasswdEntry(const NoPasswdEntry&) = delete;
    NoPasswdEntry& operator=(const NoPasswdEntry&) = delete;
};

} // namespace orvek::test
