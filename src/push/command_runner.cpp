#include "push/command_runner.h"

#include <chrono>
#include <utility>

#include "base/log.h"

namespace tallybot {

namespace {
constexpr std::string_view kMenuFailed = "发送菜单失败:";

// Push's own line about a count, after the store's.
void addCountedLine(LogBatch& lines, const Completion& done) {
  if (!done.increment.counts) return;
  if (done.result.ok()) {
    lines.addf("群聊消息计数+1, group_id=%s", done.increment.groupId);
  } else {
    lines.addf(LogPriority::kErr, "增加群聊消息计数失败, group_id=%s: %v", done.increment.groupId,
               done.result.error());
  }
}
}  // namespace

CommandRunner::CommandRunner(Database& db, ReplyPoster post, PushCounters& counters, std::size_t maxInFlight,
                             MenuRetries::Pauses menuPauses, Clock& clock)
    : db_(db),
      post_(std::move(post)),
      counters_(counters),
      maxInFlight_(maxInFlight == 0 ? 1 : maxInFlight),
      clock_(clock),
      menus_([this](const std::string& chatId) { return getGroupMessageCount(db_, chatId); },
             [this](PendingMenu menu, std::int64_t count) { postMenu(std::move(menu), count); },
             [this](PendingMenu, const Error& why) {
               logln(LogPriority::kErr, kMenuFailed, why);
               counters_.menusGivenUp.add();
             },
             menuPauses, clock) {
  thread_ = std::thread([this] { run(); });
}

CommandRunner::~CommandRunner() {
  completions_.close();
  thread_.join();
}

std::uint64_t CommandRunner::admit(std::optional<Asked> asked) {
  MutexLock lock(mu_);
  while (inFlight_ >= maxInFlight_) changed_.wait(lock);
  ++inFlight_;
  if (!asked) return 0;
  const std::uint64_t tag = nextTag_++;
  asked_.emplace(tag, *asked);
  return tag;
}

void CommandRunner::waitUntilDone() {
  {
    MutexLock lock(mu_);
    while (inFlight_ != 0) changed_.wait(lock);
  }
  menus_.waitUntilDone();
}

std::size_t CommandRunner::inFlight() const {
  MutexLock lock(mu_);
  return inFlight_;
}

void CommandRunner::doneWith(std::size_t n) {
  MutexLock lock(mu_);
  inFlight_ -= n;
  changed_.notifyAll();
}

// Every count line of a take goes out before its first command runs (a post
// may wait for room in the reply backlog); what has no command is done with
// then, at once.
void CommandRunner::run() {
  for (;;) {
    auto taken = completions_.take();
    if (taken.empty()) return;
    std::size_t commands = 0;
    {
      LogBatch lines;
      for (const auto& done : taken) {
        addCountLine(lines, done);
        addCountedLine(lines, done);
        if (done.increment.tag != 0) ++commands;
      }
    }
    tally(taken);
    if (taken.size() > commands) doneWith(taken.size() - commands);
    for (const auto& done : taken) {
      if (done.increment.tag == 0) continue;
      answer(done);
      doneWith(1);
    }
  }
}

void CommandRunner::tally(const std::vector<Completion>& taken) {
  std::uint64_t counted = 0;
  for (const auto& done : taken) {
    if (!done.increment.counts) continue;
    if (done.result.ok()) {
      ++counted;
    } else {
      counters_.givenUp.add();
    }
  }
  if (counted == 0) return;
  counted_.fetch_add(counted, std::memory_order_relaxed);
  counters_.lastCountedAt.set(std::chrono::duration<double>(clock_.systemNow().time_since_epoch()).count());
}

// A message that could not be counted still gets its answer.
void CommandRunner::answer(const Completion& done) {
  Asked asked;
  {
    MutexLock lock(mu_);
    auto node = asked_.extract(done.increment.tag);
    asked = node.mapped();
  }
  if (asked.command == ChatCommand::kPing) {
    post_(ChatReply{ChatCommand::kPing, done.increment.groupId, asked.chatType, kPlainText, "pong", "发送pong失败:",
                    asked.receivedAt});
  } else {
    answerMenu(PendingMenu{done.increment.groupId, asked.chatType, asked.receivedAt});
  }
}

// The count is read after this message's increment has committed, so the
// menu includes the message that asked for it. Here the read does not wait for
// another process's lock: a read that fails is tried again by the menu
// retries, in order after the menus already waiting there.
void CommandRunner::answerMenu(PendingMenu menu) {
  auto count = menus_.waiting() == 0 ? db_.count(menu.chatId, Database::LockWait::kNo)
                                     : Result<std::int64_t>(Error{"查询计数失败: earlier menus are still waiting"});
  if (count.ok()) {
    postMenu(std::move(menu), *count);
  } else {
    menus_.add(std::move(menu), count.error());
  }
}

void CommandRunner::postMenu(PendingMenu menu, std::int64_t count) const {
  post_(ChatReply{ChatCommand::kMenu, std::move(menu.chatId), menu.chatType, kMenuContent,
                  menuText(std::to_string(count)), kMenuFailed, menu.receivedAt});
}

}  // namespace tallybot
