// `load_bench --only fleet`: what a host full of bots costs, idle and busy.
#pragma once

#include <ostream>
#include <string>

namespace bench {

// N bots against one chat-sim: login time; idle memory, threads, fds, CPU and
// wake-ups a bot (without and with a NOTIFY_SOCKET) beside plain idle
// processes; 2 messages a second a bot for 60 s. With `maxRate`, higher rates
// in steps until one is not counted within 60 s of its last push.
bool fleet(std::ostream& out, const std::string& botBinary, int bots, bool maxRate);

}  // namespace bench
