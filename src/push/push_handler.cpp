#include "push/push_handler.h"

#include <memory>

#include "base/log.h"
#include "push/push_decode.h"

namespace tallybot {

namespace {
constexpr std::string_view kPushCommand = "push_message";
constexpr std::string_view kBadProtobuf = "解析Protobuf错误,已放弃该数据";
constexpr std::string_view kMenuFailed = "发送菜单失败:";
}  // namespace

std::string menuText(std::string_view countText) {
  return formatText("\n#### 菜单\n当前群消息计数: %s\n还没有其他功能哦~", countText);
}

// One message on its way through the store; ends itself once reported.
class PushHandler::Counting final : public Database::Increment {
 public:
  Counting(PushHandler& owner, std::string chatId, std::uint64_t chatType, Command command, bool counts,
           Clock::SteadyTime receivedAt)
      : Increment(std::move(chatId), counts),
        owner_(owner),
        chatType_(chatType),
        command_(command),
        receivedAt_(receivedAt) {}

  void logCount(LogBatch& lines, const Status& result) override {
    if (!counts()) return;
    if (result.ok()) {
      lines.addf("群聊消息计数+1, group_id=%s", groupId());
    } else {
      lines.addf(LogPriority::kErr, "增加群聊消息计数失败, group_id=%s: %v", groupId(), result.error());
    }
  }

  void finished(Status result, int /*changed*/) override {
    std::unique_ptr<Counting> self(this);
    owner_.finish(groupId(), chatType_, command_, counts(), result, receivedAt_);
  }

 private:
  PushHandler& owner_;
  std::uint64_t chatType_;
  Command command_;
  Clock::SteadyTime receivedAt_;
};

PushHandler::PushHandler(Database& db, ReplyPoster post, MenuRetries::Pauses menuPauses, Clock& clock)
    : db_(db),
      clock_(clock),
      post_(std::move(post)),
      menus_([this](const std::string& chatId) { return getGroupMessageCount(db_, chatId); },
             [this](PendingMenu menu, std::int64_t count) { postMenu(std::move(menu), count); },
             [this](PendingMenu, const Error& why) {
               logln(LogPriority::kErr, kMenuFailed, why);
               counters_.menusGivenUp.add();
             },
             menuPauses, clock) {}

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

  const Command reply = pushed->text == kPingCommand   ? Command::kPing
                        : pushed->text == kMenuCommand ? Command::kMenu
                                                       : Command::kNone;
  const bool counts = pushed->senderChatType != kUncountedSenderType;
  if (!counts) counters_.skipped.add();
  if (!counts && reply == Command::kNone) return;
  // Even an uncounted command goes through the store, so that a menu sees
  // every message handed over before it.
  db_.submit(new Counting(*this, std::move(pushed->chatId), pushed->chatType, reply, counts, receivedAt));
}

// On the store's writer thread, after the commit. A message that could not be
// counted still gets its answer.
void PushHandler::finish(const std::string& chatId, std::uint64_t chatType, Command command, bool counts,
                         const Status& result, Clock::SteadyTime receivedAt) {
  // The count's own line was written with its batch (Counting::logCount).
  if (counts && result.ok()) {
    counted_.fetch_add(1, std::memory_order_relaxed);
    counters_.lastCountedAt.set(
        std::chrono::duration<double>(clock_.systemNow().time_since_epoch()).count());
  } else if (counts) {
    counters_.givenUp.add();
  }
  if (command == Command::kPing) {
    post_(ChatReply{ChatCommand::kPing, chatId, chatType, kPlainText, "pong", "发送pong失败:", receivedAt});
  } else if (command == Command::kMenu) {
    answerMenu(chatId, chatType, receivedAt);
  }
}

// The count is read after this message's increment has committed, so the
// menu includes the message that asked for it. Here, on the batch's runner,
// the read does not wait for another process's lock: a read that fails is
// tried again off the runner, so counting never waits for a menu.
void PushHandler::answerMenu(const std::string& chatId, std::uint64_t chatType,
                             Clock::SteadyTime receivedAt) {
  PendingMenu menu{chatId, chatType, receivedAt};
  auto count = menus_.waiting() == 0 ? db_.count(chatId, Database::LockWait::kNo)
                                     : Result<std::int64_t>(Error{"查询计数失败: earlier menus are still waiting"});
  if (count.ok()) {
    postMenu(std::move(menu), *count);
  } else {
    menus_.add(std::move(menu), count.error());
  }
}

void PushHandler::postMenu(PendingMenu menu, std::int64_t count) const {
  post_(ChatReply{ChatCommand::kMenu, std::move(menu.chatId), menu.chatType, kMenuContent,
                  menuText(std::to_string(count)), kMenuFailed, menu.receivedAt});
}

}  // namespace tallybot
