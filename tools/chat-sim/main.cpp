// chat-sim as a program: runs the stand-in service on loopback, prints where
// to reach it and what happens, until SIGINT or SIGTERM; with --console, starts
// the bot against it and lets a person chat with the bot.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "chat_sim.h"
#include "console.h"
#include "serve.h"

namespace {

// Turns the command line into chatsim::Options and runs the service in one of three ways. main
// checks the arguments first, then either hands over to runConsole or runServe, whose result
// becomes the exit code, or constructs ChatSim itself and sleeps until a stop signal. Usage text
// and argument errors go to standard error; log lines go there too with --serve, but to standard
// output in the plain mode.
void usage() {
  std::fprintf(stderr,
               "usage: chat-sim [--quiet] [--proxy-user USER --proxy-pass PASS]\n"
               "                [--socks-user USER --socks-pass PASS]\n"
               "       chat-sim --console --bot PATH [--proxy-user USER --proxy-pass PASS]\n"
               "       chat-sim --serve [--quiet]\n"
               "Runs the stand-in chat service on 127.0.0.1 until SIGINT or SIGTERM.\n"
               "With --console it starts the bot at PATH in a temp working dir, pointed at\n"
               "the service, and pushes every line read on standard input to it as a chat\n"
               "message; the bot's answers are printed. /help lists the console's commands.\n"
               "With --serve it takes one command a line on standard input and answers\n"
               "each on standard output (tools/chat-sim/serve.h), until the input ends.\n");
}

}  // namespace

// Apart from the two modes that return their own code, 2 is a bad command line, 1 a service that
// did not start, and 0 help or a stop by signal.
int main(int argc, char** argv) {
  chatsim::Options options;
  bool quiet = false;
  bool console = false;
  bool serve = false;
  std::optional<std::string> bot;
  std::optional<std::string> proxyUser, proxyPass, socksUser, socksPass;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Steps i, so the loop does not see the value as an option of its own. Whatever follows is
    // taken, even if it starts with dashes.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--quiet") quiet = true;
    else if (arg == "--console") console = true;
    else if (arg == "--serve") serve = true;
    else if (arg == "--bot") bot = value();
    else if (arg == "--proxy-user") proxyUser = value();
    else if (arg == "--proxy-pass") proxyPass = value();
    else if (arg == "--socks-user") socksUser = value();
    else if (arg == "--socks-pass") socksPass = value();
    else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "chat-sim: unknown argument %s\n", arg.c_str());
      usage();
      return 2;
    }
  }
  // Checked before the lines below, which dereference the password as soon as the user is set.
  if (proxyUser.has_value() != proxyPass.has_value() || socksUser.has_value() != socksPass.has_value()) {
    std::fprintf(stderr, "chat-sim: a user needs a password and the other way round\n");
    return 2;
  }
  if (proxyUser) options.connectCredentials = chatsim::Credentials{*proxyUser, *proxyPass};
  if (socksUser) options.socksCredentials = chatsim::Credentials{*socksUser, *socksPass};
  // Refuses --console without a path or with an empty one, and a path without --console.
  if (console != (bot && !bot->empty())) {
    std::fprintf(stderr, "chat-sim: --console and --bot PATH go together\n");
    usage();
    return 2;
  }
  // Tested first, so --console wins when --serve is given as well.
  if (console) return chatsim::runConsole({.botBinary = *bot, .sim = std::move(options)});
  if (serve) {
    // Standard output carries the answers to the commands, so log lines must stay off it.
    if (!quiet) options.log = [](std::string_view line) { std::cerr << "chat-sim: " << line << std::endl; };
    return chatsim::runServe(std::move(options));
  }

  // Static, so the lambda can use it without a capture. It keeps log lines from landing inside the
  // address block printed below.
  static std::mutex outMu;
  if (!quiet) {
    options.log = [](std::string_view line) {
      std::lock_guard lock(outMu);
      std::cout << "chat-sim: " << line << std::endl;
    };
  }

  // Blocked before the io thread starts, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A new thread inherits the signal mask of the thread that creates it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  chatsim::ChatSim sim(std::move(options));
  if (!sim.ok()) {
    std::fprintf(stderr, "chat-sim: %s\n", sim.error().c_str());
    return 1;
  }
  {
    std::lock_guard lock(outMu);
    std::cout << "HTTPS_PROXY (CONNECT) " << sim.httpProxyUrl() << "\n"
              << "HTTPS_PROXY (SOCKS5)  " << sim.socks5ProxyUrl() << "\n"
              << "SSL_CERT_FILE         " << sim.caFile() << std::endl;
  }
  int signo = 0;
  // Takes the signal instead of letting it kill the process, so main returns normally and sim's
  // destructor runs.
  sigwait(&stopSignals, &signo);
  return 0;
}
