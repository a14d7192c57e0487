// chat-sim --serve: the stand-in service for a test that drives it from
// another program (a shell script, say) through standard input and output.
//
// The first line out is
//   ready http-proxy=URL socks5=URL ca=PATH
// then each line in is one command and gets one line out: "ok ...",
// "timeout" or "error ...". Gateway connections are named by their index
// (from 0, in order of upgrade); timeouts are in milliseconds.
//   login USERID AFTER TIMEOUT    waits for a connection with an index above
//                                 AFTER (-1: any) whose first message from the
//                                 client holds USERID: "ok INDEX"
//   push CONN CHAT TYPE TEXT      a chat message (chat id, chat type, text)
//   reject CONN                   the gateway's refusal of the account
//   drop CONN                     closes TCP, without a close frame
//   wait-closed CONN TIMEOUT      waits until connection CONN is closed
//   reply CHAT N TIMEOUT          waits for the N-th send API request (from 1)
//                                 for chat CHAT: "ok TEXT", with "\" and line
//                                 ends escaped as \\ and \n
//   upgrade-delay MS              answers later upgrades MS late
//   stream CHAT EVERY             from now on a chat message in CHAT (chat type
//                                 2, text "s") every EVERY ms, to the newest
//                                 open connection; none while no connection is
//                                 open
//   stream-stop                   ends the stream: "ok PUSHED WRITTEN", the pushes
//                                 taken and the data messages the gateway wrote
//                                 on any connection while it ran (a push taken
//                                 after the client's close is never written)
//   violations                    "ok N": protocol faults of the clients so far
// It ends at the end of its input. What happens is logged on standard error.
#pragma once

#include "chat_sim.h"

namespace chatsim {

// The process's exit status: 0 at the end of input, 1 when the service
// could not start.
int runServe(Options options);

}  // namespace chatsim
