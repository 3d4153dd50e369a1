// Command 90: one command line to the modem, its reply line to the reply
// file.
//
// The exchange, in order: the reply file is emptied (so that, whatever
// happens next, it never holds an earlier command's reply; a file that
// cannot be replaced stops the exchange before anything is sent); the
// modem port is claimed (modem_port.h); an earlier command's late answer is
// settled (late_answer.h), or else what the port holds is dropped (it came
// before our command); room for the reply is held beside the reply file
// (reply_file.h); the command line goes out and the reply is framed
// (reply_framing.h says which line it is), all within one deadline counted
// from sending, whatever the modem sends meanwhile; the reply is stored.
// After a failure the reply file holds what was captured of the reply,
// usually nothing.
//
// A command that makes the modem wait for a text (AT+CMGS: the prompt "> ")
// cannot be served: the text would need Ctrl-Z, which the command text may
// not hold. The exchange ends at the prompt and takes the modem out of
// text entry with ESC (which sends nothing), so that the next command line
// is a command again and not part of a message.
//
//   command_text_fault(text)   why `text` is no command line, or nullptr
//   forget_reply()             empties the reply file (a refused command)
//   exchange_at_command(text)  the exchange; its exit status
#pragma once

#include <string_view>

[[nodiscard]] const char* command_text_fault(std::string_view text);
void forget_reply();
[[nodiscard]] int exchange_at_command(std::string_view text);
