// Control frames with hostile strings (a token or user id from config.toml):
// the output always parses with an independent JSON parser and holds the same
// strings, each byte that is not UTF-8 read back as U+FFFD. Fields are cmd,
// seq, then key/value pairs of data, separated by NUL bytes.
#include <boost/json/src.hpp>
#include <map>
#include <string>

#include "fuzz_target.h"
#include "gateway/control_frame.h"

namespace {

std::string withReplacement(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::size_t n = tallybot::fuzz::wellFormedLength(s);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

bool holds(const boost::json::value& v, std::string_view want) {
  return v.is_string() && std::string_view(v.get_string()) == want;
}

}  // namespace

TALLYBOT_FUZZ_TARGET(control_frame) {
  using namespace tallybot;
  auto fields = fuzz::splitFields(data, 64);
  std::string_view cmd = fields[0];
  std::string_view seq = fields.size() > 1 ? fields[1] : std::string_view();
  std::map<std::string, std::string> members;
  for (std::size_t i = 2; i + 1 < fields.size(); i += 2) members[std::string(fields[i])] = fields[i + 1];

  std::string frame = gateway::encodeControlFrame(cmd, members, seq);
  fuzz::require(fuzz::isWellFormedUtf8(frame), "frame is UTF-8");
  for (unsigned char c : frame) fuzz::require(c >= 0x20 && c != '<' && c != '>' && c != '&', "no raw control or <>&");
  fuzz::require(frame.find("\xE2\x80\xA8") == std::string::npos && frame.find("\xE2\x80\xA9") == std::string::npos,
                "no raw U+2028/U+2029");

  boost::json::error_code ec;
  boost::json::value parsed = boost::json::parse(frame, ec);
  fuzz::require(!ec && parsed.is_object(), "frame parses as an object");
  const auto& top = parsed.get_object();
  fuzz::require(top.size() == 3, "three members");
  fuzz::require(top.contains("cmd") && holds(top.at("cmd"), withReplacement(cmd)), "cmd read back");
  fuzz::require(top.contains("seq") && holds(top.at("seq"), withReplacement(seq)), "seq read back");
  fuzz::require(top.contains("data") && top.at("data").is_object(), "data is an object");
  const auto& got = top.at("data").get_object();

  // Two keys that differ only in bytes that are not UTF-8 read back as one key.
  std::map<std::string, std::string> want;
  bool collided = false;
  for (const auto& [k, v] : members) collided |= !want.emplace(withReplacement(k), withReplacement(v)).second;
  if (collided) return;
  fuzz::require(got.size() == want.size(), "every data member written once");
  for (const auto& [k, v] : want) fuzz::require(got.contains(k) && holds(got.at(k), v), "data member read back");
}
