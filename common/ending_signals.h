// The signals that end a program from outside, and a guard that holds them
// back while something must not be cut short.
#pragma once

#include <array>
#include <csignal>
#include <span>

// Ctrl-C, Ctrl-\, kill's default and a terminal hang-up.
constexpr std::array ending_signals{SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Blocks the ending signals while it lives, and `also` those. One that
// arrives meanwhile waits, and is delivered as soon as the mask as found is
// back: at let_go() or when the guard goes, whichever comes first.
class ending_signals_held {
public:
    explicit ending_signals_held(std::span<const int> also = {}) noexcept
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal_number : ending_signals) {
            sigaddset(&set, signal_number);
        }
        for (const int signal_number : also) {
            sigaddset(&set, signal_number);
        }
        sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~ending_signals_held() { let_go(); }
    ending_signals_held(const ending_signals_held&) = delete;
    ending_signals_held& operator=(const ending_signals_held&) = delete;

    void let_go() noexcept
    {
        if (held_) {
            held_ = false;
            sigprocmask(SIG_SETMASK, &previous_, nullptr);
        }
    }

private:
    sigset_t previous_{};
    bool held_ = true;
};
