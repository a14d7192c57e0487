// tallybot@NAME runs each account as a user of its own, tallybot-NAME. systemd
// cannot make every instance name into a user, and for some it quietly runs
// the unit as the template's shared user instead: the unit names the user it
// meant in TALLYBOT_EXPECTED_USER and the bot refuses to run as any other.
#pragma once

#include <string>

#include "base/error.h"

namespace tallybot {

inline constexpr const char* kExpectedUserVariable = "TALLYBOT_EXPECTED_USER";
// EX_CONFIG: listed in the unit's RestartPreventExitStatus=, as retrying
// cannot change the user.
inline constexpr int kExitWrongUser = 78;

// Ok when `expected` is unset, or names the user this process runs as: its
// effective uid's name, else (a dynamic user that no name service in the
// sandbox knows) the USER systemd set for the user it applied.
[[nodiscard]] Status checkExpectedUser(const char* expected);

}  // namespace tallybot
