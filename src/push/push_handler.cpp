#include "push/push_handler.h"

#include "base/log.h"
#include "push/push_decode.h"

namespace tallybot {

namespace {
constexpr std::string_view kPushCommand = "push_message";
constexpr std::string_view kBadProtobuf = "解析Protobuf错误,已放弃该数据";
}  // namespace

std::string menuText(std::string_view countText) {
  return formatText("\n#### 菜单\n当前群消息计数: %s\n还没有其他功能哦~", countText);
}

PushHandler::PushHandler(Database& db, ReplyPoster post, MenuRetries::Pauses menuPauses, Clock& clock)
    : db_(db), clock_(clock), commands_(db, std::move(post), counters_, db.maxPending(), menuPauses, clock) {}

PushHandler::~PushHandler() {
  if (commands_.inFlight() == 0) return;
  // The store must not put completions on a queue that is going away.
  db_.giveUpWaitingAt(clock_.now());
  commands_.waitUntilDone();
}

void PushHandler::processIncomingMessage(std::string_view message, Clock::SteadyTime receivedAt) {
  auto command = decodeCommand(message);
  if (!command.ok()) {
    logln(LogPriority::kErr, kBadProtobuf);
    counters_.undecodable.add();
    return;
  }
  if (*command != kPushCommand) return;

  auto pushed = decodePushMessage(message);
  if (!pushed.ok()) {
    logln(LogPriority::kErr, kBadProtobuf);
    counters_.undecodable.add();
    return;
  }

  std::optional<CommandRunner::Asked> asked;
  if (pushed->text == kPingCommand) asked = CommandRunner::Asked{ChatCommand::kPing, pushed->chatType, receivedAt};
  if (pushed->text == kMenuCommand) asked = CommandRunner::Asked{ChatCommand::kMenu, pushed->chatType, receivedAt};
  const bool counts = pushed->senderChatType != kUncountedSenderType;
  if (!counts) counters_.skipped.add();
  if (!counts && !asked) return;
  // Even an uncounted command goes through the store, so that a menu sees
  // every message handed over before it.
  const std::uint64_t tag = commands_.admit(asked);
  db_.submit(Increment{std::move(pushed->chatId), counts, /*holdsThroughFailures=*/true, tag}, commands_.completions());
}

}  // namespace tallybot
