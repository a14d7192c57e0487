#include "send/send_client.h"

#include <future>
#include <memory>

#include "send/reply_runner.h"

namespace tallybot {

Status sendMessageToChat(ReplyRunner& runner, std::string chatId, std::uint64_t chatType,
                         std::uint64_t contentType, const SendContent& content) {
  // Owned by the callback: a job that is dropped unanswered breaks the promise.
  auto verdict = std::make_shared<std::promise<Status>>();
  auto result = verdict->get_future();
  runner.submit(ReplyJob{std::move(chatId), chatType, contentType, content},
                [verdict = std::move(verdict)](Status status) { verdict->set_value(std::move(status)); });
  try {
    return result.get();
  } catch (const std::future_error&) {  // dropped by ReplyRunner::drainUntil
    return Error{"发送请求失败: given up at the stop"};
  }
}

}  // namespace tallybot
