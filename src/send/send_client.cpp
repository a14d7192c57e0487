#include "send/send_client.h"

#include <future>

#include "send/reply_runner.h"

namespace tallybot {

Status sendMessageToChat(ReplyRunner& runner, std::string chatId, std::uint64_t chatType,
                         std::uint64_t contentType, const SendContent& content) {
  std::promise<Status> verdict;
  auto result = verdict.get_future();
  runner.submit(ReplyJob{std::move(chatId), chatType, contentType, content},
                [&verdict](Status status) { verdict.set_value(std::move(status)); });
  return result.get();
}

}  // namespace tallybot
