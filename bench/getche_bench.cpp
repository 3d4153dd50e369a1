// What a byte costs on its way through a pty, read the way the terminal
// reads it (getche: settings read, two settings changes, one read, one
// system call each) against the same read through the C library's
// tcgetattr/tcsetattr (three system calls per change), a plain one-byte
// read and a plain read of a whole chunk. Run the cases
// side by side in one run and compare their ratios, not their times.
//
//   cmake -S . -B build -DVARO_BUILD_BENCH=ON && cmake --build build
//   build/bin/getche_bench

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "util.h"

namespace {

struct pty_pair {
    int master = -1;
    int slave = -1;
    pty_pair()
    {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            std::abort();
        }
        // Byte-at-a-time reads on the slave, as getche sets them for itself.
        termios settings{};
        tcgetattr(slave, &settings);
        settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        tcsetattr(slave, TCSANOW, &settings);
    }
    ~pty_pair()
    {
        close(master);
        close(slave);
    }
};

constexpr std::size_t chunk = 64;

void fill(int master)
{
    static const std::array<char, chunk> bytes{};
    if (write(master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::abort();
    }
}

// `chunk` bytes offered at a time, each taken by its own `read_one` call.
void one_byte_at_a_time(benchmark::State& state, int (*read_one)(int))
{
    const pty_pair pty;
    for (auto _ : state) {
        fill(pty.master);
        for (std::size_t i = 0; i < chunk; ++i) {
            benchmark::DoNotOptimize(read_one(pty.slave));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
}

// The same single-byte read written the straightforward way, through the
// C library's tcgetattr and tcsetattr: the cost getche no longer pays.
int getche_through_the_c_library(int fd)
{
    termios found{};
    tcgetattr(fd, &found);
    termios wanted = found;
    wanted.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(fd, TCSANOW, &wanted);
    unsigned char byte = 0;
    const ssize_t got = read(fd, &byte, 1);
    tcsetattr(fd, TCSANOW, &found);
    return got == 1 ? byte : -1;
}

int plain_read(int fd)
{
    unsigned char byte = 0;
    return read(fd, &byte, 1) == 1 ? byte : -1;
}

void getche_per_byte(benchmark::State& state)
{
    one_byte_at_a_time(state, getche);
}

void straightforward_getche_per_byte(benchmark::State& state)
{
    one_byte_at_a_time(state, getche_through_the_c_library);
}

void plain_read_per_byte(benchmark::State& state)
{
    one_byte_at_a_time(state, plain_read);
}

void plain_read_per_chunk(benchmark::State& state)
{
    const pty_pair pty;
    std::array<char, chunk> bytes{};
    for (auto _ : state) {
        fill(pty.master);
        std::size_t got = 0;
        while (got < chunk) {
            const ssize_t n = read(pty.slave, bytes.data(), chunk - got);
            if (n <= 0) {
                std::abort();
            }
            got += static_cast<std::size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
}

}  // namespace

BENCHMARK(getche_per_byte);
BENCHMARK(straightforward_getche_per_byte);
BENCHMARK(plain_read_per_byte);
BENCHMARK(plain_read_per_chunk);
