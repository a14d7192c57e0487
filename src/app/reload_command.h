// `tallybot --reload`, for a unit's ExecReload=: asks the bot running in the
// current directory to read its config.toml again, over its socket, and
// returns once the bot has (a new account logged in, a new port bound), so
// that systemd knows when a reload is over and whether it worked.
#pragma once

#include <chrono>

namespace tallybot {

// Longer than a reload can take (the old gateway connection's close, at most
// 20 s of reading, then the new one's 45-s handshake), shorter than the
// units' TimeoutStartSec= (90 s), which also bounds ExecReload=: the command
// ends with its own error rather than being killed.
inline constexpr auto kReloadLimit = std::chrono::seconds(80);

// 0 once the bot has reloaded; 1 with the reason on standard error (the
// bot's own line when the reload failed).
int runReload();

}  // namespace tallybot
