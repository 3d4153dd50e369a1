// Command 90: one command line to the modem, its reply to the reply file
// or to standard output.
//
// The exchange, in order: the reply file is emptied (so that, whatever
// happens next, it never holds an earlier command's reply; a file that
// cannot be replaced stops the exchange before anything is sent); the
// modem port is claimed (modem_port.h); room for the reply is held beside
// the reply file (reply_file.h); an earlier command's late answer is
// settled (late_answer.h, answer_record.h), or else what the port holds is
// dropped (it came before our command); the command line goes out, its
// answer recorded as owed, and the reply is framed (reply_framing.h says
// which line it is; with `whole`, every line of the answer through its
// final result code, passed on as it comes), all within one deadline
// counted from sending, whatever the modem sends meanwhile; the reply is
// stored. After a failure the reply file holds what was captured of the
// reply as it came, usually nothing.
//
// A command that makes the modem wait for a text (AT+CMGS: the prompt "> ")
// cannot be served: the text would need Ctrl-Z, which the command text may
// not hold. The exchange ends at the prompt and takes the modem out of
// text entry with ESC (which sends nothing), so that the next command line
// is a command again and not part of a message.
//
//   command_text_fault(text)         why `text` is no command line, or nullptr
//   forget_reply(call)               empties the reply file (a refused command)
//   exchange_at_command(text, call)  the exchange; its exit status
#pragma once

#include <string_view>

// One call's choices (cellctl3's options).
struct exchange_call {
    const char* port = nullptr;   // the modem's command port
    const char* reply = nullptr;  // the reply file; nullptr: `reply_fd`
    int reply_fd = -1;            // standard output as found
    int timeout_ms = 0;           // the reply timeout
    bool whole = false;           // the whole answer, not the reply line
};

[[nodiscard]] const char* command_text_fault(std::string_view text);
void forget_reply(const exchange_call& call);
[[nodiscard]] int exchange_at_command(std::string_view text, const exchange_call& call);
