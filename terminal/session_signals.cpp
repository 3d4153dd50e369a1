// The session's signals: what each of its processes does on an ending
// signal, a stop and a continue, the end of the other process, and the
// dispositions the program starts from (session.h). Handlers make only
// async-signal-safe calls.
#include <array>
#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ending_signals.h"
#include "session.h"
#include "session_state.h"

namespace {

// The stops that job control sends, and that the program still honours.
constexpr std::array stop_signals{SIGTSTP, SIGTTIN, SIGTTOU};

}  // namespace

// Out of line: a dozen inlined copies would cost the program a page.
[[gnu::noinline]] void install(int signal_number, void (*handler)(int), int flags)
{
    struct sigaction action{};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigfillset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

namespace {

void set_blocked(int how, int signal_number)
{
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigprocmask(how, &just_this, nullptr);
}

// Both lines back in their session modes and the relay going on, unless
// the session is ending. After a stop that gave the user's terminal back
// (`found_again`), what it holds now is what to give back later: the shell
// may have set its own modes meanwhile. Not after a stop no handler saw
// (SIGSTOP): the terminal may still hold the session's own modes, under a
// shell that leaves the terminal as it is.
void resume_session(bool found_again)
{
    if (the_session.ending != 0) {
        return;
    }
    if (the_session.keyboard_found != 0 && keyboard_is_ours()) {
        if (const auto now = read_line_settings(STDIN_FILENO); now && found_again) {
            the_session.keyboard_as_found = *now;
            the_session.keyboard_in_session = for_keys(*now);
        }
        apply_line_settings(STDIN_FILENO, the_session.keyboard_in_session);
    }
    if (the_session.port >= 0) {
        apply_line_settings(the_session.port, the_session.port_in_session);
    }
    if (the_session.relay > 0) {
        kill(the_session.relay, SIGCONT);
    }
}

extern "C" void end_on_signal(int signal_number)
{
    session_restore();
    // The disposition is back to default (SA_RESETHAND): die of the signal,
    // so the caller sees how the program ended.
    raise(signal_number);
}

extern "C" void stop_on_signal(int signal_number)
{
    const int saved_errno = errno;
    give_keyboard_back();
    // Nothing from the device over the shell while the session is stopped:
    // the kernel keeps it for when the session goes on.
    if (the_session.relay > 0) {
        kill(the_session.relay, SIGSTOP);
    }
    // Stop as the signal would have stopped the program, so that the shell
    // sees how it stopped. In an orphaned process group the kernel drops
    // the stop, and the program goes on at once.
    install(signal_number, SIG_DFL, 0);
    set_blocked(SIG_UNBLOCK, signal_number);
    raise(signal_number);
    set_blocked(SIG_BLOCK, signal_number);
    install(signal_number, stop_on_signal, SA_RESTART);
    resume_session(true);
    errno = saved_errno;
}

// In the relay process: a stop sent to it alone is the session's, which
// the keyboard process's handler carries out (it stops the relay too).
extern "C" void pass_stop_on(int signal_number)
{
    const int saved_errno = errno;
    kill(getppid(), signal_number);
    errno = saved_errno;
}

// Also after SIGSTOP, which no handler sees: the shell that took the
// terminal back has set its own modes there.
extern "C" void resume_on_signal(int)
{
    const int saved_errno = errno;
    resume_session(false);
    errno = saved_errno;
}

}  // namespace

void session_reset_signals()
{
    install(SIGCHLD, SIG_DFL, 0);
    for (const int signal_number : stop_signals) {
        install(signal_number, SIG_DFL, 0);
    }
    // A screen that goes away (a closed pipe) is found out by a failed
    // write, never by a signal that would end a process before it puts
    // anything back.
    install(SIGPIPE, SIG_IGN, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void session_handle_signals()
{
    for (const int signal_number : ending_signals) {
        install(signal_number, end_on_signal, SA_RESETHAND);
    }
}

void session_handle_stops()
{
    for (const int signal_number : stop_signals) {
        install(signal_number, stop_on_signal, SA_RESTART);
    }
    install(SIGCONT, resume_on_signal, SA_RESTART);
}

void session_become_relay(pid_t keyboard)
{
    the_session.in_relay = 1;
    the_session.keyboard = keyboard;
    // Told apart from the keyboard process in ps and top.
    syscall(SYS_prctl, PR_SET_NAME, "linkterm_relay");
    for (const int signal_number : stop_signals) {
        install(signal_number, pass_stop_on, SA_RESTART);
    }
    // The keyboard process gone, even by SIGKILL: the kernel sends the
    // relay a hang-up, an ending signal, at once. One gone before this was
    // set is found by the check after it.
    // (prctl through syscall, which the program imports already: one
    // import more would make the program a page larger.)
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGHUP);
    if (getppid() != keyboard) {
        raise(SIGHUP);
    }
}
