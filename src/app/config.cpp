#include "app/config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace tallybot {

Config AccountConfig;

namespace {

// Exact first, then case-insensitively, as a key may be spelled Token or UserID.
bool keyMatches(std::string_view key, std::string_view wanted) {
  return key == wanted || toLowerAscii(key) == toLowerAscii(wanted);
}

std::string position(std::string_view sourceName, const toml::source_region& where) {
  std::ostringstream out;
  out << sourceName << ":" << where.begin.line << ":" << where.begin.column;
  return out.str();
}

// A table's members in file order: toml::table is ordered by key, and the
// later of two keys that match one member must win.
std::vector<std::pair<std::string_view, const toml::node*>> inFileOrder(const toml::table& t) {
  std::vector<std::pair<std::string_view, const toml::node*>> members;
  for (const auto& [key, node] : t) members.emplace_back(key.str(), &node);
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return members;
}

// The parser's description may quote the offending text, which can be part of
// the token: keep the reason and quoted punctuation, elide any other quote.
std::string withoutQuotedText(std::string_view description) {
  std::string out;
  std::size_t i = 0;
  while (i < description.size()) {
    std::size_t open = description.find('\'', i);
    std::size_t close = open == std::string_view::npos ? open : description.find('\'', open + 1);
    if (close == std::string_view::npos) {
      out.append(description.substr(i));
      break;
    }
    out.append(description.substr(i, open - i));
    std::string_view quoted = description.substr(open + 1, close - open - 1);
    bool punctuation = quoted.size() <= 2 && std::none_of(quoted.begin(), quoted.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80);
    });
    out.append("'").append(punctuation ? quoted : "…").append("'");
    i = close + 1;
  }
  return out;
}

Status readString(const toml::node& node, std::string_view table, std::string_view key,
                  std::string_view sourceName, std::string& into) {
  const auto* s = node.as_string();
  if (s == nullptr) {
    std::ostringstream type;
    type << node.type();
    return Error{"toml: " + position(sourceName, node.source()) + ": " + std::string(table) + "." + std::string(key) +
                 " must be a string, not " + type.str()};
  }
  into = s->get();
  return Status{};
}

Status readListen(const toml::node& node, std::string_view sourceName, MetricsSection& into) {
  std::string text;
  if (auto st = readString(node, "metrics", "listen", sourceName, text); !st.ok()) return st;
  auto address = parseListenAddress(text);
  if (!address.ok()) {
    return Error{"toml: " + position(sourceName, node.source()) + ": metrics.listen: " + address.error().text};
  }
  into.Listen = std::move(address).value();
  return Status{};
}

}  // namespace

Result<Config> parseConfig(std::string_view text, std::string_view sourceName) {
  toml::table root;
  try {
    root = toml::parse(text, sourceName);
  } catch (const toml::parse_error& e) {
    return Error{"toml: " + position(sourceName, e.source()) + ": " +
                 withoutQuotedText(e.description())};
  }

  Config config;
  for (const auto& [tableKey, tableNode] : inFileOrder(root)) {
    if (keyMatches(tableKey, "metrics")) {
      const auto* metrics = tableNode->as_table();
      if (metrics == nullptr) {
        return Error{"toml: " + position(sourceName, tableNode->source()) + ": metrics must be a table"};
      }
      for (const auto& [key, node] : inFileOrder(*metrics)) {
        if (!keyMatches(key, "listen")) continue;
        if (auto st = readListen(*node, sourceName, config.Metrics); !st.ok()) return st.error();
      }
      continue;
    }
    if (!keyMatches(tableKey, "account")) continue;
    const auto* account = tableNode->as_table();
    if (account == nullptr) {
      return Error{"toml: " + position(sourceName, tableNode->source()) +
                   ": account must be a table"};
    }
    for (const auto& [key, node] : inFileOrder(*account)) {
      Status st;
      if (keyMatches(key, "token")) {
        st = readString(*node, "account", key, sourceName, config.Account.Token);
      } else if (keyMatches(key, "userId")) {
        st = readString(*node, "account", key, sourceName, config.Account.UserId);
      }
      if (!st.ok()) return st.error();
    }
  }
  return config;
}

std::string permissionWarning(std::string_view path, unsigned mode, bool groupIsOwn) {
  if ((mode & 066) == 0) return {};
  // A Kubernetes Secret mounted for the pod's own group (0440, fsGroup) is
  // readable only by processes of that group, which is the bot's.
  if ((mode & 066) == 040 && groupIsOwn) return {};
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
  return "警告：" + std::string(path) + " 的权限为 " + octal +
         "，其他用户可以读取或修改其中的令牌，建议改为 0600";
}

Result<Config> readConfig(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"open " + path + ": " + std::strerror(errno)};
  // The file holds the account's token: say so when others can read it, but
  // start anyway (the operator may have reasons).
  if (struct stat st{}; ::fstat(fd, &st) == 0) {
    if (auto warning = permissionWarning(path, st.st_mode, st.st_gid == ::getegid());
        !warning.empty()) logln(warning);
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error{"read " + path + ": " + std::strerror(err)};
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parseConfig(text, path);
}

Status loadConfig(const std::string& path) {
  auto config = readConfig(path);
  if (!config.ok()) return config.error();
  AccountConfig = std::move(config).value();
  return Status{};
}

}  // namespace tallybot
