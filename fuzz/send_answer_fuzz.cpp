// The body of a send API answer, judged as the reply thread judges every 200.
#include "fuzz_target.h"
#include "send/send_codec.h"

TALLYBOT_FUZZ_TARGET(send_answer) {
  using namespace tallybot;
  Status verdict = judgeSendResponse(data);
  if (!verdict.ok()) {
    const std::string& text = verdict.error().text;
    bool known = text.rfind("解析Proto出错: ", 0) == 0 || text.rfind("发送失败: ", 0) == 0;
    fuzz::require(known, "a refusal carries one of the two prefixes");
    fuzz::require(fuzz::isWellFormedUtf8(text), "the refusal text is UTF-8");
  }
}
