#include "send/send_transfer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "app/log.h"
#include "send/send_codec.h"

namespace tallybot::send {
namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Connections are counted so that the runner knows when idle ones are left.
curl_socket_t openSocket(void* count, curlsocktype, curl_sockaddr* addr) {
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  ++*static_cast<std::size_t*>(count);
  return fd;
}

int closeSocket(void* count, curl_socket_t fd) {
  auto* n = static_cast<std::size_t*>(count);
  if (*n > 0) --*n;
  return ::close(fd);
}

}  // namespace

Transfer::Transfer(const TransferSettings& settings, std::string body, Done done)
    : settings_(settings), body_(std::move(body)), done_(std::move(done)) {}

Transfer::~Transfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

Status Transfer::prepare() {
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return Error{"发送请求失败: cannot create an HTTP transfer"};
  for (const char* h : {"Content-Type: application/x-protobuf", settings_.tokenHeader.c_str(),
                        "Expect:"}) {  // "Expect:" only stops libcurl from adding one
    curl_slist* next = curl_slist_append(headers_, h);
    if (next == nullptr) return Error{"发送请求失败: out of memory"};
    headers_ = next;
  }

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, opt, value);
  };
  set(CURLOPT_URL, settings_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https,http");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body_.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  set(CURLOPT_HTTPHEADER, headers_);
  // Default POSTREDIR: after 301/302/303 the next request is a GET without a
  // body; after 307/308 the POST goes again with its body.
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_TIMEOUT_MS, settings_.timeoutMs);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_MAXAGE_CONN, settings_.maxIdleSeconds);

  // Always explicit, so libcurl never reads the proxy variables on its own.
  set(CURLOPT_PROXY, settings_.proxyUrl.c_str());
  set(CURLOPT_NOPROXY, "");
  if (!settings_.proxyUrl.empty()) {
    set(CURLOPT_PROXYTYPE, settings_.proxyType);
    set(CURLOPT_SOCKS5_AUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (settings_.proxyCredentials) {
      set(CURLOPT_PROXYUSERNAME, settings_.proxyUser.c_str());
      set(CURLOPT_PROXYPASSWORD, settings_.proxyPassword.c_str());
    }
  }
  if (!settings_.caFile.empty()) set(CURLOPT_CAINFO, settings_.caFile.c_str());
  if (!settings_.caDir.empty()) set(CURLOPT_CAPATH, settings_.caDir.c_str());

  set(CURLOPT_ERRORBUFFER, errorText_);
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PRIVATE, this);
  if (settings_.openSockets != nullptr) {
    set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    set(CURLOPT_OPENSOCKETDATA, settings_.openSockets);
    set(CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
    set(CURLOPT_CLOSESOCKETDATA, settings_.openSockets);
  }
  if (rc != CURLE_OK) return Error{std::string("发送请求失败: ") + curl_easy_strerror(rc)};
  return std::nullopt;
}

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t n, void* self) {
  return static_cast<Transfer*>(self)->header(std::string_view(data, size * n));
}

// Follows the heads libcurl reads: interim 1xx answers and the redirects it
// follows are passed over; the first other head is the answer that counts.
// Its body is read only when the status is 200.
std::size_t Transfer::header(std::string_view line) {
  std::size_t all = line.size();
  if (final_) return all;  // trailers
  if (startsWithNoCase(line, "http/")) {
    status_ = 0;
    location_ = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      if (code.size() == 3 && code[0] >= '1' && code[0] <= '9' && code[1] >= '0' && code[1] <= '9' &&
          code[2] >= '0' && code[2] <= '9') {
        status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    return all;
  }
  if (startsWithNoCase(line, "location:")) {
    location_ = !trimmed(line.substr(9)).empty();
    return all;
  }
  if (!trimmed(line).empty()) return all;

  // End of a head.
  if (status_ >= 100 && status_ < 200 && status_ != 101) return all;
  if (isRedirect(status_) && location_) return all;  // libcurl follows it (or stops after ten)
  final_ = true;
  return status_ == 200 ? all : 0;  // 0 ends the transfer: the body does not matter
}

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->final_ && t->status_ == 200) t->answer_.append(data, size * n);
  return size * n;
}

Status Transfer::verdict(CURLcode rc) const {
  if (final_) {
    if (status_ != 200) return Error{formatText("API返回错误状态码: %d", status_)};
    // A failure while reading the body, the time limit included, leaves the
    // bytes that did arrive: they decide.
    return judgeSendResponse(answer_);
  }
  if (rc == CURLE_OK) {
    // Unreachable with libcurl's HTTP parser; kept so no path reads as success.
    return Error{"发送请求失败: the answer had no complete head"};
  }
  std::string cause = errorText_[0] != '\0' ? errorText_ : curl_easy_strerror(rc);
  return Error{"发送请求失败: " + cause};
}

}  // namespace tallybot::send
