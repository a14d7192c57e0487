// The protobuf side: building pushes and answers, reading send requests.
// Kept apart so that no other file of chat-sim sees the generated headers.
#include "Send.pb.h"
#include "WebSocket.pb.h"
#include "chat_sim.h"
#include "wire.h"

namespace chatsim {

// Translates between the simulator's plain structs and the protobuf messages on the wire. Pushes
// and API answers are serialized to strings, and the body of a send request is parsed into
// SendMessageFields. The Reply factories at the end prepare what answerSendApi later turns into
// HTTP.
std::string encodePushMessage(const PushSpec& spec) {
  ::main::PushMessage m;
  // An empty seq or msgId is replaced by a random one. Only the serialized bytes are returned, so
  // a caller that needs to know an id has to set it.
  m.mutable_info()->set_seq(spec.seq.empty() ? randomHex(16) : spec.seq);
  m.mutable_info()->set_cmd(spec.cmd);
  auto* msg = m.mutable_data()->mutable_msg();
  msg->set_msg_id(spec.msgId.empty() ? randomHex(16) : spec.msgId);
  auto* sender = msg->mutable_sender();
  sender->set_chat_id(spec.senderId);
  sender->set_chat_type(spec.senderChatType);
  sender->set_name(spec.senderName);
  msg->set_chat_id(spec.chatId);
  msg->set_chat_type(spec.chatType);
  msg->mutable_content()->set_text(spec.text);
  msg->set_content_type(spec.contentType);
  msg->set_timestamp(spec.timestamp);
  msg->set_msg_seq(spec.msgSeq);
  return m.SerializeAsString();
}

std::string encodeSendMessageResp(std::uint64_t code, std::string_view msg) {
  ::main::SendMessageResp resp;
  resp.mutable_status()->set_code(code);
  resp.mutable_status()->set_msg(std::string(msg));
  return resp.SerializeAsString();
}

// `error` may be null and is written only on failure.
std::optional<SendMessageFields> decodeSendMessageSend(std::string_view body, std::string* error) {
  ::main::SendMessageSend m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    if (error) *error = "not a valid SendMessageSend (" + std::to_string(body.size()) + " bytes)";
    return std::nullopt;
  }
  SendMessageFields f;
  f.msgId = m.msgid();
  f.chatId = m.chatid();
  f.chatType = m.chattype();
  // Kept separately, because m.data() on an absent submessage reads as a default one, whose fields
  // look just like empty ones.
  f.hasData = m.has_data();
  f.text = m.data().text();
  f.buttons = m.data().buttons();
  f.mentionedId.assign(m.data().mentionedid().begin(), m.data().mentionedid().end());
  f.postId = m.data().postid();
  f.postTitle = m.data().posttitle();
  f.postContent = m.data().postcontent();
  f.postType = m.data().posttype();
  f.contentType = m.contenttype();
  return f;
}

Reply Reply::accept() { return Reply{}; }

// The refusal sits in the protobuf status; the HTTP status keeps Reply's default.
Reply Reply::refuse(std::uint64_t code, std::string msg) {
  Reply r;
  r.body = encodeSendMessageResp(code, msg);
  return r;
}

Reply Reply::httpStatus(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  // Set but empty: if it were unset, answerSendApi would fill in an encoded answer with code 1.
  r.body = std::string();
  r.location = std::move(location);
  r.contentType = false;
  return r;
}

Reply Reply::huge(std::uint64_t bytes, BodyFraming framing) {
  Reply r;
  // Only the count is stored; writeBody makes the bytes while sending.
  r.fillerBytes = bytes;
  r.framing = framing;
  return r;
}

}  // namespace chatsim
