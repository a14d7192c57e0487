// The JSON control frames written to the gateway: login and heartbeat.
// Compact JSON, keys in ascending byte order, strings escaped the way the
// gateway's own clients escape them (HTML-safe, U+2028/U+2029 escaped, each
// byte that is not valid UTF-8 replaced by \ufffd).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "gateway/account.h"

namespace tallybot::gateway {

// Same in every login of every run: the gateway tells devices apart by it.
inline constexpr std::string_view kDeviceId = "tallybot00000001";
inline constexpr std::string_view kPlatform = "windows";

// Appends `s` as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view s);

// {"cmd":...,"data":{...},"seq":...}; `data` is written in key order.
std::string encodeControlFrame(std::string_view cmd, const std::map<std::string, std::string>& data,
                               std::string_view seq);

std::string loginFrame(const AccountSection& account, std::string_view seq);
std::string heartbeatFrame(std::string_view seq);

}  // namespace tallybot::gateway
