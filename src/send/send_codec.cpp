#include "send/send_codec.h"

#include <google/protobuf/stubs/logging.h>

#include <limits>
#include <mutex>

#include "Send.pb.h"

namespace tallybot {
namespace {

// libprotobuf reports some faults only through its log, which would reach
// standard error behind the logger's back.
void silenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

// libprotobuf's parser accepts a ten-byte varint whose last byte carries bits
// past 64, and its failures carry no cause. This walk over SendMessageResp
// rejects what it must and says why; the parser then only fills the message.
class RespCheck {
 public:
  explicit RespCheck(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  // The cause of the fault, or empty when the bytes are well formed.
  std::string run() {
    fields(Kind::kResp, end_, -1);
    return why_;
  }

 private:
  enum class Kind { kResp, kStatus, kUnknown };

  bool fail(const char* why) {
    if (why_.empty()) why_ = why;
    return false;
  }

  bool varint(std::uint64_t& out, const char* limit) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == limit) return fail("unexpected end of data inside a varint");
      auto b = static_cast<std::uint8_t>(*p_++);
      if (i == 9 && b > 1) return fail("varint overflows 64 bits");
      out |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return fail("varint longer than ten bytes");
  }

  // Walks fields until `limit`, or until the end-group of field `group`.
  bool fields(Kind kind, const char* limit, std::int64_t group) {
    while (p_ < limit) {
      std::uint64_t tag = 0;
      if (!varint(tag, limit)) return false;
      std::uint64_t number = tag >> 3;
      int wire = static_cast<int>(tag & 7);
      if (number == 0) return fail("field number 0");
      if (number > 536870911) return fail("field number out of range");
      switch (wire) {
        case 0: {
          std::uint64_t ignored = 0;
          if (!varint(ignored, limit)) return false;
          break;
        }
        case 1:
          if (limit - p_ < 8) return fail("unexpected end of data inside a fixed64");
          p_ += 8;
          break;
        case 5:
          if (limit - p_ < 4) return fail("unexpected end of data inside a fixed32");
          p_ += 4;
          break;
        case 2: {
          std::uint64_t len = 0;
          if (!varint(len, limit)) return false;
          if (len > static_cast<std::uint64_t>(limit - p_)) return fail("unexpected end of data inside a length-delimited field");
          const char* sub = p_ + len;
          if (kind == Kind::kResp && number == 1) {
            if (!fields(Kind::kStatus, sub, -1)) return false;
          } else if (kind == Kind::kStatus && number == 3 && !isValidUtf8(std::string_view(p_, len))) {
            return fail("string field main.Status.Msg holds invalid UTF-8");
          }
          p_ = sub;
          break;
        }
        case 3:
          if (!fields(Kind::kUnknown, limit, static_cast<std::int64_t>(number))) return false;
          break;
        case 4:
          if (static_cast<std::int64_t>(number) != group) return fail("unexpected end-group marker");
          return true;
        default:
          return fail("invalid wire type");
      }
    }
    if (group >= 0) return fail("unexpected end of data inside a group");
    return true;
  }

  const char* p_;
  const char* end_;
  std::string why_;
};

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

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;  // overlong
      if (c == 0xf4) hi = 0x8f;  // past U+10FFFF
    } else {
      return false;
    }
    if (end - p < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i < len; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

Result<std::string> encodeSendMessage(const SendMessageRequest& request) {
  silenceLibraryLog();
  if (const char* field = firstInvalidField(request)) {
    return Error{std::string("序列化失败: string field ") + field + " holds invalid UTF-8"};
  }
  ::main::SendMessageSend msg;
  msg.set_msgid(request.msgId);
  msg.set_chatid(request.chatId);
  msg.set_chattype(request.chatType);
  msg.set_contenttype(request.contentType);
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
  if (msg.ByteSizeLong() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !msg.SerializeToString(&out)) {
    return Error{"序列化失败: message too large to encode"};
  }
  return out;
}

Status judgeSendResponse(std::string_view body) {
  silenceLibraryLog();
  ::main::SendMessageResp resp;
  if (auto why = RespCheck(body).run(); !why.empty()) {
    return Error{"解析Proto出错: proto: cannot parse SendMessageResp: " + why};
  }
  if (body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !resp.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return Error{"解析Proto出错: proto: cannot parse SendMessageResp: invalid wire-format data"};
  }
  if (resp.has_status() && resp.status().code() == 1) return std::nullopt;
  return Error{"发送失败: " + resp.status().msg()};
}

}  // namespace tallybot
