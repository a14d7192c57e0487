#include "send/send_transfer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <string_view>
#include <tuple>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "send/send_codec.h"
#include "send/send_types.h"

namespace tallybot {
namespace {

using Clock = std::chrono::steady_clock;

// More than this in a redirect's body is not worth reading to keep the connection.
constexpr std::size_t kMaxSkipped = 64 * 1024;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

// The one place where libcurl's OpenSSL back end would write TLS secrets
// (SSLKEYLOGFILE, read at global init): the callback is removed from every
// context before it is used.
CURLcode noKeyLog(CURL*, void* sslCtx, void*) {
  SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(sslCtx), nullptr);
  return CURLE_OK;
}

class UrlHandle {
 public:
  UrlHandle() : u_(curl_url()) {}
  ~UrlHandle() { curl_url_cleanup(u_); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  CURLU* get() const { return u_; }

 private:
  CURLU* u_;
};

[[nodiscard]] Result<Origin> readOrigin(CURLU* u) {
  Origin o;
  for (auto [part, out, flags] : {std::tuple{CURLUPART_SCHEME, &o.scheme, 0u},
                                  std::tuple{CURLUPART_HOST, &o.host, 0u},
                                  std::tuple{CURLUPART_PORT, &o.port, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
    char* text = nullptr;
    if (CURLUcode rc = curl_url_get(u, part, &text, flags); rc != CURLUE_OK) return Error{curl_url_strerror(rc)};
    *out = toLowerAscii(text);
    curl_free(text);
  }
  return o;
}

}  // namespace

Result<Origin> originOf(std::string_view url) {
  UrlHandle u;
  if (u.get() == nullptr) return Error{"out of memory"};
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Error{curl_url_strerror(rc)};
  }
  return readOrigin(u.get());
}

Result<RedirectTarget> resolveRedirect(std::string_view current, std::string_view location) {
  UrlHandle u;
  if (u.get() == nullptr) return Error{"out of memory"};
  std::string base(current);
  std::string next(location);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    return Error{curl_url_strerror(rc)};
  }
  // A relative location is resolved against the URL already set. The flags
  // are the ones libcurl uses for the redirects it follows itself.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, next.c_str(),
                              CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error{std::string("bad redirect location: ") + curl_url_strerror(rc)};
  auto origin = readOrigin(u.get());
  if (!origin.ok()) return origin.error();
  // Plain http would carry the request, and maybe the token, in clear text.
  if (origin->scheme != "https") return Error{"redirect to a URL that is not https refused"};
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return Error{"bad redirect location"};
  RedirectTarget target{full, std::move(origin).value()};
  curl_free(full);
  return target;
}

Transfer::Transfer(const TransferSettings& settings, std::shared_ptr<const std::string> tokenHeader,
                   std::string body, Done done)
    : settings_(settings), tokenHeader_(std::move(tokenHeader)), body_(std::move(body)), done_(std::move(done)) {}

Transfer::~Transfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

Status Transfer::prepare() {
  deadline_ = Clock::now() + settings_.requestLimit;
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return Error{"发送请求失败: cannot create an HTTP transfer"};

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, opt, value);
  };
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idleLifetime.count()));
  // A post abandoned at a stop must not wait for a name lookup to end.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SOCKS5_AUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!settings_.caFile.empty()) set(CURLOPT_CAINFO, settings_.caFile.c_str());
  if (!settings_.caDir.empty()) set(CURLOPT_CAPATH, settings_.caDir.c_str());
  set(CURLOPT_SSL_CTX_FUNCTION, &noKeyLog);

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
  return configureHop(settings_.url, settings_.apiOrigin);
}

// Everything that differs between hops: the URL, the method and body, the
// headers (the Token for the API's origin only), the proxy and the time left.
Status Transfer::configureHop(const std::string& url, const Origin& origin) {
  auto fail = [](std::string cause) { return Error{"发送请求失败: " + std::move(cause)}; };
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (left.count() <= 0) {
    return Error{"发送请求失败: timed out after " + std::to_string(settings_.requestLimit.count()) +
                     " ms while following redirects",
                 ErrorCode::curl(CURLE_OPERATION_TIMEDOUT)};
  }

  std::string host = origin.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  for (char c : origin.port) port = port * 10 + (c - '0');
  auto proxy = net::chooseProxy(host, settings_.proxy, static_cast<std::uint16_t>(port));
  if (!proxy.ok()) return fail(proxy.error().text);

  curl_slist* headers = nullptr;
  std::vector<const char*> lines;
  if (post_) lines.push_back("Content-Type: application/x-protobuf");
  if (origin == settings_.apiOrigin) lines.push_back(tokenHeader_->c_str());
  lines.push_back("Expect:");  // only stops libcurl from adding one
  for (const char* h : lines) {
    curl_slist* next = curl_slist_append(headers, h);
    if (next == nullptr) {
      curl_slist_free_all(headers);
      return fail("out of memory");
    }
    headers = next;
  }

  url_ = url;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, opt, value);
  };
  set(CURLOPT_URL, url_.c_str());
  if (post_) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body_.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));

  // Always explicit, so libcurl never reads the proxy variables on its own.
  const auto& p = proxy.value();
  std::string proxyUrl = p ? p->urlWithoutCredentials() : "";
  set(CURLOPT_PROXY, proxyUrl.c_str());
  if (p) {
    set(CURLOPT_PROXYTYPE, p->kind == net::Proxy::Kind::Socks5 ? CURLPROXY_SOCKS5_HOSTNAME : CURLPROXY_HTTP);
  }
  set(CURLOPT_PROXYUSERNAME, p && p->hasCredentials ? p->username.c_str() : nullptr);
  set(CURLOPT_PROXYPASSWORD, p && p->hasCredentials ? p->password.c_str() : nullptr);

  curl_slist_free_all(headers_);
  headers_ = headers;
  status_ = 0;
  location_.clear();
  redirect_ = false;
  skipped_ = 0;
  final_ = false;
  tooLarge_ = false;
  answer_.clear();
  errorText_[0] = '\0';
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return Status{};
}

bool Transfer::redirected(CURLcode rc) const {
  // The redirect's body is read only to keep the connection: a failure to
  // read it (our own stop at kMaxSkipped included) does not matter, the time
  // limit aside.
  return redirect_ && rc != CURLE_OPERATION_TIMEDOUT;
}

Status Transfer::followRedirect() {
  if (redirects_ >= kMaxRedirects) {
    return Error{"发送请求失败: Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"};
  }
  auto target = resolveRedirect(url_, location_);
  if (!target.ok()) return Error{"发送请求失败: " + target.error().text};
  ++redirects_;
  // As browsers and libcurl do: 301, 302 and 303 turn a POST into a GET
  // without a body; 307 and 308 repeat the request as it was.
  if (status_ == 301 || status_ == 302 || status_ == 303) post_ = false;
  return configureHop(target->url, target->origin);
}

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t n, void* self) {
  return static_cast<Transfer*>(self)->header(std::string_view(data, size * n));
}

// Follows the heads libcurl reads: interim 1xx answers are passed over; the
// first other head ends the hop. A redirect with a location is ours to
// follow; any other head is the answer that counts, and its body is read only
// when the status is 200.
std::size_t Transfer::header(std::string_view line) {
  std::size_t all = line.size();
  if (final_ || redirect_) return all;  // trailers
  if (startsWithNoCase(line, "http/")) {
    status_ = 0;
    location_.clear();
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
    if (location_.empty()) location_ = trimBlanks(line.substr(9));
    return all;
  }
  if (!trimBlanks(line).empty()) return all;

  // End of a head.
  if (status_ >= 100 && status_ < 200 && status_ != 101) return all;
  if (isRedirect(status_) && !location_.empty()) {
    redirect_ = true;
    return all;
  }
  final_ = true;
  return status_ == 200 ? all : 0;  // 0 ends the transfer: the body does not matter
}

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->redirect_) {
    t->skipped_ += size * n;
    return t->skipped_ > kMaxSkipped ? 0 : size * n;
  }
  if (t->final_ && t->status_ == 200) {
    // Counted here, as it arrives: libcurl's own size limit holds only a
    // declared length, not a chunked or close-delimited body.
    if (size * n > kMaxAnswerBytes - t->answer_.size()) {
      t->tooLarge_ = true;
      return 0;  // fails the transfer
    }
    t->answer_.append(data, size * n);
  }
  return size * n;
}

Verdict Transfer::verdict(CURLcode rc) const {
  if (tooLarge_) {
    return {Error{"发送请求失败: answer body over " + std::to_string(kMaxAnswerBytes) + " bytes"},
            ReplyOutcome::kTransportError};
  }
  if (final_) {
    if (status_ != 200) return {Error{formatText("API返回错误状态码: %d", status_)}, ReplyOutcome::kHttpStatus};
    // A failure while reading the body, the time limit included, leaves the
    // bytes that did arrive: they decide.
    Status judged = judgeSendResponse(answer_);
    ReplyOutcome outcome = judged.ok() ? ReplyOutcome::kPosted : ReplyOutcome::kApiError;
    return {std::move(judged), outcome};
  }
  if (rc == CURLE_OK) {
    // Unreachable with libcurl's HTTP parser; kept so no path reads as success.
    return {Error{"发送请求失败: the answer had no complete head"}, ReplyOutcome::kTransportError};
  }
  std::string cause = errorText_[0] != '\0' ? errorText_ : curl_easy_strerror(rc);
  bool late = rc == CURLE_OPERATION_TIMEDOUT;
  return {Error{"发送请求失败: " + cause, ErrorCode::curl(rc)}, late ? ReplyOutcome::kTimedOut : ReplyOutcome::kTransportError};
}

}  // namespace tallybot
