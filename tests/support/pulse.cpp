/*
 * Runs a throwaway pulseaudio process in a temporary folder and drives it with the pactl and parec
 * command-line tools. start() spawns the server and waits for its socket; the tools then reach it
 * through serverAddress(), so start() has to succeed first. Sinks and sources are modules: adding
 * one loads a module, and removing one searches the server's module list for the argument it was
 * loaded with.
 */
#include "support/pulse.h"

#include <csignal>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "support/poll.h"
#include "support/run_program.h"

namespace orvek::test {

PulseServer::PulseServer() = default;

PulseServer::~PulseServer()
{
    stop();
}

std::string PulseServer::start()
{
    ::chmod(m_dir.path().c_str(), 0700);
    const std::string log = m_dir.file("pulseaudio.log");
    // No default script (no hardware probing), no D-Bus, anonymous access on a private socket.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec pulseaudio \"$@\" >\"$LOG\" 2>&1", "pulseaudio",
                                  "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                                  "--log-target=stderr",
                                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" + m_dir.path() +
                                      "/native",
                                  "--load=module-null-sink sink_name=probe sink_properties=device.description=ProbeSink"};
    SpawnOptions options;
    // HOME and XDG_RUNTIME_DIR keep this server's files apart from those of a desktop session. LOG
    // is for the shell command above, which redirects the output and then becomes pulseaudio
    // through exec, so the PID that stop() signals is the server's own.
    options.extraEnv = {{"HOME", m_dir.path()}, {"XDG_RUNTIME_DIR", m_dir.path()}, {"LOG", log}};
    auto child = ChildProcess::spawn(argv, options);
    if (!child)
        return child.error().message();
    m_process.emplace(std::move(*child));
    const std::string socket = m_dir.path() + "/native";
    bool ready = eventually(
        [&] {
            struct stat st {};
            return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        },
        std::chrono::seconds(20));
    if (!ready) {
        // Ends the process and waits for it first, so that the log read next holds all it wrote.
        stop();
        return "pulseaudio did not start: " + files::readFile(log).value_or("");
    }
    return {};
}

std::string PulseServer::addSink(const std::string& name, const std::string& description)
{
    auto r = runProgram({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=" + name,
                         "sink_properties=device.description=" + description},
                        {{"PULSE_SERVER", serverAddress()}});
    return r.status == 0 ? std::string() : "pactl: " + r.err;
}

std::string PulseServer::removeSink(const std::string& name)
{
    return unloadModule("module-null-sink", "sink_name=" + name);
}

std::string PulseServer::addRemapSource(const std::string& name, const std::string& description,
                                        const std::string& master)
{
    auto r = runProgram({"/usr/bin/pactl", "load-module", "module-remap-source", "master=" + master,
                         "source_name=" + name, "source_properties=device.description=" + description},
                        {{"PULSE_SERVER", serverAddress()}});
    return r.status == 0 ? std::string() : "pactl: " + r.err;
}

std::string PulseServer::removeSource(const std::string& name)
{
    return unloadModule("module-remap-source", "source_name=" + name);
}

std::string PulseServer::unloadModule(const std::string& module, const std::string& argument)
{
    auto listed = runProgram({"/usr/bin/pactl", "list", "short", "modules"}, {{"PULSE_SERVER", serverAddress()}});
    if (listed.status != 0)
        return "pactl: " + listed.err;
    // "<index>\t<module>\t<argument> <argument> …"
    const std::string prefix = "\t" + module + "\t";
    for (size_t start = 0; start < listed.out.size();) {
        size_t end = listed.out.find('\n', start);
        const std::string line = listed.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const size_t args = line.find(prefix);
        if (args != std::string::npos) {
            // Spaces around both texts make the match a whole argument: "sink_name=a" is not found
            // in "sink_name=ab".
            const std::string arguments = " " + line.substr(args + prefix.size()) + " ";
            if (arguments.find(" " + argument + " ") != std::string::npos) {
                // unload-module takes the index, which is the text before the first tab. The
                // search ends with the first module that matches.
                auto r = runProgram({"/usr/bin/pactl", "unload-module", line.substr(0, line.find('\t'))},
                                    {{"PULSE_SERVER", serverAddress()}});
                return r.status == 0 ? std::string() : "pactl: " + r.err;
            }
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return "no " + module + " with " + argument;
}

std::optional<std::chrono::milliseconds> PulseServer::firstBytes(const std::string& source,
                                                                 std::chrono::milliseconds timeout) const
{
    SpawnOptions options;
    options.stdoutMode = SpawnOptions::Stream::Pipe;
    options.stderrMode = SpawnOptions::Stream::Null;
    options.extraEnv = {{"PULSE_SERVER", serverAddress()}};
    // parec records until something ends it, so the child is to be killed when it goes out of
    // scope, whichever return is taken.
    options.killOnDestroy = true;
    // Taken before the spawn, so the result includes parec's own start and its connection to the
    // server.
    const auto started = std::chrono::steady_clock::now();
    auto child = ChildProcess::spawn({"parec", "-d", source, "--raw", "--latency-msec=20"}, options);
    if (!child)
        return std::nullopt;
    pollfd p{child->stdoutFd(), POLLIN, 0};
    char byte;
    // poll() also returns 1 when the pipe is merely hung up; the read tells the two apart, as it
    // gives 0 at the end of the stream and 1 for a real byte.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 || ::read(p.fd, &byte, 1) != 1)
        return std::nullopt; // none in time, or parec ended (no such source)
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

int PulseServer::clientsNamed(const std::string& applicationName) const
{
    auto r = runProgram({"/usr/bin/pactl", "list", "clients"}, {{"PULSE_SERVER", serverAddress()}});
    // The closing quote makes the name match whole: "agent2" is not counted for "agent".
    const std::string needle = "application.name = \"" + applicationName + "\"";
    int n = 0;
    for (size_t at = r.out.find(needle); at != std::string::npos; at = r.out.find(needle, at + 1))
        ++n;
    return n;
}

void PulseServer::stop()
{
    // Nothing runs before start() or after an earlier stop(), and the destructor calls this in
    // either case.
    if (!m_process)
        return;
    m_process->signal(SIGTERM);
    (void)m_process->wait();
    m_process.reset();
}

} // namespace orvek::test
