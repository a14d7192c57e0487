// One post to the send API as a libcurl easy handle, and the verdict on what
// came back. Used only by the reply runner's thread.
//
// Redirects are followed here, not by libcurl: libcurl keeps custom headers
// such as Token across hosts and schemes, and picks the proxy only once. Each
// hop gets its own proxy choice and the time left of the one time limit; the
// Token goes only to the API's own scheme, host and port.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/proxy.h"
#include "send/send_types.h"

namespace tallybot {

inline constexpr int kMaxRedirects = 10;
// A larger answer fails the post: the body is held in memory to be decoded,
// and a status answer is a few bytes.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// Scheme, host and port of a URL, as libcurl's URL parser reads them: scheme
// and host in lower case, IPv6 hosts in brackets, the port always written.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// Where a redirect leads: `location` resolved against `current`.
struct RedirectTarget {
  std::string url;
  Origin origin;
};

// The origin of an absolute URL; an error when libcurl cannot parse it.
[[nodiscard]] Result<Origin> originOf(std::string_view url);

// Resolves `location` (absolute or relative) against `current`. Only https
// targets are allowed: anything else is an error, and nothing is sent.
[[nodiscard]] Result<RedirectTarget> resolveRedirect(std::string_view current, std::string_view location);

// What every post shares, prepared once per runner.
struct TransferSettings {
  std::string url;          // the send API's URL: the first hop
  Origin apiOrigin;         // the only origin that gets the Token header
  net::ProxyEnvironment proxy;  // asked again for every hop
  std::string caFile;  // "" keeps libcurl's default
  std::string caDir;
  std::chrono::milliseconds requestLimit{10'000};  // for the whole chain of redirects
  std::chrono::seconds idleLifetime{90};
  std::size_t* openSockets = nullptr;  // kept up to date by the socket callbacks
};

class Transfer {
 public:
  using Done = std::function<void(Verdict)>;

  // `tokenHeader`: "Token: <token>", or "Token;" which libcurl sends with an
  // empty value; the post's own, kept for all its hops.
  Transfer(const TransferSettings& settings, std::shared_ptr<const std::string> tokenHeader, std::string body,
           Done done);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Makes and configures the easy handle for the first hop and starts the
  // clock of the time limit; an error when libcurl refuses.
  [[nodiscard]] Status prepare();
  CURL* easy() const { return easy_; }

  // True when the hop that libcurl finished with `rc` ended in a redirect
  // that is ours to follow (or to refuse).
  bool redirected(CURLcode rc) const;
  // Sets the easy handle up for the next hop; call it while the handle is out
  // of the multi handle. An error (the whole post's) when the redirect is
  // refused: too many, not https, or no time left (then the error's code is
  // CURLE_OPERATION_TIMEDOUT).
  [[nodiscard]] Status followRedirect();

  // The verdict once libcurl has finished the last hop with `rc`.
  [[nodiscard]] Verdict verdict(CURLcode rc) const;

  // The callback for the verdict, handed back to be called once.
  Done takeDone() { return std::move(done_); }

 private:
  [[nodiscard]] Status configureHop(const std::string& url, const Origin& origin);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self);
  std::size_t header(std::string_view line);

  const TransferSettings& settings_;
  std::shared_ptr<const std::string> tokenHeader_;
  std::string body_;
  Done done_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errorText_[CURL_ERROR_SIZE] = {};

  std::chrono::steady_clock::time_point deadline_{};
  std::string url_;    // the current hop's
  bool post_ = true;   // false once a 301/302/303 turned the post into a GET
  int redirects_ = 0;  // followed so far

  // The answer being read; every hop starts a new one.
  int status_ = 0;
  std::string location_;
  bool redirect_ = false;  // the head was a redirect with a location
  std::size_t skipped_ = 0;  // body bytes of a redirect, read only to keep the connection
  bool final_ = false;     // the head of the answer that counts is complete
  bool tooLarge_ = false;  // its body went past kMaxAnswerBytes
  std::string answer_;
};

}  // namespace tallybot
