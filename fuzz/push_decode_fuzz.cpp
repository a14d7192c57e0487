// A pushed frame through the strict wire check and both decodes, as a worker
// runs them on every payload the gateway sends.
#include "fuzz_target.h"
#include "push/push_decode.h"

TALLYBOT_FUZZ_TARGET(push_decode) {
  using namespace tallybot;
  auto command = decodeCommand(data);
  auto push = decodePushMessage(data);
  if (command.ok()) fuzz::require(fuzz::isWellFormedUtf8(command.value()), "command is UTF-8");
  if (push.ok()) {
    // Field 2 is undeclared in the envelope, so whatever decodes as a push decodes as one.
    fuzz::require(command.ok(), "a decodable push is a decodable envelope");
    fuzz::require(fuzz::isWellFormedUtf8(push->chatId), "chat id is UTF-8");
    fuzz::require(fuzz::isWellFormedUtf8(push->text), "text is UTF-8");
  }
}
