// A strict reading of the protobuf wire format, run before libprotobuf parses.
// libprotobuf accepts a ten-byte varint whose last byte carries bits past 64,
// and its failures say nothing of their cause; this walk refuses the first and
// names the second, following the schema into declared sub-messages.
#pragma once

#include <string_view>

#include "base/error.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace tallybot::wire {

// Sub-messages and groups nested deeper than this make a payload invalid, so a
// hostile payload cannot exhaust the stack.
inline constexpr int kMaxNesting = 10000;

// Whether `data` is a valid encoding of `type`; the error says why not.
[[nodiscard]] Status check(std::string_view data, const google::protobuf::Descriptor* type);

// The strict check, then libprotobuf's parse into `msg` (with the nesting limit
// above instead of its default of 100); the error says why it failed.
[[nodiscard]] Status parse(google::protobuf::Message& msg, std::string_view data);

// libprotobuf reports some faults only through its own log, which would reach
// standard error behind the logger's back: switch it off. Idempotent.
void silenceLibraryLog();

}  // namespace tallybot::wire
