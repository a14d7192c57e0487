#include "push/push_handler.h"

#include <algorithm>
#include <thread>

#include "app/log.h"
#include "push/push_decode.h"

namespace tallybot {

namespace {
constexpr std::string_view kPushCommand = "push_message";
constexpr std::string_view kBadProtobuf = "解析Protobuf错误,已放弃该数据";
}  // namespace

std::string menuText(std::string_view countText) {
  return formatText("\n#### 菜单\n当前群消息计数: %s\n还没有其他功能哦~", countText);
}

PushHandler::PushHandler(Database& db, ReplyPoster post, PushHandlerOptions options)
    : db_(db), post_(std::move(post)), options_(options) {}

void PushHandler::processIncomingMessage(std::string_view message) const {
  auto command = decodeCommand(message);
  if (!command) {
    logln(kBadProtobuf);
    return;
  }
  if (*command != kPushCommand) return;

  auto pushed = decodePushMessage(message);
  if (!pushed) {
    logln(kBadProtobuf);
    return;
  }

  if (pushed->senderChatType != kUncountedSenderType) count(pushed->chatId);

  if (pushed->text == kPingCommand) {
    post_(ChatReply{pushed->chatId, pushed->chatType, kPlainText, "pong", "发送pong失败:"});
  } else if (pushed->text == kMenuCommand) {
    answerMenu(pushed->chatId, pushed->chatType);
  }
}

// A lock held by another process is waited out: the message is retried until
// it is counted, while a full queue holds the gateway back. Other failures
// leave the message uncounted.
void PushHandler::count(const std::string& chatId) const {
  auto pause = options_.firstRetryPause;
  for (;;) {
    auto err = incrementGroupMessageCount(db_, chatId);
    if (!err) {
      logf("群聊消息计数+1, group_id=%s", chatId);
      counted_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    logf("增加群聊消息计数失败, group_id=%s: %v", chatId, *err);
    if (!isLockError(*err)) return;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, options_.maxRetryPause);
  }
}

// The count is read here, after this message's increment has committed, so
// the menu includes the message that asked for it.
void PushHandler::answerMenu(const std::string& chatId, std::uint64_t chatType) const {
  auto count = getGroupMessageCount(db_, chatId);
  std::string countText = count.ok() ? std::to_string(*count) : "0";
  post_(ChatReply{chatId, chatType, kMenuContent, menuText(countText), "发送菜单失败:"});
}

}  // namespace tallybot
