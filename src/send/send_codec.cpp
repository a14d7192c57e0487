/*
 * Turns a post's plain structs into protobuf bytes and reads the service's protobuf answer back
 * into a verdict. Encoding checks the strings first, then fills the message, then serializes it,
 * and stops at the first step that fails. Failures in either direction come back as error text.
 */
#include "send/send_codec.h"

#include "base/utf8.h"

#include <limits>
#include <mutex>

#include "Send.pb.h"
#include "wire_check.h"

namespace tallybot {
namespace {

// Returns the first bad field in the order checked, or null when the strings are all valid; one
// bad MentionedId entry is enough.
const char* firstInvalidField(const SendMessageRequest& r) {
  const auto& c = r.content;
  if (!isValidUtf8(r.msgId)) return "main.SendMessageSend.MsgId";
  if (!isValidUtf8(r.chatId)) return "main.SendMessageSend.ChatId";
  if (!isValidUtf8(c.Text)) return "main.SendMessageSendData.Text";
  if (!isValidUtf8(c.Buttons)) return "main.SendMessageSendData.Buttons";
  for (const auto& id : c.MentionedId) {
    if (!isValidUtf8(id)) return "main.SendMessageSendData.MentionedId";
  }
  if (!isValidUtf8(c.PostId)) return "main.SendMessageSendData.PostId";
  if (!isValidUtf8(c.PostTitle)) return "main.SendMessageSendData.PostTitle";
  if (!isValidUtf8(c.PostContent)) return "main.SendMessageSendData.PostContent";
  if (!isValidUtf8(c.PostType)) return "main.SendMessageSendData.PostType";
  return nullptr;
}

}  // namespace

Result<std::string> encodeSendMessage(const SendMessageRequest& request) {
  wire::silenceLibraryLog();
  if (const char* field = firstInvalidField(request)) {
    return Error{std::string("序列化失败: string field ") + field + " holds invalid UTF-8"};
  }
  ::main::SendMessageSend msg;
  msg.set_msgid(request.msgId);
  msg.set_chatid(request.chatId);
  msg.set_chattype(request.chatType);
  msg.set_contenttype(request.contentType);
  // mutable_data() marks the submessage as present, so it is encoded even when nothing in it is
  // set.
  auto* data = msg.mutable_data();
  const auto& c = request.content;
  data->set_text(c.Text);
  data->set_buttons(c.Buttons);
  for (const auto& id : c.MentionedId) data->add_mentionedid(id);
  data->set_postid(c.PostId);
  data->set_posttitle(c.PostTitle);
  data->set_postcontent(c.PostContent);
  data->set_posttype(c.PostType);
  std::string out;
  // Protobuf cannot serialize more than INT_MAX bytes, so the size is tested first.
  if (msg.ByteSizeLong() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !msg.SerializeToString(&out)) {
    return Error{"序列化失败: message too large to encode"};
  }
  return out;
}

Status judgeSendResponse(std::string_view body) {
  ::main::SendMessageResp resp;
  if (Status s = wire::parse(resp, body); !s.ok()) {
    return Error{"解析Proto出错: proto: cannot parse SendMessageResp: " + s.error().text};
  }
  if (resp.has_status() && resp.status().code() == 1) return Status{};
  // A missing status reads as the default message, so the text then ends right after the prefix.
  return Error{"发送失败: " + resp.status().msg()};
}

}  // namespace tallybot
