/*
 * Turns config.toml into a Config and a list of warnings. readConfig runs the chain:
 * readConfigFile fetches a bounded text together with the file's mode and group, parseConfig
 * decodes it, and permissionWarning and configWarnings describe what deserves attention.
 * loadConfig adds the side effects, logging the warnings and replacing the global AccountConfig.
 * Bad TOML or a value of the wrong type stops the chain with an Error, while unknown names and
 * empty values only produce warnings.
 */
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

#include "base/escape.h"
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
    // '=' stays readable, while 'ab' or a longer word becomes '…'. A byte with the high bit set
    // counts as text too, so no part of a non-ASCII character is shown.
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
  // The message names the type and position but not the value, which could be the token. into
  // keeps its former content on this path.
  if (s == nullptr) {
    std::ostringstream type;
    type << node.type();
    return Error{"toml: " + position(sourceName, node.source()) + ": " + std::string(table) + "." + std::string(key) +
                 " must be a string, not " + type.str()};
  }
  into = s->get();
  return Status{};
}

// The names the bot reads, each as a warning suggests it.
struct KnownName {
  std::string_view name;
  std::string_view shown;
};
constexpr KnownName kTables[] = {{"account", "[account]"}, {"metrics", "[metrics]"}};
constexpr KnownName kAccountKeys[] = {{"token", "token"}, {"userId", "userId"}};
constexpr KnownName kMetricsKeys[] = {{"listen", "listen"}};

// Edits between two names, an adjacent swap counting as one (the common typo),
// ASCII letters compared without regard to case.
std::size_t typoDistance(std::string_view a, std::string_view b) {
  const std::string x = toLowerAscii(a);
  const std::string y = toLowerAscii(b);
  // d[i][j] is the number of edits that turn the first i bytes of x into the first j bytes of y.
  // The first row and column are pure insertions or deletions, and the answer ends up in the last
  // cell.
  std::vector<std::vector<std::size_t>> d(x.size() + 1, std::vector<std::size_t>(y.size() + 1));
  for (std::size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t change = x[i - 1] == y[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // For "tokne" and "token", d[3][3] is 0 for the shared "tok", and the swapped pair makes
      // d[5][5] equal to 0 + 1. Without this case it would cost 2 and look less likely.
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[x.size()][y.size()];
}

// The known name a typo most likely meant: at most two edits away, and fewer
// than half its length, so "id" suggests nothing.
template <std::size_t N>
std::string nearestName(std::string_view name, const KnownName (&known)[N]) {
  // Names this long cannot be within two edits of a known one, and the cut keeps the distance
  // table small.
  if (name.size() > 64) return {};
  const KnownName* best = nullptr;
  std::size_t bestDistance = 3;
  for (const auto& k : known) {
    std::size_t distance = typoDistance(name, k.name);
    // Starting from 3 admits distances of 0 to 2, and on a tie the earlier name stays. The names
    // listed above all have five bytes or more, so the half-length test decides nothing for them;
    // it would matter for a name of four bytes or fewer.
    if (distance < bestDistance && distance * 2 < k.name.size()) {
      best = &k;
      bestDistance = distance;
    }
  }
  return best == nullptr ? std::string() : std::string(best->shown);
}

// `key` of `table` (empty at the top level), which the bot does not read.
template <std::size_t N>
void noteUnknown(Config& config, std::string_view table, std::string_view key, const toml::node& node,
                 const KnownName (&known)[N]) {
  std::string path = table.empty() ? std::string(key) : std::string(table) + "." + std::string(key);
  // The suggestion compares the bare key, not the dotted path. parseConfig does not look inside an
  // unknown table, so the table gives one entry whatever it holds.
  config.Unknown.push_back({.path = std::move(path),
                            .table = node.is_table(),
                            .line = static_cast<int>(node.source().begin.line),
                            .nearest = nearestName(key, known)});
}

// Made only after open has succeeded, so it closes without checking for a negative descriptor.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

std::string fileKind(unsigned mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of another kind";
}

Status readListen(const toml::node& node, std::string_view sourceName, MetricsSection& into) {
  std::string text;
  if (auto st = readString(node, "metrics", "listen", sourceName, text); !st.ok()) return st;
  // Parsed apart first, so a bad address leaves Listen as it was.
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
  // TOML keys are case-sensitive, so [account] and [Account] can both stand in one file. Both are
  // read into the same section, the later one overriding members they share.
  for (const auto& [tableKey, tableNode] : inFileOrder(root)) {
    if (keyMatches(tableKey, "metrics")) {
      const auto* metrics = tableNode->as_table();
      if (metrics == nullptr) {
        return Error{"toml: " + position(sourceName, tableNode->source()) + ": metrics must be a table"};
      }
      for (const auto& [key, node] : inFileOrder(*metrics)) {
        if (!keyMatches(key, "listen")) {
          noteUnknown(config, tableKey, key, *node, kMetricsKeys);
          continue;
        }
        if (auto st = readListen(*node, sourceName, config.Metrics); !st.ok()) return st.error();
      }
      continue;
    }
    if (!keyMatches(tableKey, "account")) {
      noteUnknown(config, "", tableKey, *tableNode, kTables);
      continue;
    }
    const auto* account = tableNode->as_table();
    if (account == nullptr) {
      return Error{"toml: " + position(sourceName, tableNode->source()) +
                   ": account must be a table"};
    }
    for (const auto& [key, node] : inFileOrder(*account)) {
      // A default Status is a success, so an unknown key passes the test below.
      Status st;
      if (keyMatches(key, "token")) {
        st = readString(*node, "account", key, sourceName, config.Account.Token);
      } else if (keyMatches(key, "userId")) {
        st = readString(*node, "account", key, sourceName, config.Account.UserId);
      } else {
        noteUnknown(config, tableKey, key, *node, kAccountKeys);
      }
      if (!st.ok()) return st.error();
    }
  }
  return config;
}

std::vector<std::string> configWarnings(const Config& config, std::string_view sourceName) {
  const std::string prefix = "警告：" + std::string(sourceName);
  std::vector<std::string> lines;
  for (const auto& name : config.Unknown) {
    std::string line = prefix;
    line += name.line > 0 ? " 第 " + std::to_string(name.line) + " 行的" : " 中的";
    line += name.table ? "未知表 [" : "未知键 ";
    appendOperand(line, name.path);
    if (name.table) line += "]";
    line += " 已忽略";
    if (!name.nearest.empty()) line += "，是否想写 " + name.nearest + "？";
    lines.push_back(std::move(line));
  }
  // A missing table, a missing key and an empty string look alike here, as each leaves the member
  // empty.
  if (config.Account.Token.empty()) lines.push_back(prefix + " 中的 account.token 为空或未设置");
  if (config.Account.UserId.empty()) lines.push_back(prefix + " 中的 account.userId 为空或未设置");
  return lines;
}

std::string permissionWarning(std::string_view path, unsigned mode, bool groupIsOwn) {
  // 066 selects the read and write bits of group and others. 0644 leaves 044 and warns, 0600 and
  // 0711 leave 0 and pass, and 0660 leaves 060, which warns even for the process's own group
  // because it may write.
  if ((mode & 066) == 0) return {};
  // A Kubernetes Secret mounted for the pod's own group (0440, fsGroup) is
  // readable only by processes of that group, which is the bot's.
  if ((mode & 066) == 040 && groupIsOwn) return {};
  // Four octal digits and the terminator fit. The mask drops the file type, so 0100644 prints as
  // 0644.
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
  return "警告：" + std::string(path) + " 的权限为 " + octal +
         "，其他用户可以读取或修改其中的令牌，建议改为 0600";
}

Result<ConfigFile> readConfigFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // errno is copied before the text is built, because those steps may change it.
    int err = errno;
    return Error{"open " + path + ": " + std::strerror(err), ErrorCode::posix(err)};
  }
  FileCloser closer{fd};
  // fstat asks about the open descriptor, so the checks apply to the very file that is read even
  // if the path is replaced meanwhile.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    return Error{"stat " + path + ": " + std::strerror(err), ErrorCode::posix(err)};
  }
  if (!S_ISREG(st.st_mode)) return Error{path + " is not a regular file but " + fileKind(st.st_mode)};
  const std::string tooLarge = path + " is larger than " + std::to_string(kMaxConfigBytes / 1024) + " KiB";
  if (st.st_size > static_cast<off_t>(kMaxConfigBytes)) return Error{tooLarge};

  ConfigFile file{.mode = static_cast<unsigned>(st.st_mode), .groupIsOwn = st.st_gid == ::getegid()};
  // One byte past the limit tells a file that grew since fstat from one that fits.
  file.text.resize(kMaxConfigBytes + 1);
  std::size_t got = 0;
  // Reading stops at the end of the file or when all 65537 bytes are filled; in the latter case
  // got exceeds the limit of 65536 and the file is refused.
  while (got < file.text.size()) {
    ssize_t n = ::read(fd, file.text.data() + got, file.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      return Error{"read " + path + ": " + std::strerror(err), ErrorCode::posix(err)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxConfigBytes) return Error{tooLarge};
  file.text.resize(got);
  return file;
}

Result<LoadedConfig> readConfig(const std::string& path) {
  auto file = readConfigFile(path);
  if (!file.ok()) return file.error();
  auto parsed = parseConfig(file->text, path);
  if (!parsed.ok()) return parsed.error();
  LoadedConfig loaded{.config = std::move(parsed).value(), .warnings = {}};
  // The file holds the account's token: say so when others can read it.
  if (auto warning = permissionWarning(path, file->mode, file->groupIsOwn); !warning.empty()) {
    loaded.warnings.push_back(std::move(warning));
  }
  for (auto& line : configWarnings(loaded.config, path)) loaded.warnings.push_back(std::move(line));
  return loaded;
}

Status loadConfig(const std::string& path) {
  auto loaded = readConfig(path);
  if (!loaded.ok()) return loaded.error();
  // Each line is escaped where it holds outside text.
  for (const auto& warning : loaded->warnings) writeLogLine(LogPriority::kWarning, warning);
  // Assigned last and only after a successful read, so a failed load leaves the earlier settings
  // whole.
  AccountConfig = std::move(loaded->config);
  return Status{};
}

}  // namespace tallybot
