// The demo console: chat-sim starts the bot against itself and lets a person
// chat with it on standard input and output, one line per message.
//
// Each line read is pushed as a chat message; every request the bot makes to
// the send API is printed as it arrives; lines starting with "/" are console
// commands (/chat, /type, /sender, /counts, /log, /help, /quit). Works in a
// terminal (with a prompt) and with piped input, which ends at EOF once the
// bot has answered what was pushed.
#pragma once

#include <string>

#include "chat_sim.h"

namespace chatsim {

struct ConsoleOptions {
  std::string botBinary{};  // path of the bot executable
  Options sim{};            // `log` is not used: the console prints what matters itself
};

// Runs until /quit, EOF, SIGINT, SIGTERM or SIGHUP, stops the bot and removes
// its working dir. The process's exit status: 0 when the bot stopped cleanly,
// 1 when it could not start, exited on its own or did not stop cleanly.
// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread; call it before any
// other thread exists.
int runConsole(ConsoleOptions options);

}  // namespace chatsim
