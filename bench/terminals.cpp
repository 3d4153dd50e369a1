// Starting and ending the terminals under test. The harness starts them;
// what is the bench's own is knowing when one is ready (it holds the device
// and has printed its banner) and ending it as a person would, with a
// SIGKILL to whatever is left so that no process outlives the bench.

#include "terminals.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "bench_places.h"
#include "monotonic_clock.h"
#include "proc_stats.h"
#include "write_all.h"

namespace {

// Where the program is: its own path when it has a slash, else /usr/bin or
// /bin; empty when it is not there.
std::string resolve(const std::string& command)
{
    if (command.find('/') != std::string::npos) {
        return command;
    }
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
        if (access((dir + command).c_str(), X_OK) == 0) {
            return dir + command;
        }
    }
    return {};
}

bool holds_device(const running& run, const device_pty& device)
{
    const std::vector<pid_t> tree = process_tree(run.program());
    const std::vector<pid_t> holders = harness::holders_of(device.path());
    return std::any_of(holders.begin(), holders.end(),
                       [&](pid_t holder) { return std::find(tree.begin(), tree.end(), holder) != tree.end(); });
}

}  // namespace

device_pty open_device_pty()
{
    return {harness::open_serial_pty(), {}};
}

void device_pty::hold()
{
    slave.reset(open(path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid()) {
        die("open " + path());
    }
}

bool installed(const terminal_program& program)
{
    return !resolve(program.argv.front()).empty();
}

running start(const terminal_program& program, const device_pty& device)
{
    std::vector<std::string> words{resolve(program.argv.front())};
    for (std::size_t i = 1; i < program.argv.size(); ++i) {
        const std::string& word = program.argv[i];
        const std::size_t at = word.find("{device}");
        words.push_back(at == std::string::npos ? word : word.substr(0, at) + device.path() + word.substr(at + 8));
    }
    return running{harness::launch(words, {.mode = harness::stdio_mode::terminal})};
}

void discard_for(int fd, int ms)
{
    harness::drain(fd, harness::duration(ms));
}

void pause_ms(int ms)
{
    poll(nullptr, 0, ms);
}

bool wait_until_ready(const running& run, const device_pty& device)
{
    const deadline by = deadline::after_ms(5000);
    while (!by.passed()) {
        if (holds_device(run, device)) {
            discard_for(run.user(), 300);
            discard_for(device.master(), 50);
            return true;
        }
        discard_for(run.user(), 20);
    }
    return false;
}

void stop(const terminal_program& program, running& run)
{
    if (program.quit_keys.empty() ||
        write_all(run.user(), program.quit_keys, deadline::after_ms(1000)) != 0) {
        kill(run.program(), SIGTERM);
    }
    if (!run.process.wait(harness::duration(3000))) {
        for (const pid_t pid : process_tree(run.program())) {
            kill(pid, SIGKILL);
        }
        [[maybe_unused]] const auto status = run.process.wait(harness::duration(3000));
    }
}
