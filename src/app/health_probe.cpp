#include "app/health_probe.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "app/bot_socket.h"
#include "base/escape.h"
#include "base/text.h"

namespace tallybot {

int runHealthProbe(std::string_view target) {
  auto report = [](std::string_view text) {
    std::string line = "tallybot --health: ";
    line.append(text).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  };
  auto answer = askBot("GET", target, std::chrono::seconds(5));
  if (!answer.ok()) return report(answer.error().text);
  if (answer->status == 200) return 0;
  // The body is the bot's verdict ("counting held for 30 s: …"): what an
  // operator, or `kubectl describe pod`, needs to see.
  std::string text = std::string(target) + ": ";
  appendEscaped(text, statusText(answer->status, answer->reason));
  if (auto body = trimBlanks(answer->body); !body.empty()) {
    text += ": ";
    appendEscaped(text, body);
  }
  return report(text);
}

}  // namespace tallybot
