// latency_bench: how long one byte takes through each terminal, each way,
// against a raw relay (the least a relay can do) in the same run.
//
// Every program runs as it would for a person: standard input and output
// on a pty (the user's terminal), the serial device played by a second pty
// whose master the bench holds; both start from a fresh pty's settings, as
// a real port after boot. All programs run for the whole measure. A round
// sends one byte through each program in turn, each way, then pauses: the
// machine's noise falls on all programs alike. A byte is timed from just
// before its write on one master to the moment the other master polls
// readable; nothing sleeps while a byte is on its way.
//
//   latency_bench [--rounds N] [--only NAME,...]
//
// Where VARO_BENCH_LINKTERM_BEFORE names another build of varo_linkterm,
// it runs in the same rounds as "varo_linkterm (before)" (before_build.h).
//
// Bytes are 'a' to 'z': no program's escape or command keys. A byte other
// than the one sent, or none within 1 s, is counted as an error.

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "before_build.h"
#include "harness.h"
#include "monotonic_clock.h"
#include "named.h"
#include "number_text.h"
#include "write_all.h"

namespace {

constexpr int default_rounds = 500;
constexpr int gap_ms = 2;           // between rounds
constexpr int byte_timeout_ms = 1000;
constexpr const char* yardstick = "raw_relay";

struct program_entry {
    std::string name;
    std::vector<std::string> argv;  // "{device}" stands for the device path
    std::string quit_keys;          // typed to end it; empty: SIGTERM
};

// The programs, by the names --only takes. The peers are looked up on the
// PATH; one that is missing is left out with a notice.
std::vector<program_entry> known_programs()
{
    std::vector<program_entry> known{
        {"varo_linkterm", {harness::program("varo_linkterm"), "{device}", "115200"}, "%"},
        {"raw_relay", {harness::program("raw_relay"), "{device}"}, ""},
        // The same relay with the user's terminal's output processing kept,
        // as varo_linkterm keeps it (a line feed shown as CR LF).
        {"raw_relay_linkterm_modes", {harness::program("raw_relay"), "--linkterm-modes", "{device}"}, ""},
        {"picocom", {"picocom", "-q", "-l", "-b", "115200", "-f", "h", "{device}"}, "\x01\x18"},
        {"microcom", {"busybox", "microcom", "-s", "115200", "{device}"}, "\x18"},
    };
    if (const char* before = linkterm_before()) {
        known.push_back({linkterm_before_name, {before, "{device}", "115200"}, "%"});
    }
    return known;
}

// The full path of `command`: as given when it has a slash, else the first
// executable of that name on the PATH; empty when there is none.
std::string find_command(const std::string& command)
{
    if (command.find('/') != std::string::npos) {
        return access(command.c_str(), X_OK) == 0 ? command : std::string();
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = std::min(dirs.find(':'), dirs.size());
        const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + command;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        dirs.remove_prefix(std::min(colon + 1, dirs.size()));
    }
    return {};
}

enum direction { key_to_device, device_to_screen };
constexpr std::array<const char*, 2> direction_titles{"key to device (user's terminal master to device master)",
                                                      "device to screen (device master to user's terminal master)"};

// One program under measure, running for the whole run.
struct subject {
    std::string name;
    std::string quit_keys;
    harness::serial_pty device;
    harness::process run;
    std::array<std::vector<std::int64_t>, 2> ns;  // per direction, per round; -1: no byte timed
    std::array<int, 2> wrong{};
    std::array<int, 2> late{};
};

// Reads whatever is waiting on `fd` and forgets it, without waiting.
void discard_waiting(int fd)
{
    std::array<char, 4096> buffer{};
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
}

enum class outcome { arrived, wrong, late };

// One byte written on `from`, timed until `to` is readable; the byte read
// must be the byte sent and nothing else.
outcome time_one_byte(int from, int to, char byte, std::int64_t& elapsed_ns)
{
    discard_waiting(to);
    discard_waiting(from);
    const std::int64_t start = monotonic_ns();
    if (write_all(from, std::string_view(&byte, 1), deadline::after_ms(byte_timeout_ms)) != 0) {
        return outcome::late;
    }
    pollfd ready{to, POLLIN, 0};
    int woke = 0;
    do {
        woke = poll(&ready, 1, byte_timeout_ms);
    } while (woke < 0 && errno == EINTR);
    elapsed_ns = monotonic_ns() - start;
    if (woke <= 0) {
        return outcome::late;
    }
    std::array<char, 64> got{};
    const ssize_t count = read(to, got.data(), got.size());
    return count == 1 && got[0] == byte ? outcome::arrived : outcome::wrong;
}

void measure(subject& s, direction way, char byte)
{
    const int terminal = s.run.terminal.get();
    const int device = s.device.master.get();
    std::int64_t elapsed = 0;
    const outcome result = way == key_to_device ? time_one_byte(terminal, device, byte, elapsed)
                                                : time_one_byte(device, terminal, byte, elapsed);
    s.ns[way].push_back(result == outcome::arrived ? elapsed : -1);
    s.wrong[way] += result == outcome::wrong ? 1 : 0;
    s.late[way] += result == outcome::late ? 1 : 0;
}

// Ready once the program holds the device and a byte has passed each way
// three times in a row: by then it has set both ptys as it wants them.
bool wait_until_ready(subject& s)
{
    const bool opened = harness::eventually([&] { return !harness::holders_of(s.device.path).empty(); });
    int passed = 0;
    for (int tries = 0; opened && passed < 3 && tries < 50; ++tries) {
        std::int64_t ignored = 0;
        const bool to_device =
            time_one_byte(s.run.terminal.get(), s.device.master.get(), 'q', ignored) == outcome::arrived;
        const bool to_screen =
            time_one_byte(s.device.master.get(), s.run.terminal.get(), 'q', ignored) == outcome::arrived;
        passed = to_device && to_screen ? passed + 1 : 0;
    }
    harness::drain(s.run.terminal.get(), harness::duration(100));
    discard_waiting(s.device.master.get());
    return passed == 3;
}

std::optional<subject> start(const program_entry& entry)
{
    std::vector<std::string> argv = entry.argv;
    argv[0] = find_command(argv[0]);
    if (argv[0].empty()) {
        std::printf("%s: not installed, left out\n\n", entry.name.c_str());
        return std::nullopt;
    }
    subject s{entry.name, entry.quit_keys, harness::open_serial_pty(), {}, {}, {}, {}};
    for (std::string& word : argv) {
        word = word == "{device}" ? s.device.path : word;
    }
    s.run = harness::launch(argv, {.mode = harness::stdio_mode::terminal});
    return s;
}

// Ends the program the way a person would (its quit keys, or SIGTERM for
// the raw relay), and makes sure nothing of it is left holding the device.
void stop(subject& s)
{
    if (s.quit_keys.empty()) {
        kill(s.run.job, SIGTERM);
    }
    else if (write_all(s.run.terminal.get(), s.quit_keys, deadline::after_ms(1000)) != 0) {
        kill(s.run.job, SIGTERM);
    }
    if (!s.run.wait(harness::duration(3000))) {
        kill(s.run.job, SIGKILL);
    }
    for (const pid_t holder : harness::holders_of(s.device.path)) {
        kill(holder, SIGKILL);
    }
}

// Round r: every program once each way, the first one turning with r so
// that none is always first after the pause.
void run_rounds(std::vector<subject>& subjects, int rounds)
{
    const std::size_t count = subjects.size();
    for (int r = 0; r < rounds; ++r) {
        const char byte = static_cast<char>('a' + r % 26);
        for (const direction way : {key_to_device, device_to_screen}) {
            for (std::size_t i = 0; i < count; ++i) {
                measure(subjects[(static_cast<std::size_t>(r) + i) % count], way, byte);
            }
        }
        poll(nullptr, 0, gap_ms);
    }
}

// The value below which `share` of the samples lie, in microseconds.
double percentile_us(std::vector<std::int64_t> samples, double share)
{
    if (samples.empty()) {
        return -1;
    }
    std::sort(samples.begin(), samples.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1) + 0.5);
    return static_cast<double>(samples[at]) / 1000;
}

// The bytes timed, in round order.
std::vector<std::int64_t> timed(const std::vector<std::int64_t>& rounds)
{
    std::vector<std::int64_t> samples;
    std::copy_if(rounds.begin(), rounds.end(), std::back_inserter(samples), [](std::int64_t ns) { return ns >= 0; });
    return samples;
}

// The median of the round-by-round differences to `other`, in microseconds:
// a byte through one program against a byte through the other a moment
// later, so that what the machine does meanwhile falls on both. It tells a
// steady difference of a microsecond apart from noise that moves the
// medians by several.
double paired_difference_us(const std::vector<std::int64_t>& ours, const std::vector<std::int64_t>& other)
{
    std::vector<std::int64_t> differences;
    for (std::size_t r = 0; r < std::min(ours.size(), other.size()); ++r) {
        if (ours[r] >= 0 && other[r] >= 0) {
            differences.push_back(ours[r] - other[r]);
        }
    }
    if (differences.empty()) {
        return 0;
    }
    std::sort(differences.begin(), differences.end());
    return static_cast<double>(differences[differences.size() / 2]) / 1000;
}

void print_direction(const std::vector<subject>& subjects, direction way)
{
    const subject* raw = find_named(subjects, yardstick);
    const double raw_p50 = raw != nullptr ? percentile_us(timed(raw->ns[way]), 0.5) : -1;
    std::printf("\n### %s\n\n", direction_titles[way]);
    std::printf("| program | p50 µs | p90 µs | p99 µs | p50 / %s | paired median − %s, µs | wrong byte | none in 1 s |\n",
                yardstick, yardstick);
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const subject& s : subjects) {
        const std::vector<std::int64_t> samples = timed(s.ns[way]);
        const double p50 = percentile_us(samples, 0.5);
        const double paired = raw != nullptr ? paired_difference_us(s.ns[way], raw->ns[way]) : 0;
        std::printf("| %s | %s | %s | %s | %s | %+.1f | %d | %d |\n", s.name.c_str(), number(p50, "%.1f").c_str(),
                    number(percentile_us(samples, 0.9), "%.1f").c_str(),
                    number(percentile_us(samples, 0.99), "%.1f").c_str(),
                    number(raw_p50 > 0 && p50 >= 0 ? p50 / raw_p50 : -1, "%.2f").c_str(), paired, s.wrong[way],
                    s.late[way]);
    }
}

struct options {
    int rounds = default_rounds;
    std::vector<std::string> only;  // empty: all
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: latency_bench [--rounds N] [--only NAME,...]\n"
                         "names: varo_linkterm, raw_relay, raw_relay_linkterm_modes, picocom, microcom\n"
                         "       and \"varo_linkterm (before)\" where VARO_BENCH_LINKTERM_BEFORE names its binary\n");
    std::exit(2);
}

options parse_options(int argc, char* argv[])
{
    options chosen;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) {
            usage();
        }
        const std::string value = argv[++i];
        if (option == "--rounds") {
            chosen.rounds = std::atoi(value.c_str());
            if (chosen.rounds < 1) {
                usage();
            }
        }
        else if (option == "--only") {
            for (std::size_t from = 0; from <= value.size();) {
                const std::size_t comma = std::min(value.find(',', from), value.size());
                chosen.only.push_back(value.substr(from, comma - from));
                from = comma + 1;
            }
        }
        else {
            usage();
        }
    }
    return chosen;
}

// The programs asked for, in the order of the known list; a name that is
// not known ends the bench (named() says which).
std::vector<program_entry> chosen_programs(const options& chosen)
{
    const std::vector<program_entry> all = known_programs();
    if (chosen.only.empty()) {
        return all;
    }
    std::vector<program_entry> picked;
    for (const std::string& name : chosen.only) {
        picked.push_back(named(all, name));
    }
    return picked;
}

}  // namespace

int main(int argc, char* argv[])
{
    const options chosen = parse_options(argc, argv);
    const std::vector<program_entry> programs = chosen_programs(chosen);
    signal(SIGPIPE, SIG_IGN);
    std::printf("## latency_bench: one byte through each program, %d rounds each way, interleaved\n\n", chosen.rounds);
    std::fflush(stdout);
    std::vector<subject> subjects;
    for (const program_entry& entry : programs) {
        if (std::optional<subject> s = start(entry)) {
            subjects.push_back(std::move(*s));
        }
    }
    std::vector<subject> ready;
    for (subject& s : subjects) {
        if (wait_until_ready(s)) {
            ready.push_back(std::move(s));
            continue;
        }
        std::printf("%s: passed no byte each way, left out\n\n", s.name.c_str());
        stop(s);
    }
    run_rounds(ready, chosen.rounds);
    for (subject& s : ready) {
        stop(s);
    }
    print_direction(ready, key_to_device);
    print_direction(ready, device_to_screen);
    return 0;
}
