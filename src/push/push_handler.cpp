#include "push/push_handler.h"

#include <algorithm>
#include <thread>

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

PushHandler::PushHandler(Database& db, ReplyPoster post, PushHandlerOptions options)
    : db_(db), post_(std::move(post)), options_(options) {}

void PushHandler::processIncomingMessage(std::string_view message,
                                         std::chrono::steady_clock::time_point receivedAt) const {
  // Said before decoding, so a commit starting meanwhile waits for this message.
  auto expected = db_.expectIncrement();
  auto command = decodeCommand(message);
  if (!command.ok()) {
    logln(kBadProtobuf);
    counters_.undecodable.add();
    return;
  }
  if (*command != kPushCommand) return;

  auto pushed = decodePushMessage(message);
  if (!pushed.ok()) {
    logln(kBadProtobuf);
    counters_.undecodable.add();
    return;
  }

  if (pushed->senderChatType != kUncountedSenderType) {
    count(pushed->chatId, &expected);
  } else {
    expected.cancel();
    counters_.skipped.add();
  }

  if (pushed->text == kPingCommand) {
    post_(ChatReply{pushed->chatId, pushed->chatType, kPlainText, "pong", "发送pong失败:", receivedAt});
  } else if (pushed->text == kMenuCommand) {
    answerMenu(pushed->chatId, pushed->chatType, receivedAt);
  }
}

void PushHandler::giveUpWaitingAt(std::chrono::steady_clock::time_point deadline) {
  giveUpAt_.store(deadline.time_since_epoch().count());
  db_.giveUpWaitingAt(deadline);
}

// A passing cause (a lock held elsewhere, a full disk, an I/O error) is waited
// out: the message is retried until it is counted, while a full queue holds the
// gateway back, or until the stop's deadline. The hold is logged once as it
// starts and once as it ends, not per message. Other failures leave the
// message uncounted.
void PushHandler::count(const std::string& chatId, Database::Expectation* expected) const {
  using Clock = std::chrono::steady_clock;
  auto pause = options_.firstRetryPause;
  for (;;) {
    const std::uint64_t attempt = attempts_.fetch_add(1) + 1;
    auto err = incrementGroupMessageCount(db_, chatId, expected);
    if (err.ok()) {
      flowing(attempt);
      logf("群聊消息计数+1, group_id=%s", chatId);
      counted_.fetch_add(1);
      counters_.lastCountedAt.set(
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
      return;
    }
    const Clock::time_point giveUpAt{Clock::duration(giveUpAt_.load())};
    const auto now = Clock::now();
    const bool transient = isTransientError(err.error());
    if (!transient || now >= giveUpAt) {
      logf("增加群聊消息计数失败, group_id=%s: %v", chatId, err.error());
      if (transient) givenUp_.fetch_add(1);
      return;
    }
    held(attempt, err.error());
    // The last try comes at the deadline, when the store no longer waits.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, giveUpAt - now));
    pause = std::min(pause * 2, options_.maxRetryPause);
  }
}

void PushHandler::held(std::uint64_t attempt, const Error& cause) const {
  std::lock_guard lock(heldMu_);
  if (attempt < lastSuccessAttempt_) return;
  heldCause_ = cause.text;
  if (held_) return;
  held_ = true;
  logJoined("计数暂停，稍后重试: ", cause);
}

void PushHandler::flowing(std::uint64_t attempt) const {
  std::lock_guard lock(heldMu_);
  lastSuccessAttempt_ = std::max(lastSuccessAttempt_, attempt);
  if (!held_) return;
  held_ = false;
  heldCause_.clear();
  logln("计数恢复");
}

std::string PushHandler::countingHeld() const {
  std::lock_guard lock(heldMu_);
  return heldCause_;
}

// The count is read here, after this message's increment has committed, so
// the menu includes the message that asked for it.
void PushHandler::answerMenu(const std::string& chatId, std::uint64_t chatType,
                             std::chrono::steady_clock::time_point receivedAt) const {
  auto count = getGroupMessageCount(db_, chatId);
  std::string countText = count.ok() ? std::to_string(*count) : "0";
  post_(ChatReply{chatId, chatType, kMenuContent, menuText(countText), "发送菜单失败:", receivedAt});
}

}  // namespace tallybot
