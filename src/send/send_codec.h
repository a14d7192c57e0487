// The send API's wire format: the request the bot encodes and the answer it
// judges. The generated protobuf types stay inside the .cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "send/send_types.h"

namespace tallybot {

struct SendMessageRequest {
  std::string msgId;
  std::string chatId;
  std::uint64_t chatType = 0;
  std::uint64_t contentType = 0;
  SendContent content;  // always written, even when every field is empty
};

// The encoded SendMessageSend, or "序列化失败: <cause>" when a string is not
// valid UTF-8 (libprotobuf would only log that and write the bytes anyway).
[[nodiscard]] Result<std::string> encodeSendMessage(const SendMessageRequest& request);

// The verdict on the body of a 200 answer (a SendMessageResp): no error when
// status.Code is 1; "解析Proto出错: <cause>" when the body does not decode;
// else "发送失败: <status.Msg>".
[[nodiscard]] Status judgeSendResponse(std::string_view body);

}  // namespace tallybot
