// Errors are values: the final text a caller logs, and the cause's code where a
// caller has to decide on it (for instance a SQLite lock). A code says whose it
// is, so no number means two things: SQLite's 14 is not errno's 14. Both outcome types
// read one way, success first: `if (!s.ok()) log(s.error())`; the compiler
// complains when one is dropped unread.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tallybot {

struct ErrorCode {
  enum class Domain { kNone, kSqlite, kErrno, kCurl };
  Domain domain = Domain::kNone;
  int value = 0;

  static constexpr ErrorCode sqlite(int v) { return {Domain::kSqlite, v}; }
  static constexpr ErrorCode posix(int v) { return {Domain::kErrno, v}; }
  static constexpr ErrorCode curl(int v) { return {Domain::kCurl, v}; }
  bool is(Domain d, int v) const { return domain == d && value == v; }
  bool operator==(const ErrorCode&) const = default;
};

struct Error {
  std::string text;
  ErrorCode code{};  // kNone when the cause carries no code of interest
};

// The outcome of an operation that gives nothing back.
class [[nodiscard]] Status {
 public:
  Status() = default;                                 // success
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { assert(!ok()); return *error_; }

 private:
  std::optional<Error> error_;
};

// A value, or the error that kept it from being made.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}           // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}       // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tallybot
