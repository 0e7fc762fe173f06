// A main() for the fuzz targets where libFuzzer is not available (g++): runs every file of the
// given corpus folders or files, then random mutations of them until the run count or time is
// spent. Understands libFuzzer's -runs=N, -max_total_time=S, -seed=N and -max_len=N, so
// scripts can call either build the same way. A crash or sanitizer report ends the process.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

// Replays the given inputs through the linked fuzz target, then feeds it mutants until a limit is
// reached. main reads the flags and fills the corpus, and every input, replayed or mutated, goes
// through run, which publishes it in g_current for the crash handlers. Those handlers have to be
// installed before the first run, or a crash on a corpus file would leave no input behind.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string readAll(const std::filesystem::path& p)
{
    // A path that cannot be opened reads as an empty string, so it still counts as one empty
    // input.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The input being run, written to <artifact prefix>crash-input when the process dies on it.
const std::string* g_current = nullptr;
std::string g_crashPath = "crash-input";

// Works on a process that is already dying: only raw open, write and close on strings built
// earlier, with no allocation. A second call for the same death just rewrites the file, because of
// O_TRUNC.
void saveCurrent()
{
    if (!g_current)
        return;
    int fd = ::open(g_crashPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, g_current->data(), g_current->size());
        (void)ignored;
        ::close(fd);
    }
    const char note[] = "standalone fuzz driver: input written to crash-input\n";
    ssize_t ignored = ::write(2, note, sizeof note - 1);
    (void)ignored;
}

void onFatalSignal(int sig)
{
    // The default action is put back before raising again, so the process still dies of the same
    // signal and its caller sees that.
    saveCurrent();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void run(const std::string& input)
{
    // Points at the caller's string without copying, so input must outlive the call. Clearing it
    // afterwards keeps a later death, such as a report at exit, from reading a string that is
    // gone.
    g_current = &input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    g_current = nullptr;
}

// Byte-level mutations in the spirit of libFuzzer's: flip, insert, erase, duplicate, splice,
// and tokens that matter to JSON and URLs.
std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng, size_t maxLen)
{
    static const char* const kTokens[] = {"[", "]", "{", "}", "\"", ",", ":", "\\", "\\u", "/", "?", "&", "=",
                                          "%", "#", "@", "42", "40", "0{", "null", "1e999", "-", "[\"a\",",
                                          "http://", "https://", "[::1]", "%zz", "\xff", "\xc3\xa9"};
    // Gives an index in 0..n-1, and 0 for n == 0. Insert positions use size() + 1 so that
    // appending is possible and an empty string works.
    auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
    int steps = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < steps; ++i) {
        switch (rng() % 7) {
        case 0:
            if (!s.empty())
                s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
            break;
        case 1:
            s.insert(pick(s.size() + 1), 1, static_cast<char>(rng() & 0xff));
            break;
        case 2:
            if (!s.empty()) {
                size_t at = pick(s.size());
                // Erases 1 to 8 bytes, never past the end: with 3 bytes left after at, the count
                // is 1 to 3.
                s.erase(at, 1 + pick(std::min<size_t>(8, s.size() - at)));
            }
            break;
        case 3:
            if (!s.empty()) {
                size_t at = pick(s.size());
                s.insert(pick(s.size() + 1), s.substr(at, 1 + pick(16)));
            }
            break;
        case 4: {
            // Splices in a tail of an original corpus entry, not of a mutant. The corpus must not
            // be empty here.
            const std::string& other = corpus[pick(corpus.size())];
            if (!other.empty())
                s.insert(pick(s.size() + 1), other.substr(pick(other.size())));
            break;
        }
        case 5:
            s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
            break;
        default:
            // Repeats one structural character 1 to 64 times, for example a run of "[" that nests
            // deeply.
            s.append(std::string(1 + pick(64), "[{\"a,]}"[pick(7)]));
            break;
        }
    }
    // Cut only after the last step, so steps may overshoot maxLen in between. Corpus files are
    // replayed at full length.
    if (s.size() > maxLen)
        s.resize(maxLen);
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    long runs = -1;
    long seconds = 0;
    uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    size_t maxLen = 4096;
    std::vector<std::string> corpus;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* flag) { return std::strtoll(arg.c_str() + std::string(flag).size(), nullptr, 10); };
        if (arg.rfind("-runs=", 0) == 0)
            runs = value("-runs=");
        else if (arg.rfind("-max_total_time=", 0) == 0)
            seconds = value("-max_total_time=");
        else if (arg.rfind("-seed=", 0) == 0)
            seed = static_cast<uint64_t>(value("-seed="));
        else if (arg.rfind("-max_len=", 0) == 0)
            maxLen = static_cast<size_t>(value("-max_len="));
        else if (arg.rfind("-artifact_prefix=", 0) == 0)
            g_crashPath = arg.substr(std::string("-artifact_prefix=").size()) + "crash-input";
        else if (arg.rfind("-", 0) == 0)
            std::fprintf(stderr, "ignoring %s\n", arg.c_str());
        else if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file())
                    corpus.push_back(readAll(entry.path()));
        } else {
            corpus.push_back(readAll(arg));
        }
    }
    __sanitizer_set_death_callback(saveCurrent);
    for (int sig : {SIGILL, SIGABRT, SIGFPE})
        std::signal(sig, onFatalSignal);
    // One empty input keeps the modulo by pool.size() below from dividing by zero.
    if (corpus.empty())
        corpus.push_back({});
    for (const auto& input : corpus)
        run(input);
    // With no limit given the loop would never end. -runs=0 stays 0 and only replays the corpus,
    // while a time limit alone leaves the run count unbounded.
    if (runs < 0 && seconds == 0)
        runs = 100000;

    std::mt19937_64 rng(seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long done = 0;
    std::vector<std::string> pool = corpus;
    for (; runs < 0 || done < runs; ++done) {
        // The clock is read once every 256 runs, so the loop can pass the deadline by up to 255
        // inputs.
        if (seconds > 0 && (done & 255) == 0 && std::chrono::steady_clock::now() >= deadline)
            break;
        std::string input = mutate(pool[rng() % pool.size()], corpus, rng, maxLen);
        run(input);
        if (pool.size() < 4096 && rng() % 16 == 0)
            pool.push_back(std::move(input)); // keep some mutants as parents: deeper structures
    }
    std::printf("Done %ld runs (%zu corpus inputs, seed %llu)\n", done, corpus.size(),
                static_cast<unsigned long long>(seed));
    return 0;
}
