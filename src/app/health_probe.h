// `tallybot --health live|ready`: asks the bot running in the current
// directory for /livez or /readyz over its socket, so a container engine or
// the kubelet can probe the bot without a shell or curl in the image, and no
// client of the metrics port can hold a probe up.
#pragma once

#include <string_view>

namespace tallybot {

// GETs `target` from the bot within 5 s. Returns the process's exit status:
// 0 on an answer 200, else 1 with the reason on standard error (the bot's own
// text when it gave one).
int runHealthProbe(std::string_view target);

}  // namespace tallybot
