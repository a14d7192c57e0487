/*
 * Walks the encoded bytes once by recursive descent, with one cursor, p_, shared by all levels and
 * a limit passed down to each. The first fault is kept in why_ and a false result unwinds the
 * recursion, so check() reads an empty text as success. parse() runs that walk first and lets
 * libprotobuf fill the message only if it passes.
 */
#include "wire_check.h"

#include "base/utf8.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <cstdint>
#include <mutex>
#include <string>

namespace tallybot::wire {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr std::uint64_t kMaxFieldNumber = 536870911;  // 2^29 - 1

class Walk {
 public:
  explicit Walk(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  std::string run(const Descriptor* type) {
    fields(type, end_, -1, 0);
    return why_;
  }

 private:
  bool fail(std::string why) {
    if (why_.empty()) why_ = std::move(why);
    return false;
  }

  // Seven bits per byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. The tenth byte is
  // shifted by 63, so only its lowest bit fits.
  bool varint(std::uint64_t& out, const char* limit) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == limit) return fail("unexpected end of data inside a varint");
      auto b = static_cast<std::uint8_t>(*p_++);
      if (i == 9 && b > 1) return fail("varint overflows 64 bits");
      out |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return fail("varint longer than ten bytes");
  }

  // Walks fields of `type` (null: unknown) until `limit`, or until the
  // end-group marker of field `group` when it is not negative.
  bool fields(const Descriptor* type, const char* limit, std::int64_t group, int depth) {
    if (depth > kMaxNesting) return fail("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
    while (p_ < limit) {
      std::uint64_t tag = 0;
      if (!varint(tag, limit)) return false;
      // Tag 0x12 is 18: field 2, wire type 2. The upper bound is checked before the number is cast
      // to int.
      std::uint64_t number = tag >> 3;
      int wireType = static_cast<int>(tag & 7);
      if (number == 0) return fail("field number 0");
      if (number > kMaxFieldNumber) return fail("field number out of range");
      const FieldDescriptor* field =
          type != nullptr ? type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
      switch (wireType) {
        case 0: {
          std::uint64_t ignored = 0;
          if (!varint(ignored, limit)) return false;
          break;
        }
        case 1:
          if (limit - p_ < 8) return fail("unexpected end of data inside a fixed64");
          p_ += 8;
          break;
        case 5:
          if (limit - p_ < 4) return fail("unexpected end of data inside a fixed32");
          p_ += 4;
          break;
        case 2: {
          std::uint64_t len = 0;
          if (!varint(len, limit)) return false;
          // Compared with the bytes left, because p_ + len could point past the buffer for a large
          // len.
          if (len > static_cast<std::uint64_t>(limit - p_)) {
            return fail("unexpected end of data inside a length-delimited field");
          }
          const char* sub = p_ + len;
          // Only declared messages and strings are looked into; other length-delimited fields,
          // unknown ones included, are skipped whole.
          if (field != nullptr && field->type() == FieldDescriptor::TYPE_MESSAGE) {
            if (!fields(field->message_type(), sub, -1, depth + 1)) return false;
          } else if (field != nullptr && field->type() == FieldDescriptor::TYPE_STRING &&
                     !tallybot::isValidUtf8(std::string_view(p_, len))) {
            return fail("string field " + field->full_name() + " holds invalid UTF-8");
          }
          p_ = sub;
          break;
        }
        // The group's content is walked without a schema, so strings in it get no UTF-8 check. A
        // marker ends it, not a length, so the outer limit stays in force.
        case 3:
          if (!fields(nullptr, limit, static_cast<std::int64_t>(number), depth + 1)) return false;
          break;
        case 4:
          // Outside a group, group is -1, which no field number equals, so a stray marker fails.
          if (static_cast<std::int64_t>(number) != group) return fail("unexpected end-group marker");
          return true;
        default:
          return fail("invalid wire type " + std::to_string(wireType));
      }
    }
    if (group >= 0) return fail("unexpected end of data inside a group");
    return true;
  }

  const char* p_;
  const char* end_;
  std::string why_;
};

}  // namespace

Status check(std::string_view data, const Descriptor* type) {
  std::string why = Walk(data).run(type);
  if (!why.empty()) return Error{std::move(why)};
  return Status{};
}

Status parse(google::protobuf::Message& msg, std::string_view data) {
  silenceLibraryLog();
  // The stream below takes its size as an int.
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return Error{"message larger than 2 GiB"};
  if (Status s = check(data, msg.GetDescriptor()); !s.ok()) return s;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(data.data()),
                                            static_cast<int>(data.size()));
  in.SetRecursionLimit(kMaxNesting);
  // The parser can stop early at an end-group tag and still report success, hence the second test.
  if (!msg.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) return Error{"invalid wire-format data"};
  return Status{};
}

void silenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

}  // namespace tallybot::wire
