// The bot account's credentials, as config.toml gives them. The gateway's
// login frame carries both; the send API gets the token.
#pragma once

#include <string>

namespace tallybot {

struct AccountSection {
  std::string Token;
  std::string UserId;
  bool operator==(const AccountSection&) const = default;
};

}  // namespace tallybot
