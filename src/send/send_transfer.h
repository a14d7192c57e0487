// One POST to the send API as a libcurl easy handle, and the verdict on what
// came back. Used only by the reply runner's thread.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/error.h"

namespace tallybot::send {

// What every post shares, prepared once per runner.
struct TransferSettings {
  std::string url;
  std::string tokenHeader;  // "Token: <token>", or "Token;" which libcurl sends with an empty value
  std::string proxyUrl;     // "" for a direct connection (never left to libcurl's own choice)
  long proxyType = CURLPROXY_HTTP;
  bool proxyCredentials = false;
  std::string proxyUser;
  std::string proxyPassword;
  std::string caFile;  // "" keeps libcurl's default
  std::string caDir;
  long timeoutMs = 10000;
  long maxIdleSeconds = 90;
  std::size_t* openSockets = nullptr;  // kept up to date by the socket callbacks
};

class Transfer {
 public:
  using Done = std::function<void(Status)>;

  Transfer(const TransferSettings& settings, std::string body, Done done);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Makes and configures the easy handle; an error when libcurl refuses.
  Status prepare();
  CURL* easy() const { return easy_; }

  // The verdict once libcurl has finished the transfer with `rc`.
  Status verdict(CURLcode rc) const;

  void complete(Status status) { done_(std::move(status)); }

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self);
  std::size_t header(std::string_view line);

  const TransferSettings& settings_;
  std::string body_;
  Done done_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errorText_[CURL_ERROR_SIZE] = {};

  // The answer being read: a redirect that libcurl follows starts a new one.
  int status_ = 0;
  bool location_ = false;
  bool final_ = false;  // the head of the answer that counts is complete
  std::string answer_;
};

}  // namespace tallybot::send
