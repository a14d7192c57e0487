/*
 * Compares the effective user's name with the one demanded and turns a mismatch into an error
 * naming both.
 */
#include "app/expected_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace tallybot {

Status checkExpectedUser(const char* expected) {
  if (expected == nullptr) return Status{};
  std::string actual;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
    actual = pw->pw_name;
  } else if (const char* user = std::getenv("USER"); user != nullptr) {
    actual = user;
  }
  // When neither source gave a name, actual is empty and fails against any non-empty expected
  // name.
  if (actual == expected) return Status{};
  const std::string shown = actual.empty() ? "uid " + std::to_string(::geteuid()) : actual;
  return Error{"拒绝启动：单元要求以用户 " + std::string(expected) + " 运行，实际用户为 " + shown +
               "；实例名须能用作用户名：ASCII 字母、数字、_ 和 -，至多 22 个字符"};
}

}  // namespace tallybot
