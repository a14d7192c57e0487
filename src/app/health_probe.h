// `tallybot --health live|ready`: asks the running bot's metrics listener for
// /livez or /readyz, so a container engine or the kubelet can probe the bot
// without a shell or curl in the image.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/listen_address.h"

namespace tallybot {

// Where a probe connects for a bot that listens on `listen`: the wildcard
// addresses mean this host's loopback of the same family.
ListenAddress probeTarget(const ListenAddress& listen);

// GETs `path` from `target` within 5 s. Ok only for status 200; otherwise the
// error says what came back or what failed.
[[nodiscard]] Status probeHealth(const ListenAddress& target, std::string_view path);

// Reads [metrics] listen from the config file at `configPath` and probes it.
// Returns the process's exit status: 0 when healthy, else 1 with the reason
// on standard error.
int runHealthProbe(const std::string& configPath, std::string_view path);

}  // namespace tallybot
