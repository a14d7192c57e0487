/*
 * Posts one reload request to the bot and maps the outcome to an exit status: 0 for an answer 200,
 * else 1 with the reason.
 */
#include "app/reload_command.h"

#include <cstdio>
#include <string>

#include "app/bot_socket.h"
#include "base/escape.h"
#include "base/text.h"

namespace tallybot {

int runReload() {
  auto report = [](std::string_view text) {
    std::string line = "tallybot --reload: ";
    line.append(text).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  };
  auto answer = askBot("POST", "/reload", kReloadLimit);
  if (!answer.ok()) return report(answer.error().text);
  if (answer->status == 200) return 0;
  std::string text;
  const auto body = trimBlanks(answer->body);
  // A failed reload: the bot's own line says it all ("重新加载配置失败: …").
  if (answer->status != 500 || body.empty()) {
    // A 500 without a body also comes here, so that the report still carries a reason.
    appendEscaped(text, statusText(answer->status, answer->reason));
    if (!body.empty()) text += ": ";
  }
  appendEscaped(text, body);
  return report(text);
}

}  // namespace tallybot
