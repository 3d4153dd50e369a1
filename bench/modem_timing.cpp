// Timing the modem tool against a modem the bench plays. Each run has a
// fresh pty behind the port link, so that no run sees what another left;
// a reply is right when the tool exits 0 and its reply file holds the
// answer's line.

#include "modem_timing.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_places.h"
#include "harness.h"
#include "monotonic_clock.h"
#include "terminals.h"
#include "write_all.h"

const modem_tool tool_on_disk{"build tree (disk)", VARO_BENCH_CELLCTL3, VARO_BENCH_REPLY_FILE};

namespace {

const modem_tool tool_on_tmpfs{"tmpfs", VARO_BENCH_CELLCTL3_TMPFS, VARO_BENCH_TMPFS_REPLY_FILE};
// Another build of the tool for the same port and reply file (another
// checkout's, made with the bench's settings), measured beside this one.
const char* const before_binary = std::getenv("VARO_BENCH_CELLCTL3_BEFORE");
const modem_tool tool_before{"tmpfs, VARO_BENCH_CELLCTL3_BEFORE", before_binary != nullptr ? before_binary : "",
                             VARO_BENCH_TMPFS_REPLY_FILE};
const modem_tool static_tool_on_tmpfs{"tmpfs, static build", VARO_BENCH_CELLCTL3_TMPFS_STATIC,
                                      VARO_BENCH_TMPFS_REPLY_FILE};

const std::string plain_answer = "AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
// The answer to a command whose exchange was killed before it came.
const std::string late_answer = "\r\n356938035643809\r\n\r\nOK\r\n";
// A modem that also speaks unprompted: lines the tool reads past.
const std::string answer_among_reports =
    "AT+CSQ\r\r\n^RSSI:15\r\n\r\n+CREG: 1\r\n\r\n^MODE:5,4\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n";

struct variant {
    const modem_tool* tool;
    const std::string* answer;
    const char* label;
};

struct variant_figures {
    std::vector<double> ms;  // sorted
    long peak_kb = 0;
    int wrong = 0;
};

// Reads the modem's side until the command line's carriage return, or 5 s.
void wait_for_command(int master)
{
    std::string line;
    std::array<char, 256> buffer{};
    const deadline by = deadline::after_ms(5000);
    while (line.find('\r') == std::string::npos && !by.passed()) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            const ssize_t got = read(master, buffer.data(), buffer.size());
            line.append(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
            // Nobody has the port open yet (the bench holds no end of it
            // but the modem's: a holder would keep the tool waiting).
            if (got < 0) {
                pause_ms(1);
            }
        }
    }
}

// One exchange: milliseconds from the answer's write to the tool's exit.
double time_one_exchange(const variant& v, variant_figures& figures)
{
    const device_pty modem = open_device_pty();
    unlink(modem_link.c_str());
    if (symlink(modem.path().c_str(), modem_link.c_str()) != 0) {
        die("symlink " + modem_link);
    }
    const pid_t pid = start_tool(*v.tool, "AT+CSQ");
    wait_for_command(modem.master());
    [[maybe_unused]] const int written = write_all(modem.master(), *v.answer);
    const std::int64_t replied = monotonic_ns();
    const tool_run result = finish_tool(*v.tool, pid);
    const double ms = static_cast<double>(monotonic_ns() - replied) / 1e6;
    figures.peak_kb = std::max(figures.peak_kb, result.peak_kb);
    figures.wrong += result.status == 0 && result.reply == "+CSQ: 20,99\n" ? 0 : 1;
    return ms;
}

// An exchange after one killed (SIGKILL) before its answer came: the bench
// sends that late answer once the next exchange has started, then, when
// the command line arrives, its answer. Milliseconds from the late
// answer's write to the command line's arrival (what settling costs), and
// from the answer's write to the tool's exit.
std::pair<double, double> time_settled_exchange(variant_figures& figures)
{
    const device_pty modem = open_device_pty();
    unlink(modem_link.c_str());
    if (symlink(modem.path().c_str(), modem_link.c_str()) != 0) {
        die("symlink " + modem_link);
    }
    const pid_t killed = start_tool(tool_on_tmpfs, "AT+CGSN");
    wait_for_command(modem.master());
    kill(killed, SIGKILL);
    [[maybe_unused]] const tool_run gone = finish_tool(tool_on_tmpfs, killed);
    const pid_t pid = start_tool(tool_on_tmpfs, "AT+CSQ");
    [[maybe_unused]] const int late_written = write_all(modem.master(), late_answer);
    const std::int64_t late = monotonic_ns();
    wait_for_command(modem.master());
    const std::int64_t sent = monotonic_ns();
    [[maybe_unused]] const int written = write_all(modem.master(), plain_answer);
    const std::int64_t replied = monotonic_ns();
    const tool_run result = finish_tool(tool_on_tmpfs, pid);
    figures.wrong += result.status == 0 && result.reply == "+CSQ: 20,99\n" ? 0 : 1;
    return {static_cast<double>(sent - late) / 1e6, static_cast<double>(monotonic_ns() - replied) / 1e6};
}

void measure_settling(int runs)
{
    variant_figures settle;
    variant_figures exchange;
    for (int i = 0; i < runs; ++i) {
        const auto [settle_ms, exchange_ms] = time_settled_exchange(exchange);
        settle.ms.push_back(settle_ms);
        exchange.ms.push_back(exchange_ms);
    }
    unlink(modem_link.c_str());
    std::printf("\n### cellctl3 90 after an exchange killed before its answer (tmpfs)\n\n");
    std::printf("| time | runs | median ms | 90th percentile ms | worst ms | wrong replies |\n|---|---|---|---|---|---|\n");
    for (auto* f : {&settle, &exchange}) {
        std::sort(f->ms.begin(), f->ms.end());
        std::printf("| %s | %d | %.3f | %.3f | %.3f | %d |\n",
                    f == &settle ? "late answer's last byte to the command line sent" : "modem's last reply byte to exit",
                    runs, f->ms[f->ms.size() / 2], f->ms[f->ms.size() * 9 / 10], f->ms.back(), exchange.wrong);
    }
}

variant_figures measure_variant(const variant& v, int runs)
{
    variant_figures figures;
    for (int i = 0; i < runs; ++i) {
        figures.ms.push_back(time_one_exchange(v, figures));
    }
    unlink(modem_link.c_str());
    std::sort(figures.ms.begin(), figures.ms.end());
    return figures;
}

}  // namespace

pid_t start_tool(const modem_tool& tool, const std::string& command)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(tool.binary.c_str(), tool.binary.c_str(), "90", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

tool_run finish_tool(const modem_tool& tool, pid_t pid)
{
    tool_run result;
    rusage usage{};
    int status = 0;
    wait4(pid, &status, 0, &usage);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_kb = usage.ru_maxrss;
    result.reply = harness::read_file(tool.reply);
    return result;
}

std::pair<modem_tool_figures, modem_tool_figures> measure_modem_tool(int runs)
{
    std::pair<modem_tool_figures, modem_tool_figures> dynamic_and_static;
    std::printf("\n### cellctl3 90: modem's last reply byte to the tool's exit, reply file in place\n\n");
    std::printf("| reply file on | runs | median ms | 90th percentile ms | worst ms | wrong replies | peak resident kB "
                "|\n|---|---|---|---|---|---|---|\n");
    std::vector<variant> variants{variant{&tool_on_tmpfs, &plain_answer, ""},
                                  variant{&tool_on_tmpfs, &answer_among_reports, ", reports before the reply"},
                                  variant{&static_tool_on_tmpfs, &plain_answer, ""},
                                  variant{&tool_on_disk, &plain_answer, ""}};
    if (before_binary != nullptr) {
        variants.insert(variants.begin() + 1, variant{&tool_before, &plain_answer, ""});
    }
    for (const variant& v : variants) {
        const variant_figures f = measure_variant(v, runs);
        const double median = f.ms[f.ms.size() / 2];
        std::printf("| %s%s | %d | %.3f | %.3f | %.3f | %d | %ld |\n", v.tool->where, v.label, runs, median,
                    f.ms[f.ms.size() * 9 / 10], f.ms.back(), f.wrong, f.peak_kb);
        if (v.tool == &tool_on_tmpfs && v.answer == &plain_answer) {
            dynamic_and_static.first = {median, f.ms.back(), f.peak_kb};
        }
        if (v.tool == &static_tool_on_tmpfs) {
            dynamic_and_static.second = {median, f.ms.back(), f.peak_kb};
        }
    }
    measure_settling(runs);
    return dynamic_and_static;
}
